#pragma once

#include <cstdint>

#include "shared/base/ReferencePtr.h"

// A registrant of the engine's core timer: on each tick of its interval it gets pre-tick, tick
// and post-tick, in that order, with the interval in nanoseconds and the tick number. The two
// reference operations hold it while it is registered.
class IHighResTimerNotification
{
public:
    virtual ~IHighResTimerNotification() = default;

    virtual void onHighResTimerPreTick(uint64_t intervalNs, uint64_t tick) = 0;
    virtual void onHighResTimerTick(uint64_t intervalNs, uint64_t tick) = 0;
    virtual void onHighResTimerPostTick(uint64_t intervalNs, uint64_t tick) = 0;
    virtual void onAddHighResTimerReference() = 0;
    virtual void onReleaseHighResTimerReference() = 0;
};

// The registrant's two reference calls, so that a ReferencePtr can hold it.
struct HighResTimerReferenceCalls
{
    static void add(IHighResTimerNotification* registrant) { registrant->onAddHighResTimerReference(); }
    static void release(IHighResTimerNotification* registrant) { registrant->onReleaseHighResTimerReference(); }
};
using HighResTimerRegistrantPtr = ReferencePtr<IHighResTimerNotification, HighResTimerReferenceCalls>;
