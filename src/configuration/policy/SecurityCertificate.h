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
        SecurityCertificate();

        void clear();

        std::string serialize(int indent = -1) const;
        bool deserialize(const char* text);

        std::string certificate;
        std::string key;
    };

    void to_json(Json& j, const SecurityCertificate& p);
    void from_json(const Json& j, SecurityCertificate& p);
}
