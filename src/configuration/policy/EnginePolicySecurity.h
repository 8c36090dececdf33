#pragma once

#include "configuration/policy/SecurityCertificate.h"

namespace ConfigurationObjects
{
    // The engine's identity certificate and the CA certificates it trusts.
    class EnginePolicySecurity : public ConfigurationObjectBase
    {
    public:
        EnginePolicySecurity() { clear(); }

        void clear()
        {
            certificate.clear();
            caCertificates.clear();
        }

        SecurityCertificate certificate;
        std::vector<std::string> caCertificates;
    };

    inline void to_json(Json& j, const EnginePolicySecurity& p)
    {
        j = Json{{"certificate", p.certificate}, {"caCertificates", p.caCertificates}};
    }

    inline void from_json(const Json& j, EnginePolicySecurity& p)
    {
        p.clear();
        getOptional("certificate", p.certificate, j);
        getOptional("caCertificates", p.caCertificates, j);
    }

    // Carried with the policy; the process-wide logger is set through its own operations.
    class EnginePolicyLogging : public ConfigurationObjectBase
    {
    public:
        EnginePolicyLogging() { clear(); }

        void clear()
        {
            maxLevel = 4;
            enableSyslog = false;
        }

        int32_t maxLevel;
        bool enableSyslog;
    };

    inline void to_json(Json& j, const EnginePolicyLogging& p)
    {
        j = Json{{"maxLevel", p.maxLevel}, {"enableSyslog", p.enableSyslog}};
    }

    inline void from_json(const Json& j, EnginePolicyLogging& p)
    {
        p.clear();
        getOptional("maxLevel", p.maxLevel, j, 4);
        getOptional("enableSyslog", p.enableSyslog, j, false);
    }
}
