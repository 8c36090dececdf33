#pragma once

// Process-wide state of the programming interface.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shared/discovery/DiscoveryProcessState.h"
#include "tavric/group/NetworkPacketLog.h"

class CertStore;
class ApplicationHighResTimerNotification;

// Run state of the engine as the interface sees it.
enum RunState_t : int32_t
{
    rsStopped = 0,
    rsStarting = 1,
    rsStarted = 2,
    rsStopping = 3
};

// The one process-wide state object, from library load to exit.
class GlobalVars
{
public:
    GlobalVars();
    virtual ~GlobalVars();
    GlobalVars(const GlobalVars&) = delete;
    GlobalVars& operator=(const GlobalVars&) = delete;

    // The discovery lock, the configuration fetches in progress and the finished ones.
    DiscoveryProcessState _discovery;
    // TAVRIC_LOG_ARGS_CLASSES in upper case; written only at load.
    std::string _logArgsClasses;
    // The process-wide certificate store (owned).
    std::unique_ptr<CertStore> _certStore;
    std::atomic<RunState_t> _runState{rsStopped};
    // Cleared while the platform reports the application network offline.
    std::atomic<bool> _appNetworkOnline{true};
    // The application's timer registration (one reference held), null when none. It outlives
    // tavricShutdown, so that the next engine ticks it once started; freed at exit.
    std::atomic<ApplicationHighResTimerNotification*> _appHighResTimer{nullptr};
};

extern GlobalVars* g_globalVars;

// Load-time initialisation; true when the library is (or already was) initialised.
bool LibraryInit();
// Exit-time clean-up (registered at load).
void OnUnload();

// Logs "func[%s], cls[%s], cfg[%s]" under "LogArg" when argument logging is on for the class.
// Secrets in cfg are redacted first.
void logArguments(const char* func, const char* cls, const char* cfg);
bool shouldLogArgumentsForClass(const char* cls);

// Marks the engine database for cleaning; any thread; nothing without an engine.
void notifyDatabaseNeedsCleaning();

// Stops the engine; with wait, until the run state is rsStopped.
int _internal_tavricStop(bool wait);

// "rsStopped" ... "rsStopping"; "***UNKNOWN***" for other values.
const char* runStateName(int32_t state);
