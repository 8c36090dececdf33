/*
 * Declares the tunable numbers of RTP reception together with their JSON conversion; the fields
 * are plain public data with no range checks.
 */
#pragma once

#include "configuration/base/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{
    // Jitter-buffer and inbound-stream profile of RTP reception.
    class RtpProfile : public ConfigurationObjectBase
    {
    public:
        // The numbers are what the JSON stores, so add new modes with new values and leave these
        // unchanged.
        enum JitterMode_t : uint32_t
        {
            jmStandard = 0,
            jmLowLatency = 1,
            jmReleaseOnTxEnd = 2
        };

        // Gives the enumerator's own spelling, or "?" for a value outside the enum.
        static const char* modeName(JitterMode_t m);

        RtpProfile();

        // The reader's own default of jitterMinMs is 20; a profile that was never read keeps 100.
        void clear();

        JitterMode_t mode;
        int32_t jitterMaxMs;
        int32_t jitterMinMs;
        int32_t jitterMaxFactor;
        int32_t latePacketSequenceRange;
        int32_t latePacketTimestampRangeMs;
        int32_t jitterTrimPercentage;
        int32_t jitterUnderrunReductionThresholdMs;
        int32_t jitterUnderrunReductionAger;
        int32_t jitterForceTrimAtMs;
        int32_t jitterMaxTrimMs;
        int32_t jitterMaxExceededClipPerc;
        int32_t jitterMaxExceededClipHangMs;
        int32_t inboundProcessorInactivityMs;
        int32_t rtcpPresenceTimeoutMs;
        int32_t zombieLifetimeMs;
        // When absent from the JSON, defaults to four times inboundProcessorInactivityMs, so
        // raising that one raises this too.
        int32_t signalledInboundProcessorInactivityMs;
    };

    void to_json(Json& j, const RtpProfile& p);
    void from_json(const Json& j, RtpProfile& p);
}
