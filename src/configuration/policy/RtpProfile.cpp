/*
 * Names the jitter modes, sets the starting values of an RTP reception profile and converts the
 * profile to and from JSON. A read first clears the profile, then applies the keys with the
 * reader's own defaults. Most of those are independent constants, but the timeout for signalled
 * streams is derived from the ordinary inactivity timeout, so that one has to be read earlier.
 */
#include "configuration/policy/RtpProfile.h"

namespace ConfigurationObjects
{
    const char* RtpProfile::modeName(JitterMode_t m)
    {
        // There is no default label, so a compiler that warns about unhandled enumerators will
        // point here when a mode is added. The returned literals have static lifetime and must not
        // be freed.
        switch (m)
        {
        case jmStandard: return "jmStandard";
        case jmLowLatency: return "jmLowLatency";
        case jmReleaseOnTxEnd: return "jmReleaseOnTxEnd";
        }
        // Reached when the value is none of the enumerators, which an enum with a fixed underlying
        // type can legally hold.
        return "?";
    }

    RtpProfile::RtpProfile() { clear(); }

    void RtpProfile::clear()
    {
        mode = jmStandard;
        jitterMaxMs = 10000;
        jitterMinMs = 100;
        jitterMaxFactor = 8;
        latePacketSequenceRange = 5;
        latePacketTimestampRangeMs = 2000;
        jitterTrimPercentage = 10;
        jitterUnderrunReductionThresholdMs = 1500;
        jitterUnderrunReductionAger = 100;
        jitterForceTrimAtMs = 0;
        jitterMaxTrimMs = 250;
        jitterMaxExceededClipPerc = 10;
        jitterMaxExceededClipHangMs = 1500;
        inboundProcessorInactivityMs = 500;
        rtcpPresenceTimeoutMs = 45000;
        zombieLifetimeMs = 15000;
        // Four times the 500 ms above, the same ratio the reader uses. If the inactivity default
        // changes, this literal has to follow.
        signalledInboundProcessorInactivityMs = 2000;
    }

    void to_json(Json& j, const RtpProfile& p)
    {
        // The mode is written as a number; modeName plays no part in the JSON. A fresh profile is
        // written with jitterMinMs 100, so reading that output gives 100 and not the reader's
        // default.
        j = Json{{"mode", enumValue(p.mode)},
                 {"jitterMaxMs", p.jitterMaxMs},
                 {"jitterMinMs", p.jitterMinMs},
                 {"jitterMaxFactor", p.jitterMaxFactor},
                 {"latePacketSequenceRange", p.latePacketSequenceRange},
                 {"latePacketTimestampRangeMs", p.latePacketTimestampRangeMs},
                 {"jitterTrimPercentage", p.jitterTrimPercentage},
                 {"jitterUnderrunReductionThresholdMs", p.jitterUnderrunReductionThresholdMs},
                 {"jitterUnderrunReductionAger", p.jitterUnderrunReductionAger},
                 {"jitterForceTrimAtMs", p.jitterForceTrimAtMs},
                 {"jitterMaxTrimMs", p.jitterMaxTrimMs},
                 {"jitterMaxExceededClipPerc", p.jitterMaxExceededClipPerc},
                 {"jitterMaxExceededClipHangMs", p.jitterMaxExceededClipHangMs},
                 {"inboundProcessorInactivityMs", p.inboundProcessorInactivityMs},
                 {"rtcpPresenceTimeoutMs", p.rtcpPresenceTimeoutMs},
                 {"zombieLifetimeMs", p.zombieLifetimeMs},
                 {"signalledInboundProcessorInactivityMs", p.signalledInboundProcessorInactivityMs}};
    }

    void from_json(const Json& j, RtpProfile& p)
    {
        p.clear();
        getOptional("mode", p.mode, j, RtpProfile::jmStandard);
        getOptional("jitterMaxMs", p.jitterMaxMs, j, 10000);
        getOptional("jitterMinMs", p.jitterMinMs, j, 20);
        getOptional("jitterMaxFactor", p.jitterMaxFactor, j, 8);
        getOptional("jitterTrimPercentage", p.jitterTrimPercentage, j, 10);
        getOptional("jitterUnderrunReductionThresholdMs", p.jitterUnderrunReductionThresholdMs, j, 1500);
        getOptional("jitterUnderrunReductionAger", p.jitterUnderrunReductionAger, j, 100);
        getOptional("latePacketSequenceRange", p.latePacketSequenceRange, j, 5);
        getOptional("latePacketTimestampRangeMs", p.latePacketTimestampRangeMs, j, 2000);
        // Must stay ahead of the signalled timeout, whose default is computed from the value
        // stored here.
        getOptional("inboundProcessorInactivityMs", p.inboundProcessorInactivityMs, j, 500);
        getOptional("jitterForceTrimAtMs", p.jitterForceTrimAtMs, j, 0);
        getOptional("rtcpPresenceTimeoutMs", p.rtcpPresenceTimeoutMs, j, 45000);
        getOptional("jitterMaxExceededClipPerc", p.jitterMaxExceededClipPerc, j, 10);
        getOptional("jitterMaxExceededClipHangMs", p.jitterMaxExceededClipHangMs, j, 1500);
        getOptional("zombieLifetimeMs", p.zombieLifetimeMs, j, 15000);
        getOptional("jitterMaxTrimMs", p.jitterMaxTrimMs, j, 250);
        // Wrapping multiply: the default is only a default, a huge value must not overflow.
        const int32_t signalledDefault =
            static_cast<int32_t>(static_cast<uint32_t>(p.inboundProcessorInactivityMs) * 4u);
        // An inactivity of 800 gives a default of 3200, and an explicit value in the JSON takes
        // its place. With 600000000 the product 2400000000 does not fit in int32_t and wraps to
        // -1894967296, without the undefined behaviour of a signed overflow.
        getOptional("signalledInboundProcessorInactivityMs", p.signalledInboundProcessorInactivityMs, j,
                    signalledDefault);
    }
}
