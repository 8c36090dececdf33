/*
 * Funnels the three tick callbacks into one handler call with a phase number, and forwards the
 * timer's reference calls to the privately inherited count.
 */
#include "shared/runtime/ApplicationHighResTimerNotification.h"

void ApplicationHighResTimerNotification::deliver(uint32_t phase, uint64_t interval, uint64_t tick)
{
    // With no handler set, the registrant still takes its ticks and they pass silently.
    if (handler != nullptr)
    {
        handler(phase, interval, tick);
    }
}

void ApplicationHighResTimerNotification::onHighResTimerPreTick(uint64_t interval, uint64_t tick)
{
    deliver(1, interval, tick);
}

void ApplicationHighResTimerNotification::onHighResTimerTick(uint64_t interval, uint64_t tick)
{
    deliver(2, interval, tick);
}

void ApplicationHighResTimerNotification::onHighResTimerPostTick(uint64_t interval, uint64_t tick)
{
    deliver(3, interval, tick);
}

void ApplicationHighResTimerNotification::onAddHighResTimerReference() { __add_a_reference(); }

void ApplicationHighResTimerNotification::onReleaseHighResTimerReference() { __release_a_reference(); }
