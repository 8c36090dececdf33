// The application's high-resolution timer: registration on the caller's thread, the engine's
// core-timer registration on "apiCallQ", ticks on "engineMainQ".

#include "shared/base/Logger.h"
#include "tavric/Tavric.h"
#include "tavric/api/ApplicationHighResTimer.h"
#include "tavric/api/TavricInterfacePrivate.h"

namespace
{
    constexpr uint64_t kNanosPerMs = 1000000;

    using RegistrationPtr = HighResTimerRegistrantPtr;

    // Empties the slot in one atomic step, so of two racing callers only one gets the pointer; the
    // other finds null and returns OK. Callbacks are cut off before the return, while the engine's
    // side follows on apiCallQ.
    int unregisterApplicationTimer(const InterfaceQueues& queues)
    {
        ApplicationHighResTimerNotification* taken = g_globalVars->_appHighResTimer.exchange(nullptr);
        if (taken == nullptr)
        {
            return TAVRIC_RESULT_OK;
        }
        // Waits for a callback running on another thread and lets no new one start, so the
        // application may then drop what its callback uses.
        taken->revoke();
        const uint64_t intervalNs = taken->intervalNs();
        // Adopts the reference the registration held; a dropped task releases it just the same.
        queues.apiCall->submit("tavricUnregisterFromHighResolutionTimerNative",
                               [registration = RegistrationPtr::adopt(taken), intervalNs] {
                                   // The engine is looked up when the task runs, as it may be gone
                                   // by then; in that case the task only releases its reference.
                                   if (IEngineOperations* engine = g_pEngine.load(); engine != nullptr)
                                   {
                                       engine->unregisterFromHigResTimer(registration.get(), intervalNs);
                                   }
                               });
        return TAVRIC_RESULT_OK;
    }
}

ApplicationHighResTimerNotification::ApplicationHighResTimerNotification(TickFunction tick, uint64_t intervalNs,
                                                                         TavricHighResTimerCallback_t callback)
    : _tick(tick), _intervalNs(intervalNs), _callback(callback)
{}

void ApplicationHighResTimerNotification::onAddHighResTimerReference() { _references.fetch_add(1); }

void ApplicationHighResTimerNotification::onReleaseHighResTimerReference()
{
    // fetch_sub returns the count before the decrement, so 1 marks the last holder; a count of 2
    // drops to 1 and the object lives on.
    if (_references.fetch_sub(1) == 1)
    {
        delete this;
    }
}

void ApplicationHighResTimerNotification::callApplication(uint32_t phase, uint64_t value)
{
    // Held across the callback so that revoke() waits for a call in progress. The mutex is
    // recursive because the callback may unregister its own timer, which enters revoke() on the
    // same thread.
    std::lock_guard<std::recursive_mutex> guard(_callLock);
    if (!_revoked && _callback != nullptr)
    {
        _callback(phase, value);
    }
}

void ApplicationHighResTimerNotification::revoke()
{
    std::lock_guard<std::recursive_mutex> guard(_callLock);
    _revoked = true;
}

void onHighResolutionTimerTick(ApplicationHighResTimerNotification* registration, uint32_t phase, uint64_t,
                               uint64_t value)
{
    // Ticks still queued for an earlier registration never reach the current one's callback.
    if (g_globalVars != nullptr && g_globalVars->_appHighResTimer.load() == registration)
    {
        // An unregistration can still slip in after the slot check; the revoked flag, read under
        // the lock in callApplication(), covers that gap.
        registration->callApplication(phase, value);
    }
}

// Hands the current registration to the given engine with its stored interval, so the application
// need not register again. An empty slot is left alone.
void reregisterApplicationTimer(IEngineOperations& engine)
{
    // The registration's reference is given back only by a task of this queue, so it stays valid here.
    if (ApplicationHighResTimerNotification* timer = g_globalVars->_appHighResTimer.load(); timer != nullptr)
    {
        engine.registerForCoreTimer(timer, timer->intervalNs());
    }
}

// Zero interval or a null callback means unregister. One registration can exist at a time; another
// is refused until the first has been taken out of the slot.
extern "C" int tavricRegisterForHighResolutionTimerNative(uint32_t intervalMs, TavricHighResTimerCallback_t callback)
{
    InterfaceQueues queues;
    if (const int gate = passStartedGate("tavricRegisterForHighResolutionTimerNative", queues);
        gate != TAVRIC_RESULT_OK)
    {
        return gate;
    }
    TAVRIC_LOGD(kInterfaceTag, "tavricRegisterForHighResolutionTimerNative(%u)", intervalMs);
    if (intervalMs == 0 || callback == nullptr)
    {
        return unregisterApplicationTimer(queues);
    }
    // Widened before multiplying: 10 ms becomes 10,000,000 ns, and even the largest uint32_t
    // interval fits in 64 bits.
    const uint64_t intervalNs = uint64_t{intervalMs} * kNanosPerMs;
    // One reference for _appHighResTimer, one for the task below: both taken before the
    // registration is visible, so a racing unregistration cannot free it first.
    auto* made = new ApplicationHighResTimerNotification(&onHighResolutionTimerTick, intervalNs, callback);
    RegistrationPtr heldByGlobals = RegistrationPtr::adopt(made);
    RegistrationPtr forTask(made);
    ApplicationHighResTimerNotification* expected = nullptr;
    // Succeeds only on an empty slot. Otherwise both local pointers drop their references on
    // return, and the existing timer carries on untouched.
    if (!g_globalVars->_appHighResTimer.compare_exchange_strong(expected, made))
    {
        return TAVRIC_RESULT_HIGH_RES_TIMER_ALREADY_EXISTS;
    }
    // _appHighResTimer owns that reference now.
    [[maybe_unused]] IHighResTimerNotification* owned = heldByGlobals.release();
    queues.apiCall->submit("tavricRegisterForHighResolutionTimerNative",
                           [registration = std::move(forTask), intervalNs] {
                               if (IEngineOperations* engine = g_pEngine.load(); engine != nullptr)
                               {
                                   engine->registerForCoreTimer(registration.get(), intervalNs);
                               }
                           });
    // OK means the slot was claimed; the engine's registration comes later and its outcome is not
    // reported here.
    return TAVRIC_RESULT_OK;
}

extern "C" int tavricUnregisterFromHighResolutionTimerNative(void)
{
    InterfaceQueues queues;
    if (const int gate = passStartedGate("tavricUnregisterFromHighResolutionTimerNative", queues);
        gate != TAVRIC_RESULT_OK)
    {
        return gate;
    }
    TAVRIC_LOGD(kInterfaceTag, "tavricUnregisterFromHighResolutionTimerNative()");
    return unregisterApplicationTimer(queues);
}
