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

        StringRestrictionList() { clear(); }

        void clear()
        {
            type = rtUndefined;
            elementsType = retUndefined;
            elements.clear();
        }

        RestrictionType_t type;
        RestrictionElementType_t elementsType;
        std::vector<std::string> elements;
    };

    inline void to_json(Json& j, const StringRestrictionList& p)
    {
        j = Json{{"type", enumValue(p.type)}, {"elementsType", enumValue(p.elementsType)}, {"elements", p.elements}};
    }

    inline void from_json(const Json& j, StringRestrictionList& p)
    {
        p.clear();
        getOptional("type", p.type, j, StringRestrictionList::rtUndefined);
        getOptional("elementsType", p.elementsType, j, StringRestrictionList::retUndefined);
        getOptional("elements", p.elements, j);
    }

    // How the far end's certificate is checked on an HTTPS fetch. crlSerials name
    // certificates to refuse: hex serials, compared ignoring case and ':'.
    class Tls : public ConfigurationObjectBase
    {
    public:
        Tls() { clear(); }

        void clear()
        {
            verifyPeers = true;
            verifyHostName = true;
            allowSelfSignedCertificates = false;
            caCertificates.clear();
            subjectRestrictions.clear();
            issuerRestrictions.clear();
            crlSerials.clear();
        }

        // True when the serial (hex, any case, ':' separators or none) is on crlSerials.
        bool isSerialRevoked(const std::string& hexSerial) const
        {
            const std::string wanted = normalizedSerial(hexSerial);
            if (wanted.empty())
            {
                return false;
            }
            for (const auto& listed : crlSerials)
            {
                if (normalizedSerial(listed) == wanted)
                {
                    return true;
                }
            }
            return false;
        }

        // Restriction lists are carried but nothing enforces them; their users warn.
        bool hasUnenforcedRestrictions() const
        {
            return !subjectRestrictions.elements.empty() || !issuerRestrictions.elements.empty();
        }

        static std::string normalizedSerial(const std::string& hexSerial)
        {
            std::string out;
            out.reserve(hexSerial.size());
            for (const char c : hexSerial)
            {
                if (c == ':' || c == ' ')
                {
                    continue;
                }
                out.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
            }
            // Leading zero bytes do not change a serial number.
            const auto firstSignificant = out.find_first_not_of('0');
            return firstSignificant == std::string::npos ? std::string() : out.substr(firstSignificant);
        }

        bool verifyPeers;
        // With verifyPeers, the certificate must also name the host or address fetched from.
        bool verifyHostName;
        bool allowSelfSignedCertificates;
        std::vector<std::string> caCertificates;
        StringRestrictionList subjectRestrictions;
        StringRestrictionList issuerRestrictions;
        std::vector<std::string> crlSerials;
    };

    inline void to_json(Json& j, const Tls& p)
    {
        j = Json{{"verifyPeers", p.verifyPeers},
                 {"verifyHostName", p.verifyHostName},
                 {"allowSelfSignedCertificates", p.allowSelfSignedCertificates},
                 {"caCertificates", p.caCertificates},
                 {"subjectRestrictions", p.subjectRestrictions},
                 {"issuerRestrictions", p.issuerRestrictions},
                 {"crlSerials", p.crlSerials}};
    }

    inline void from_json(const Json& j, Tls& p)
    {
        p.clear();
        getOptional("verifyPeers", p.verifyPeers, j, true);
        getOptional("verifyHostName", p.verifyHostName, j, true);
        getOptional("allowSelfSignedCertificates", p.allowSelfSignedCertificates, j, false);
        getOptional("caCertificates", p.caCertificates, j);
        getOptional("subjectRestrictions", p.subjectRestrictions, j);
        getOptional("issuerRestrictions", p.issuerRestrictions, j);
        getOptional("crlSerials", p.crlSerials, j);
    }
}
