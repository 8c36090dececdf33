/*
 * Converts a certificate and key pair to and from JSON, and to and from text through the shared
 * object helpers.
 */
#include "configuration/policy/SecurityCertificate.h"

namespace ConfigurationObjects
{
    SecurityCertificate::SecurityCertificate() { clear(); }

    void SecurityCertificate::clear()
    {
        certificate.clear();
        key.clear();
    }

    // Both strings go out exactly as held: a reference stays a reference and is not resolved here.
    void to_json(Json& j, const SecurityCertificate& p) { j = Json{{"certificate", p.certificate}, {"key", p.key}}; }

    void from_json(const Json& j, SecurityCertificate& p)
    {
        p.clear();
        getOptional("certificate", p.certificate, j, EMPTY_STRING);
        getOptional("key", p.key, j, EMPTY_STRING);
    }

    std::string SecurityCertificate::serialize(int indent) const { return serializeObject(*this, indent); }

    bool SecurityCertificate::deserialize(const char* text) { return deserializeObject(*this, text); }
}
