#pragma once

#include "configuration/base/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{
    // Hang watchdog and slow-item threshold of one task executor.
    class WatchdogSettings : public ConfigurationObjectBase
    {
    public:
        WatchdogSettings();

        void clear();

        void initForDocumenting() override { clear(); }

        bool enabled;
        int32_t intervalMs;
        int32_t hangDetectionMs;
        bool abortOnHang;
        int32_t slowExecutionThresholdMs;
    };

    void to_json(Json& j, const WatchdogSettings& p);

    // Times are stored as given; the watchdog applies its own minimums.
    void from_json(const Json& j, WatchdogSettings& p);
}
