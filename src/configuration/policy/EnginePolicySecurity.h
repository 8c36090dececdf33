#pragma once

#include "configuration/policy/SecurityCertificate.h"

namespace ConfigurationObjects
{
    // The engine's identity certificate and the CA certificates it trusts.
    class EnginePolicySecurity : public ConfigurationObjectBase
    {
    public:
        EnginePolicySecurity();

        void clear();

        SecurityCertificate certificate;
        std::vector<std::string> caCertificates;
    };

    void to_json(Json& j, const EnginePolicySecurity& p);
    void from_json(const Json& j, EnginePolicySecurity& p);

    // Carried with the policy; the process-wide logger is set through its own operations.
    class EnginePolicyLogging : public ConfigurationObjectBase
    {
    public:
        EnginePolicyLogging();

        void clear();

        int32_t maxLevel;
        bool enableSyslog;
    };

    void to_json(Json& j, const EnginePolicyLogging& p);
    void from_json(const Json& j, EnginePolicyLogging& p);
}
