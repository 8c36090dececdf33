#pragma once

// State shared by the units of the programming interface; nothing outside them includes this.

#include "shared/base/Logger.h"
#include "shared/runtime/TaskExecutor.h"
#include "tavric/api/TavricInterface.h"
#include "tavric/engine/EngineHost.h"
#include "tavric/engine/EngineOperations.h"

#include <atomic>
#include <memory>
#include <string>

inline constexpr const char* kInterfaceTag = "====TavricInterface====";

class ApiCallPacer;
class ApplicationEventBacklog;

// Runs load-time initialisation once (every entry point calls it first).
void ensureLibraryLoaded();
ApiCallPacer& apiCallPacer();

extern std::atomic<bool> g_libraryInitCalled;
extern std::atomic<bool> g_unloading;
extern std::atomic<bool> g_moduleAllowsNotifications;
extern std::atomic<bool> g_appAllowsNotifications;

// The interface as the owner of the engine it creates.
IEngineHost& interfaceEngineHost();

// The engine; created, driven and deleted on "apiCallQ" only.
extern std::atomic<IEngineOperations*> g_pEngine;

// The engine as the calls that run on the caller's thread (devices, the audio device list) hold
// it: from the end of a successful tavricInitialize until tavricShutdown withdraws it. The engine
// is deleted only after every holder has let go, so a call racing the shutdown never reaches a
// freed engine; without an engine get() is null.
class EngineHold
{
public:
    EngineHold();
    ~EngineHold();
    EngineHold(const EngineHold&) = delete;
    EngineHold& operator=(const EngineHold&) = delete;
    IEngineOperations* get() const { return _engine; }

private:
    IEngineOperations* _engine = nullptr;
};

// The two interface queues, held by shared ownership: a caller that passed the gate keeps the
// queue it submits to alive, so a racing tavricShutdown never frees it under the caller.
struct InterfaceQueues
{
    std::shared_ptr<TaskExecutor> apiCall;
    std::shared_ptr<TaskExecutor> notification;
    // The events that wait on `notification` for the application.
    std::shared_ptr<ApplicationEventBacklog> events;
    bool initialized() const { return apiCall != nullptr && notification != nullptr; }
};
InterfaceQueues interfaceQueues();
std::shared_ptr<TaskExecutor> notificationQueue();
// Received blobs, RTP and raw datagrams that may wait on "apiNotificationQ" for the application
// (4 KiB each at most): a peer sends them as fast as the network carries them, and beyond this
// they are dropped.
constexpr size_t kMaxWaitingPayloadDeliveries = 4096;
// Every other event that may wait, apart from the engine's start and stop: a state that only
// matters in its latest form replaces its waiting predecessor, and beyond this the rest are
// dropped.
constexpr size_t kMaxWaitingEventDeliveries = 4096;

// What the engine's stop raises itself (its groups' deletions and the like) reaches an application
// that keeps pace; what still waits this long after the engine has stopped is dropped with one line,
// and the engine's stop, which always follows, stands for it.
constexpr int64_t kStopEventsHeardWithinMs = 1000;
// How long tavricShutdown waits for the application's code on "apiNotificationQ" (the callback or
// log hook it is in, the engine's stop after it); a thread still in it then is left behind.
constexpr uint64_t kNotificationStopWaitMs = 2000;

// At a stop: drops the events that still wait for the application, and received payloads until
// the engine has stopped, with one line that says how many.
void dropEventsWaitingForTheApplication();
// The engine has stopped: received payloads are delivered again.
void reopenEventsForTheApplication();
// The engine has stopped: what its stop raised is heard within kStopEventsHeardWithinMs or dropped.
void closeEventsOfTheStop();

// The gates: -2 (warned "not initialized in %s"), -5 (warned "not started in %s") or 0, with the
// queues filled in on success.
int passInitializedGate(const char* function, InterfaceQueues& queues);
int passStartedGate(const char* function, InterfaceQueues& queues);

RunState_t currentRunState();
void setRunState(RunState_t state);

// The per-thread text that text-returning functions hand out.
std::string& threadReturnText();

// Replays the log lines held back until "apiNotificationQ" existed.
void flushQueuedLogMessages();
// Drops the held-back log lines (exit).
void discardQueuedLogMessages();
