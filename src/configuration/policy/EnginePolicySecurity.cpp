/*
 * Supplies defaults for the engine's certificate and logging settings and converts both to and
 * from JSON. Each constructor and each reader begins with clear, so the fields are defined before
 * JSON is applied and nothing from an earlier read survives.
 */
#include "configuration/policy/EnginePolicySecurity.h"

namespace ConfigurationObjects
{
    EnginePolicySecurity::EnginePolicySecurity() { clear(); }

    void EnginePolicySecurity::clear()
    {
        certificate.clear();
        caCertificates.clear();
    }

    void to_json(Json& j, const EnginePolicySecurity& p)
    {
        j = Json{{"certificate", p.certificate}, {"caCertificates", p.caCertificates}};
    }

    void from_json(const Json& j, EnginePolicySecurity& p)
    {
        p.clear();
        // Neither call passes a default; clear has already dropped the previous certificates.
        getOptional("certificate", p.certificate, j);
        getOptional("caCertificates", p.caCertificates, j);
    }

    EnginePolicyLogging::EnginePolicyLogging() { clear(); }

    void EnginePolicyLogging::clear()
    {
        maxLevel = 4;
        enableSyslog = false;
    }

    void to_json(Json& j, const EnginePolicyLogging& p)
    {
        j = Json{{"maxLevel", p.maxLevel}, {"enableSyslog", p.enableSyslog}};
    }

    void from_json(const Json& j, EnginePolicyLogging& p)
    {
        p.clear();
        // These defaults repeat the values in clear, so change both together.
        getOptional("maxLevel", p.maxLevel, j, 4);
        getOptional("enableSyslog", p.enableSyslog, j, false);
    }
}
