#pragma once

#include "configuration/base/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{
    // A certificate and its private key, each PEM text or a reference that its user resolves
    // ("@certstore://<id>", "@file://<path>" or "@<path>"). References are the normal form for
    // keys: inline PEM keys sit in the clear wherever the configuration goes.
    class SecurityCertificate : public ConfigurationObjectBase
    {
    public:
        SecurityCertificate() { clear(); }

        void clear()
        {
            certificate.clear();
            key.clear();
        }

        std::string serialize(int indent = -1) const;
        bool deserialize(const char* text);

        std::string certificate;
        std::string key;
    };

    inline void to_json(Json& j, const SecurityCertificate& p)
    {
        j = Json{{"certificate", p.certificate}, {"key", p.key}};
    }

    inline void from_json(const Json& j, SecurityCertificate& p)
    {
        p.clear();
        getOptional("certificate", p.certificate, j, EMPTY_STRING);
        getOptional("key", p.key, j, EMPTY_STRING);
    }

    inline std::string SecurityCertificate::serialize(int indent) const { return serializeObject(*this, indent); }
    inline bool SecurityCertificate::deserialize(const char* text) { return deserializeObject(*this, text); }
}
