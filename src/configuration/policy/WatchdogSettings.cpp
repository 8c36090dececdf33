/*
 * Sets the watchdog's defaults and converts its settings to and from JSON, clearing the object
 * before each read.
 */
#include "configuration/policy/WatchdogSettings.h"

namespace ConfigurationObjects
{
    WatchdogSettings::WatchdogSettings() { clear(); }

    void WatchdogSettings::clear()
    {
        enabled = true;
        // Times are in milliseconds: a 5 second interval and a 2 second hang limit.
        intervalMs = 5000;
        hangDetectionMs = 2000;
        abortOnHang = true;
        slowExecutionThresholdMs = 100;
    }

    void to_json(Json& j, const WatchdogSettings& p)
    {
        j = Json{{"enabled", p.enabled},
                 {"intervalMs", p.intervalMs},
                 {"hangDetectionMs", p.hangDetectionMs},
                 {"abortOnHang", p.abortOnHang},
                 {"slowExecutionThresholdMs", p.slowExecutionThresholdMs}};
    }

    void from_json(const Json& j, WatchdogSettings& p)
    {
        p.clear();
        // Keep these defaults equal to those in clear, so that a fresh object and one read from an
        // empty JSON object agree.
        getOptional("enabled", p.enabled, j, true);
        getOptional("intervalMs", p.intervalMs, j, 5000);
        getOptional("hangDetectionMs", p.hangDetectionMs, j, 2000);
        getOptional("abortOnHang", p.abortOnHang, j, true);
        getOptional("slowExecutionThresholdMs", p.slowExecutionThresholdMs, j, 100);
    }
}
