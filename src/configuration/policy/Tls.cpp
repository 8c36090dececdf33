/*
 * Holds the TLS checking options and their JSON form, and answers whether a certificate serial is
 * on the refusal list. Serials are stored as supplied and brought to a common form only when
 * compared, so edits to the list take effect at the next query. The name restrictions are only
 * stored and reported as present.
 */
#include "configuration/policy/Tls.h"

namespace ConfigurationObjects
{
    StringRestrictionList::StringRestrictionList() { clear(); }

    void StringRestrictionList::clear()
    {
        type = rtUndefined;
        elementsType = retUndefined;
        elements.clear();
    }

    void to_json(Json& j, const StringRestrictionList& p)
    {
        j = Json{{"type", enumValue(p.type)}, {"elementsType", enumValue(p.elementsType)}, {"elements", p.elements}};
    }

    void from_json(const Json& j, StringRestrictionList& p)
    {
        p.clear();
        getOptional("type", p.type, j, StringRestrictionList::rtUndefined);
        getOptional("elementsType", p.elementsType, j, StringRestrictionList::retUndefined);
        getOptional("elements", p.elements, j);
    }

    Tls::Tls() { clear(); }

    void Tls::clear()
    {
        // Peer and host checks start on and self-signed certificates start refused, so a
        // configuration has to relax them explicitly.
        verifyPeers = true;
        verifyHostName = true;
        allowSelfSignedCertificates = false;
        caCertificates.clear();
        subjectRestrictions.clear();
        issuerRestrictions.clear();
        crlSerials.clear();
    }

    bool Tls::isSerialRevoked(const std::string& hexSerial) const
    {
        const std::string wanted = normalizedSerial(hexSerial);
        // An empty serial, or one made only of zeros and separators, normalizes to nothing and
        // matches no entry.
        if (wanted.empty())
        {
            return false;
        }
        for (const auto& listed : crlSerials)
        {
            // Both sides are normalized, so a listed "00:ab:0c" matches "AB0C".
            if (normalizedSerial(listed) == wanted)
            {
                return true;
            }
        }
        return false;
    }

    bool Tls::hasUnenforcedRestrictions() const
    {
        // Only the elements count; a list with a type set but no names is not reported.
        return !subjectRestrictions.elements.empty() || !issuerRestrictions.elements.empty();
    }

    std::string Tls::normalizedSerial(const std::string& hexSerial)
    {
        std::string out;
        out.reserve(hexSerial.size());
        for (const char c : hexSerial)
        {
            if (c == ':' || c == ' ')
            {
                continue;
            }
            // Only ASCII a to z is changed, independent of the locale. Characters are not checked
            // to be hex, so serials must come without a "0x" prefix: its X would stay and prevent
            // a match.
            out.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
        }
        // Leading zero bytes do not change a serial number.
        const auto firstSignificant = out.find_first_not_of('0');
        // "00:ab:0c" has become "00AB0C" by now and is returned as "AB0C"; the zero inside is
        // kept.
        return firstSignificant == std::string::npos ? std::string() : out.substr(firstSignificant);
    }

    void to_json(Json& j, const Tls& p)
    {
        j = Json{{"verifyPeers", p.verifyPeers},
                 {"verifyHostName", p.verifyHostName},
                 {"allowSelfSignedCertificates", p.allowSelfSignedCertificates},
                 {"caCertificates", p.caCertificates},
                 {"subjectRestrictions", p.subjectRestrictions},
                 {"issuerRestrictions", p.issuerRestrictions},
                 {"crlSerials", p.crlSerials}};
    }

    void from_json(const Json& j, Tls& p)
    {
        p.clear();
        getOptional("verifyPeers", p.verifyPeers, j, true);
        getOptional("verifyHostName", p.verifyHostName, j, true);
        getOptional("allowSelfSignedCertificates", p.allowSelfSignedCertificates, j, false);
        // The list and the nested restrictions are read without defaults, after clear has emptied
        // them.
        getOptional("caCertificates", p.caCertificates, j);
        getOptional("subjectRestrictions", p.subjectRestrictions, j);
        getOptional("issuerRestrictions", p.issuerRestrictions, j);
        getOptional("crlSerials", p.crlSerials, j);
    }
}
