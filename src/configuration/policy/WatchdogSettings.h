#pragma once

#include "configuration/base/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{
    // Hang watchdog and slow-item threshold of one task executor.
    class WatchdogSettings : public ConfigurationObjectBase
    {
    public:
        WatchdogSettings() { clear(); }

        void clear()
        {
            enabled = true;
            intervalMs = 5000;
            hangDetectionMs = 2000;
            abortOnHang = true;
            slowExecutionThresholdMs = 100;
        }

        void initForDocumenting() override { clear(); }

        bool enabled;
        int32_t intervalMs;
        int32_t hangDetectionMs;
        bool abortOnHang;
        int32_t slowExecutionThresholdMs;
    };

    inline void to_json(Json& j, const WatchdogSettings& p)
    {
        j = Json{{"enabled", p.enabled},
                 {"intervalMs", p.intervalMs},
                 {"hangDetectionMs", p.hangDetectionMs},
                 {"abortOnHang", p.abortOnHang},
                 {"slowExecutionThresholdMs", p.slowExecutionThresholdMs}};
    }

    // Times are stored as given; the watchdog applies its own minimums.
    inline void from_json(const Json& j, WatchdogSettings& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, true);
        getOptional("intervalMs", p.intervalMs, j, 5000);
        getOptional("hangDetectionMs", p.hangDetectionMs, j, 2000);
        getOptional("abortOnHang", p.abortOnHang, j, true);
        getOptional("slowExecutionThresholdMs", p.slowExecutionThresholdMs, j, 100);
    }
}
