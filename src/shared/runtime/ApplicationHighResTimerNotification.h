#pragma once

#include <cstdint>

#include "shared/base/ReferenceCountedObject.h"
#include "shared/runtime/IHighResTimerNotification.h"

// The registrant the programming interface creates for an application that asks for
// high-resolution ticks: each tick phase goes to the handler as 1 (pre-tick), 2 (tick) or
// 3 (post-tick). The creator sets the fields and adds the first reference; the release that
// reaches 0 deletes the adapter.
class ApplicationHighResTimerNotification : public IHighResTimerNotification, private ReferenceCountedObject
{
public:
    using Handler = void (*)(uint32_t phase, uint64_t intervalNs, uint64_t tick);

    void onHighResTimerPreTick(uint64_t intervalNs, uint64_t tick) override;
    void onHighResTimerTick(uint64_t intervalNs, uint64_t tick) override;
    void onHighResTimerPostTick(uint64_t intervalNs, uint64_t tick) override;
    void onAddHighResTimerReference() override;
    void onReleaseHighResTimerReference() override;

    uint64_t intervalNs = 0;
    Handler handler = nullptr;
    void* owner = nullptr; // the application's callback, for the handler's owner

private:
    void deliver(uint32_t phase, uint64_t intervalNs, uint64_t tick);
};
