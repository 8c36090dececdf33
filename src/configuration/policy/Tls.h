#pragma once

#include "configuration/base/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{
    // A list of names to match certificates against. Its type values have no defined
    // meaning; the lists are carried only (a non-empty one is warned about where TLS peers
    // are verified, because nothing enforces it).
    class StringRestrictionList : public ConfigurationObjectBase
    {
    public:
        enum RestrictionType_t : uint32_t
        {
            rtUndefined = 0
        };

        enum RestrictionElementType_t : uint32_t
        {
            retUndefined = 0
        };

        StringRestrictionList();

        void clear();

        RestrictionType_t type;
        RestrictionElementType_t elementsType;
        std::vector<std::string> elements;
    };

    void to_json(Json& j, const StringRestrictionList& p);
    void from_json(const Json& j, StringRestrictionList& p);

    // How the far end's certificate is checked on an HTTPS fetch. crlSerials name
    // certificates to refuse: hex serials, compared ignoring case and ':'.
    class Tls : public ConfigurationObjectBase
    {
    public:
        Tls();

        void clear();

        // True when the serial (hex, any case, ':' separators or none) is on crlSerials.
        bool isSerialRevoked(const std::string& hexSerial) const;

        // Restriction lists are carried but nothing enforces them; their users warn.
        bool hasUnenforcedRestrictions() const;

        static std::string normalizedSerial(const std::string& hexSerial);

        bool verifyPeers;
        // With verifyPeers, the certificate must also name the host or address fetched from.
        bool verifyHostName;
        bool allowSelfSignedCertificates;
        std::vector<std::string> caCertificates;
        StringRestrictionList subjectRestrictions;
        StringRestrictionList issuerRestrictions;
        std::vector<std::string> crlSerials;
    };

    void to_json(Json& j, const Tls& p);
    void from_json(const Json& j, Tls& p);
}
