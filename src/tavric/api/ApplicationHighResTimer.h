#pragma once

// The application's high-resolution timer: one registration per process, ticked by the engine's
// core timer on "engineMainQ".

#include <atomic>
#include <cstdint>
#include <mutex>

#include "shared/runtime/IHighResTimerNotification.h"
#include "tavric/Tavric.h"

class IEngineOperations;

// A core-timer registrant that hands each phase to a tick function, which calls the application
// only while this registration is the current one. Reference counted; frees itself with the last
// reference (it starts with one).
class ApplicationHighResTimerNotification final : public IHighResTimerNotification
{
public:
    using TickFunction = void (*)(ApplicationHighResTimerNotification* registration, uint32_t phase,
                                  uint64_t intervalNs, uint64_t value);

    ApplicationHighResTimerNotification(TickFunction tick, uint64_t intervalNs, TavricHighResTimerCallback_t callback);
    ApplicationHighResTimerNotification(const ApplicationHighResTimerNotification&) = delete;
    ApplicationHighResTimerNotification& operator=(const ApplicationHighResTimerNotification&) = delete;

    void onHighResTimerPreTick(uint64_t intervalNs, uint64_t value) override { _tick(this, 1, intervalNs, value); }
    void onHighResTimerTick(uint64_t intervalNs, uint64_t value) override { _tick(this, 2, intervalNs, value); }
    void onHighResTimerPostTick(uint64_t intervalNs, uint64_t value) override { _tick(this, 3, intervalNs, value); }
    void onAddHighResTimerReference() override;
    void onReleaseHighResTimerReference() override;

    uint64_t intervalNs() const { return _intervalNs; }
    // Calls the application unless revoked.
    void callApplication(uint32_t phase, uint64_t value);
    // No call starts after this returns, and a call in progress on another thread has ended.
    void revoke();

private:
    ~ApplicationHighResTimerNotification() override = default;

    const TickFunction _tick;
    const uint64_t _intervalNs;
    const TavricHighResTimerCallback_t _callback;
    std::atomic<int> _references{1};
    // Recursive: the application may unregister from inside its own callback.
    std::recursive_mutex _callLock;
    bool _revoked = false;
};

// The tick function: calls back only the registration that is current.
void onHighResolutionTimerTick(ApplicationHighResTimerNotification* registration, uint32_t phase, uint64_t intervalNs,
                               uint64_t value);

// On "apiCallQ", once the engine runs: registers the held registration again.
void reregisterApplicationTimer(IEngineOperations& engine);
