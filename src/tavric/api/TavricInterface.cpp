// Library load and exit, the process-wide state, the gates, the run state and the lifecycle calls.

#include "tavric/api/TavricInterface.h"

#include "configuration/base/JsonTextSafety.h"
#include "configuration/policy/EnginePolicy.h"
#include "configuration/records/PresenceDescriptor.h"
#include "shared/base/BuildFacts.h"
#include "shared/base/Platform.h"
#include "shared/crypto/CertStore.h"
#include "shared/crypto/Crypto.h"
#include "shared/logging/ConsoleLogger.h"
#include "shared/util/Utils.h"
#include "shared/util/UtilsFiles.h"
#include "shared/util/UtilsNetwork.h"
#include "tavric/Tavric.h"
#include "tavric/api/ApiCallPacer.h"
#include "tavric/api/ApplicationEventBacklog.h"
#include "tavric/api/ApplicationHighResTimer.h"
#include "tavric/api/NotificationAdapters.h"
#include "tavric/api/TavricInterfaceLogging.h"
#include "tavric/api/TavricInterfacePrivate.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <thread>

// True from the start of LibraryInit until OnUnload has stopped and shut down the engine; the
// gates refuse without it.
std::atomic<bool> g_libraryInitCalled{false};
// Keeps the gates' warnings and the run-state log line quiet while the library goes away.
std::atomic<bool> g_unloading{false};
std::atomic<bool> g_moduleAllowsNotifications{false};
// The application's own switch, changed by tavricEnableNotifications and set to true by
// LibraryInit.
std::atomic<bool> g_appAllowsNotifications{false};
// A plain view of the engine that g_engineOwner owns. It is null before the engine is created and
// after it is destroyed, so users load it once and test the copy.
std::atomic<IEngineOperations*> g_pEngine{nullptr};
// Made by LibraryInit and deleted at the end of OnUnload; null outside that span.
GlobalVars* g_globalVars = nullptr;

namespace
{
    // The longest environment value read; envText adds one byte for the terminator.
    constexpr size_t kMaxEnvText = 2047;
    constexpr size_t kWorkingDirectoryBufferSize = 1024;
    // The sleep between two looks at the run state while _internal_tavricStop waits.
    constexpr auto kStopPollInterval = std::chrono::milliseconds(10);

    // Guards the three pointers below and the list of queues left behind. It is held to copy or
    // replace them, not while a queue starts or stops.
    std::mutex g_queuesLock;
    std::shared_ptr<TaskExecutor> g_apiCallTaskExecutor;
    std::shared_ptr<TaskExecutor> g_notificationTaskExecutor;
    std::shared_ptr<ApplicationEventBacklog> g_applicationEvents;

    // The engine object behind g_pEngine; touched only on "apiCallQ" (checked in debug builds).
    std::unique_ptr<IEngineOperations> g_engineOwner;
    // Outcome of the last engine task of tavricInitialize: calls that need a working engine
    // refuse with -4 until it is 0.
    std::atomic<bool> g_engineReady{false};

    std::once_flag g_loadOnce;

    // What EngineHold hands out, and how many hold it now.
    std::mutex g_heldEngineLock;
    std::condition_variable g_heldEngineReleased;
    IEngineOperations* g_heldEngine = nullptr;
    int g_engineHolders = 0;

    // Called once the engine has accepted its policy, so an EngineHold does not get a
    // half-configured engine.
    void offerEngineToCallers(IEngineOperations* engine)
    {
        std::lock_guard<std::mutex> guard(g_heldEngineLock);
        g_heldEngine = engine;
    }

    // Ends the handing out of new holds. Those that exist still count in g_engineHolders and are
    // waited for separately.
    void withdrawEngineFromCallers()
    {
        std::lock_guard<std::mutex> guard(g_heldEngineLock);
        g_heldEngine = nullptr;
    }

    // Returns once no caller holds the engine any more.
    void waitForEngineHolders()
    {
        // The engine must be withdrawn first, or new holders could keep the count above 0. A
        // thread that has a hold itself must not come here: it would wait for its own release.
        std::unique_lock<std::mutex> guard(g_heldEngineLock);
        g_heldEngineReleased.wait(guard, [] { return g_engineHolders == 0; });
    }

    // "apiNotificationQ"s whose thread a callback of the application held past a shutdown: never
    // deleted, as deleting one joins its thread. Reachable from here, so leak checks do not count them.
    std::vector<std::shared_ptr<TaskExecutor>>& leftNotificationQueues()
    {
        // Allocated and not deleted, so no destructor runs at exit that would destroy the queues
        // in it.
        static auto* const queues = new std::vector<std::shared_ptr<TaskExecutor>>();
        return *queues;
    }

    // The notification thread runs the application's code, and a callback or log hook that never
    // returns must not hold the shutdown. What the stop raised is dropped by then (closeBy), so an
    // application that returns hears the engine's stop within the wait; past it the thread is left
    // to return on its own, with nothing more to run.
    void stopNotificationQueue(std::shared_ptr<TaskExecutor> queue)
    {
        // Shared with the task, which may still run after this function has given up waiting and
        // returned.
        auto drained = std::make_shared<TavricSemaphore>();
        // A refused submission skips the wait, as nothing would ever notify. Otherwise the
        // marker's run shows that the thread is not stuck in a callback, so stopping the queue
        // will not hang on it.
        if (!queue->submit("tavricShutdown", [drained] { drained->notify(); }) ||
            drained->waitForMs(kNotificationStopWaitMs))
        {
            queue->stop();
            return;
        }
        // New tasks are refused before the waiting ones are cleared, so none can slip in behind
        // the clearing.
        queue->setAcceptingTasks(false);
        queue->clear();
        TAVRIC_LOGW(kInterfaceTag,
                    "a callback of the application has not returned within %llu ms - its thread is left behind, and "
                    "nothing more is delivered on it",
                    static_cast<unsigned long long>(kNotificationStopWaitMs));
        std::lock_guard<std::mutex> guard(g_queuesLock);
        leftNotificationQueues().push_back(std::move(queue));
    }

    // The loggers the library made. None is ever deleted: a thread that read g_logger before an unload
    // may still be calling it, so an unload only shuts its logger down. Reachable from here, so leak
    // checks do not count them.
    std::vector<std::unique_ptr<ConsoleLogger>>& madeLoggers()
    {
        static auto* const loggers = new std::vector<std::unique_ptr<ConsoleLogger>>();
        return *loggers;
    }

    bool tavricDefaultCertStoreLoadCertificatePemIntoString(const char* id, std::string& pem)
    {
        // Crypto holds a pointer to this function, so a call may come while there are no globals;
        // the lookup then fails without touching the store.
        return g_globalVars != nullptr && g_globalVars->_certStore->loadCertificatePemIntoString(id, pem);
    }

    bool tavricDefaultCertStoreLoadPrivateKeyPemIntoString(const char* id, std::string& pem)
    {
        return g_globalVars != nullptr && g_globalVars->_certStore->loadPrivateKeyPemIntoString(id, pem);
    }

    // isSet tells a variable that is set to nothing from one that is not set at all, as both give
    // an empty string.
    std::string envText(const char* name, bool& isSet)
    {
        char buffer[kMaxEnvText + 1] = {};
        isSet = Utils::copyEnvVar(name, buffer, sizeof(buffer));
        return isSet ? std::string(buffer) : std::string();
    }

    // Pieces between semicolons, empty ones dropped.
    std::vector<std::string> splitLocations(const std::string& text)
    {
        std::vector<std::string> pieces;
        size_t start = 0;
        // Example: "a;;b" has size 4. The first round takes "a", the second finds an empty piece
        // at 2 and skips it, the third takes "b"; start is then 5 and the loop ends.
        while (start <= text.size())
        {
            // find gives npos, the largest size_t, when no semicolon is left; min turns that into
            // the end of the text.
            const size_t end = std::min(text.find(';', start), text.size());
            if (end > start)
            {
                pieces.push_back(text.substr(start, end - start));
            }
            start = end + 1;
        }
        return pieces;
    }

    void readLoggingEnvironment(ILogger& logger)
    {
        bool isSet = false;
        const std::string level = envText("TAVRIC_LOG_LEVEL", isSet);
        if (!level.empty())
        {
            int value = 0;
            if (!Utils::parseCStrAsInt32(level.c_str(), &value))
            {
                // A text that is not a number counts as 0, which then goes through the same range
                // test as a parsed value. A level outside the range leaves the logger as it was.
                value = 0;
            }
            if (value >= ILogger::fatal && value <= ILogger::debug)
            {
                logger.setMaxLevel(static_cast<ILogger::Level>(value));
            }
        }

        const std::string syslog = envText("TAVRIC_LOG_SYSLOG", isSet);
        // Asks isSet and not the text: a variable set to nothing turns syslog off, while an unset
        // one leaves it on, as LibraryInit enabled it.
        if (isSet)
        {
            logger.setSyslogEnabled(!syslog.empty() && (syslog[0] == 'Y' || syslog[0] == 'y'));
        }

        std::string classes = envText("TAVRIC_LOG_ARGS_CLASSES", isSet);
        // The lambda takes unsigned char because std::toupper is undefined for negative values
        // other than EOF, which a plain char can hold.
        std::transform(classes.begin(), classes.end(), classes.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        g_globalVars->_logArgsClasses = classes;

        TaskExecutor::_trackOperations = Utils::getEnvBool("TAVRIC_TRACK_TE_OPERATIONS", false);
        if (TaskExecutor::_trackOperations)
        {
            TAVRIC_LOGW(kInterfaceTag, "TaskExecutor tracking operations is enabled - performance may be degraded");
        }
        g_logAllTraffic = Utils::getEnvBool("TAVRIC_LOG_ALL_TRAFFIC", false);
    }

    void setTrustedRootLocations()
    {
        Crypto::setCaBundles(nullptr);
        bool isSet = false;
        std::vector<std::string> locations =
            splitLocations(envText("TAVRIC_TRUSTED_ROOT_CERTIFICATE_LOCATIONS", isSet));
        // An unset variable, or one made of semicolons only, gives no pieces, and the null passed
        // above stands.
        if (!locations.empty())
        {
            Crypto::setCaBundles(&locations);
        }
    }

    // Runs once, at the first use of the library: the foundation's own globals are built by then,
    // which a load-time initialiser of a shared library cannot rely on.
    void OnLoad()
    {
        std::call_once(g_loadOnce, [] {
            // LibraryInit fails only when PlatformInit does. The callers of ensureLibraryLoaded
            // get no result they could test, so the process ends here.
            if (!LibraryInit())
            {
                PlatformAbort();
            }
            // Built before the exit handler is registered, so they outlive it.
            apiCallPacer();
            std::atexit(OnUnload);
        });
    }

    void destroyEngineOnApiQueue()
    {
        TAVRIC_DCHECK_ON_QUEUE(interfaceQueues().apiCall.get());
        // Comes first, so that no new hold can begin while the existing ones are waited for.
        withdrawEngineFromCallers();
        if (g_engineOwner != nullptr)
        {
            g_engineOwner->stop();
            // After the stop, which wakes a reader waiting for a speaker's next mix, and before the
            // clean-up, which ends the queues a holder's call may still use.
            waitForEngineHolders();
            g_engineOwner->performCleanup();
        }
        // Cleared before the object is destroyed, so that a later load gives null and not a
        // dangling pointer.
        g_pEngine = nullptr;
        g_engineOwner.reset();
    }
}

EngineHold::EngineHold()
{
    // The pointer is read and the holder counted in one locked step. A withdrawal therefore either
    // comes first, and this hold gets null, or comes later and finds this holder in the count.
    std::lock_guard<std::mutex> guard(g_heldEngineLock);
    _engine = g_heldEngine;
    if (_engine != nullptr)
    {
        ++g_engineHolders;
    }
}

EngineHold::~EngineHold()
{
    // A hold that got no engine was not counted, so it must not count down either.
    if (_engine == nullptr)
    {
        return;
    }
    std::lock_guard<std::mutex> guard(g_heldEngineLock);
    // Only the last release wakes the waiter, as it waits for nothing but a count of 0.
    if (--g_engineHolders == 0)
    {
        g_heldEngineReleased.notify_all();
    }
}

ApiCallPacer& apiCallPacer()
{
    static ApiCallPacer pacer;
    return pacer;
}

// Later calls return at once; a call that meets the first one on another thread waits until the
// loading is done.
void ensureLibraryLoaded() { OnLoad(); }

GlobalVars::GlobalVars() : _certStore(std::make_unique<CertStore>()) {}

GlobalVars::~GlobalVars()
{
    // The exchange takes the registration out in one step, so the reference held here is given
    // back once. The object frees itself if that was the last one.
    if (ApplicationHighResTimerNotification* timer = _appHighResTimer.exchange(nullptr); timer != nullptr)
    {
        timer->onReleaseHighResTimerReference();
    }
}

const char* runStateName(int32_t state)
{
    switch (state)
    {
    case rsStopped: return "rsStopped";
    case rsStarting: return "rsStarting";
    case rsStarted: return "rsStarted";
    case rsStopping: return "rsStopping";
    default: return "***UNKNOWN***";
    }
}

bool LibraryInit()
{
    if (g_libraryInitCalled)
    {
        return true;
    }
    g_libraryInitCalled = true;
    g_unloading = false;

    // Made before the rest, because readLoggingEnvironment writes into it and the certificate
    // lookups given to Crypto read it.
    g_globalVars = new GlobalVars();
    g_logAllTraffic = false;
    if (!PlatformInit())
    {
        delete g_globalVars;
        g_globalVars = nullptr;
        return false;
    }

    madeLoggers().push_back(std::make_unique<ConsoleLogger>(kTavricReverseDomainId));
    ConsoleLogger* const logger = madeLoggers().back().get();
    logger->enable();
    logger->setSyslogEnabled(true);
    g_logger = logger;
    // Runs after g_logger is set, so that a warning it writes has a logger to go to, and after the
    // defaults above, so that the environment can override them.
    readLoggingEnvironment(*logger);

    // The casts drop the types of the two lookups, so the compiler cannot check them: their
    // signatures must stay the ones Crypto calls them with.
    Crypto::initialize(reinterpret_cast<void*>(&tavricDefaultCertStoreLoadCertificatePemIntoString),
                       reinterpret_cast<void*>(&tavricDefaultCertStoreLoadPrivateKeyPemIntoString));
    setTrustedRootLocations();

    g_moduleAllowsNotifications = true;
    g_appAllowsNotifications = true;
    // The G.711 tables are built by the codec unit when it is linked in.
    return true;
}

void OnUnload()
{
    if (!g_libraryInitCalled)
    {
        return;
    }
    // Set before the stop, so that the gates and setRunState stay quiet during the calls below.
    g_unloading = true;
    // This call and the next return without effect when the interface queues are not there, as
    // after a shutdown the application made itself.
    _internal_tavricStop(true);
    tavricShutdown();
    g_libraryInitCalled = false;
    if (g_globalVars != nullptr)
    {
        g_globalVars->_certStore->clear();
    }
    Crypto::deinitialize();
    if (!madeLoggers().empty())
    {
        ConsoleLogger* const logger = madeLoggers().back().get();
        // A logger the application put in its place stays where it is.
        if (g_logger == logger)
        {
            g_logger = nullptr;
        }
        logger->shutdown();
    }
    PlatformDeinit();
    discardQueuedLogMessages();
    // After Crypto::deinitialize, since the lookups Crypto was given reach the certificate store
    // through these globals. The destructor also gives back the application's timer registration.
    delete g_globalVars;
    g_globalVars = nullptr;
}

InterfaceQueues interfaceQueues()
{
    // One lock for all three, so the copies show a single moment. A caller's copy keeps its queue
    // alive even when tavricShutdown resets the globals meanwhile.
    std::lock_guard<std::mutex> guard(g_queuesLock);
    return InterfaceQueues{g_apiCallTaskExecutor, g_notificationTaskExecutor, g_applicationEvents};
}

std::shared_ptr<TaskExecutor> notificationQueue()
{
    std::lock_guard<std::mutex> guard(g_queuesLock);
    return g_notificationTaskExecutor;
}

int passInitializedGate(const char* function, InterfaceQueues& queues)
{
    ensureLibraryLoaded();
    // Written whatever the outcome, so a caller must look at the result before it uses the queues.
    queues = interfaceQueues();
    if (g_libraryInitCalled && queues.initialized())
    {
        return TAVRIC_RESULT_OK;
    }
    if (!g_unloading)
    {
        TAVRIC_LOGW(kInterfaceTag, "not initialized in %s", function);
    }
    return TAVRIC_RESULT_NOT_INITIALIZED;
}

int passStartedGate(const char* function, InterfaceQueues& queues)
{
    // Asked first, so a library that is not set up answers NOT_INITIALIZED and not NOT_STARTED. Of
    // the run states only rsStarted passes; rsStarting and rsStopping are refused as well.
    const int result = passInitializedGate(function, queues);
    if (result != TAVRIC_RESULT_OK)
    {
        return result;
    }
    if (currentRunState() == rsStarted)
    {
        return TAVRIC_RESULT_OK;
    }
    if (!g_unloading)
    {
        TAVRIC_LOGW(kInterfaceTag, "not started in %s", function);
    }
    return TAVRIC_RESULT_NOT_STARTED;
}

// Without globals, before loading or after an unload, the state reads as stopped, so callers need
// no null test of their own.
RunState_t currentRunState() { return g_globalVars != nullptr ? g_globalVars->_runState.load() : rsStopped; }

void setRunState(RunState_t state)
{
    if (g_globalVars == nullptr)
    {
        return;
    }
    const RunState_t previous = g_globalVars->_runState.load();
    if (previous == state)
    {
        return;
    }
    // Stored while unloading too, because _internal_tavricStop polls for it; only the log line is
    // left out then.
    g_globalVars->_runState.store(state);
    if (!g_unloading)
    {
        TAVRIC_LOGI(kInterfaceTag, "run state transitioning from %s to %s", runStateName(previous),
                    runStateName(state));
    }
}

std::string& threadReturnText()
{
    // One string per thread: a pointer into it stays good until the same thread changes the text
    // again, whatever other threads do.
    thread_local std::string _thread_local_stringReturnValue;
    return _thread_local_stringReturnValue;
}

void notifyDatabaseNeedsCleaning()
{
    // Goes to the engine on the caller's own thread, not through "apiCallQ". With no engine the
    // request is dropped.
    IEngineOperations* engine = g_pEngine.load();
    if (engine != nullptr)
    {
        engine->setDatabaseNeedsCleaning();
    }
}

namespace
{
    void logStartupLine(const char* workingDirectory)
    {
        int major = 0;
        int minor = 0;
        int patch = 0;
        Utils::getOsVersion(&major, &minor, &patch);
        TAVRIC_LOGI(kInterfaceTag,
                    "Tavric Engine version %s %s for %s v%d.%d.%d, build time %s @ %s, bh='%s', cpu=%d, mdf=%d, "
                    "pid=%d, cwd='%s', crypto='%s'",
                    BuildFacts::kVersion, "[RELEASE]", "linux_x64", major, minor, patch, BuildFacts::kDate,
                    BuildFacts::kTime, BuildFacts::kHost, Utils::numberOfCpus(), Utils::getMaxOpenFds(),
                    Utils::getProcessId(), workingDirectory, Crypto::getCryptoEngineVersion().c_str());
    }

    void logNic(ILogger::Level level, const char* prefix, const Utils::NetworkInterfaceInfo& nic)
    {
        TAVRIC_LOG_AT(level, kInterfaceTag,
                      "%sname='%s' (%s), description=%s, family=%d, addresses='%s', available=%d, loopBack=%d, "
                      "supportsMulticast=%d",
                      prefix, nic.name, nic.friendlyName, nic.description, nic.family,
                      nic.commaSeparatedAddresses().c_str(), nic.available ? 1 : 0, nic.isLoopback ? 1 : 0,
                      nic.supportsMulticast ? 1 : 0);
    }

    // Fills networking.defaultNic when the policy names none; false when no interface is viable.
    bool chooseDefaultNic(ConfigurationObjects::EnginePolicy& policy)
    {
        // A name the policy gives is taken as it is; whether such an interface exists is not
        // looked up here.
        if (!policy.networking.defaultNic.empty())
        {
            return true;
        }
        Utils::NetworkInterfaceInfo nic;
        // Looks for an IPv4 interface (AF_INET) and passes on whether the policy requires
        // multicast.
        if (!Utils::getFirstViableNic(nic, AF_INET, policy.networking.requireMulticast))
        {
            TAVRIC_LOGF(kInterfaceTag, "no viable nics found - following nics are present:");
            // Lists what is present at fatal level, so that the log shows what there was to choose
            // from even when lower levels are filtered out.
            for (const Utils::NetworkInterfaceInfo& present : Utils::getNics())
            {
                logNic(ILogger::fatal, "", present);
            }
            return false;
        }
        logNic(ILogger::info, "nic: ", nic);
        // Goes into the policy object, because the text the engine receives is written from that
        // object afterwards.
        policy.networking.defaultNic = nic.name;
        return true;
    }

    std::shared_ptr<TaskExecutor> startInterfaceQueue(const char* name)
    {
        auto queue = std::make_shared<TaskExecutor>();
        queue->setName(name);
        queue->start(TaskExecutor::dtpNormal);
        return queue;
    }

    // The queues stay up when the engine refuses its policy, so the initialized gate alone would
    // let calls through to an engine that does not work.
    int refuseWithoutEngine() { return g_engineReady ? TAVRIC_RESULT_OK : TAVRIC_RESULT_GENERAL_FAILURE; }
}

namespace
{
    std::string workingDirectoryText()
    {
        char workingDirectory[kWorkingDirectoryBufferSize] = {};
        // getcwd fails, for one, when the path and its terminator need more than the 1024 bytes.
        // The text only goes into the startup log line, so "./" will do and the initialisation
        // goes on.
        if (getcwd(workingDirectory, sizeof(workingDirectory)) == nullptr)
        {
            return "./";
        }
        return workingDirectory;
    }

    // Reads the two documents tavricInitialize is given and picks the default interface; anything but 0
    // refuses the initialisation before a queue exists.
    int readStartupConfiguration(const std::string& policyText, const std::string& identityText,
                                 ConfigurationObjects::EnginePolicy& policy, ConfigurationObjects::Identity& identity)
    {
        if (!policy.deserialize(policyText.c_str()))
        {
            // The policy may hold private keys: say only why it does not parse.
            TAVRIC_LOGE(kInterfaceTag, "cannot deserialize engine policy '%s'",
                        ConfigurationObjects::describeUnparsableJson(policyText.c_str()).c_str());
            return TAVRIC_RESULT_INVALID_PARAMETERS;
        }
        if (!identity.deserialize(identityText.c_str()))
        {
            TAVRIC_LOGE(kInterfaceTag, "cannot deserialize user identity '%s'", identityText.c_str());
            return TAVRIC_RESULT_INVALID_PARAMETERS;
        }
        return chooseDefaultNic(policy) ? TAVRIC_RESULT_OK : TAVRIC_RESULT_GENERAL_FAILURE;
    }

    // Starts "apiCallQ", with the pacer in front of it, then "apiNotificationQ"; returns the first.
    std::shared_ptr<TaskExecutor> startInterfaceQueues(const ConfigurationObjects::EnginePolicy& policy)
    {
        std::shared_ptr<TaskExecutor> apiCall = startInterfaceQueue("apiCallQ");
        {
            std::lock_guard<std::mutex> guard(g_queuesLock);
            g_apiCallTaskExecutor = apiCall;
        }
        apiCallPacer().setExecutor(apiCall);
        apiCallPacer().configure(policy.internals.apiCallPacing);

        std::shared_ptr<TaskExecutor> notification = startInterfaceQueue("apiNotificationQ");
        {
            // Queue and event backlog appear in one locked step, and tavricShutdown resets them in
            // one too, so a reader does not find one without the other.
            std::lock_guard<std::mutex> guard(g_queuesLock);
            g_notificationTaskExecutor = notification;
            g_applicationEvents =
                std::make_shared<ApplicationEventBacklog>(kMaxWaitingPayloadDeliveries, kMaxWaitingEventDeliveries);
        }
        // Has to follow the publication above: only now is there a notification queue for the log
        // lines held back until then.
        flushQueuedLogMessages();
        return apiCall;
    }

    // Creates and configures the engine on "apiCallQ"; 0 when it accepts its policy.
    int createEngineOnApiQueue(TaskExecutor& apiCall, const std::string& policyJson, const std::string& identityJson,
                               const std::string& tempPath)
    {
        // Starts as a failure, so a task that finds no engine, or does not run at all, reports one
        // without setting it.
        int outcome = TAVRIC_RESULT_GENERAL_FAILURE;
        // The captures are references to this function's locals and parameters, which works
        // because submitAndWait returns only when the task is over.
        apiCall.submitAndWait("tavricInitialize", [&] {
            TAVRIC_DCHECK_ON_QUEUE(&apiCall);
            try
            {
                g_engineOwner = makeEngineForInterface(interfaceEngineHost());
                // Set ahead of the configuration, so tasks on this queue can reach the engine from
                // here on; EngineHold gets it only after setPolicy has succeeded.
                g_pEngine = g_engineOwner.get();
                if (g_engineOwner == nullptr)
                {
                    TAVRIC_LOGE(kInterfaceTag, "no engine could be created");
                    return;
                }
                IEngineOperations& engine = *g_engineOwner;
                engine.performInitialization();
                engine.setCertStore(g_globalVars->_certStore.get());
                // The subscribers are in place before setPolicy, so events raised while it runs
                // have a receiver.
                engine.setEngineNotificationSubscriber(&g_en);
                engine.setGroupNotificationSubscriber(&g_gn);
                engine.setBridgeNotificationSubscriber(&g_bn);
                engine.setNexhubNotificationSubscriber(&g_nhn);
                engine.setTempStoragePath(tempPath.c_str());
                engine.setUserIdentity(identityJson.c_str());
                // When the policy is refused the engine object stays, not offered to callers,
                // until tavricShutdown destroys it.
                outcome = engine.setPolicy(policyJson.c_str()) ? TAVRIC_RESULT_OK : TAVRIC_RESULT_GENERAL_FAILURE;
                if (outcome == TAVRIC_RESULT_OK)
                {
                    offerEngineToCallers(&engine);
                }
            }
            catch (const std::exception& error)
            {
                // The exception ends here and becomes an outcome, so it does not leave the task on
                // the queue's thread.
                TAVRIC_LOGE(kInterfaceTag, "engine initialization failed: %s", error.what());
                outcome = TAVRIC_RESULT_GENERAL_FAILURE;
            }
        });
        return outcome;
    }

    // std::string cannot be built from a null pointer. A null document becomes an empty text, and
    // deserialize decides what that is worth.
    std::string textOrEmpty(const char* text) { return text != nullptr ? text : ""; }

    // The texts the engine receives in place of the application's. A document that cannot be written
    // (a string that is not valid UTF-8, such as an interface name) refuses the initialisation: the
    // unchecked form would hand on "{}", which the engine reads as all defaults.
    bool writeHandOverTexts(const ConfigurationObjects::EnginePolicy& policy,
                            const ConfigurationObjects::Identity& identity, std::string& policyJson,
                            std::string& identityJson)
    {
        std::string failedField;
        if (!policy.trySerialize(-1, policyJson, &failedField))
        {
            TAVRIC_LOGE(kInterfaceTag, "cannot write the engine policy for the engine: '%s' is not valid UTF-8",
                        failedField.c_str());
            return false;
        }
        if (!ConfigurationObjects::trySerializeObject(identity, -1, identityJson))
        {
            TAVRIC_LOGE(kInterfaceTag, "cannot write the user identity for the engine: a text is not valid UTF-8");
            return false;
        }
        return true;
    }
}

extern "C" int tavricInitialize(const char* enginePolicyJson, const char* userIdentityJson, const char* tempStoragePath)
{
    ensureLibraryLoaded();
    // ensureLibraryLoaded runs LibraryInit once per process; this second call does nothing then,
    // but sets the library up again after an OnUnload.
    LibraryInit();
    if (ILogger* const logger = g_logger.load())
    {
        // tavricShutdown disables the logger, so an initialisation that follows one has to enable
        // it again.
        logger->enable();
        TAVRIC_LOGD(kInterfaceTag, "tavricInitialize");
    }

    if (!Crypto::isOk())
    {
        TAVRIC_LOGE(kInterfaceTag, "crypto module initialization failed");
        return TAVRIC_RESULT_CRYPTO_MODULE_INITIALIZATION_FAILED;
    }

    const std::string workingDirectory = workingDirectoryText();

    // One queue is enough to refuse. Since the queues stay up when the engine fails to initialize,
    // tavricShutdown has to come before another attempt in that case too.
    if (interfaceQueues().apiCall != nullptr || interfaceQueues().notification != nullptr)
    {
        TAVRIC_LOGE(kInterfaceTag, "already initialized");
        return TAVRIC_RESULT_ALREADY_INITIALIZED;
    }

    logStartupLine(workingDirectory.c_str());

    ConfigurationObjects::EnginePolicy policy;
    ConfigurationObjects::Identity identity;
    const int configuration =
        readStartupConfiguration(textOrEmpty(enginePolicyJson), textOrEmpty(userIdentityJson), policy, identity);
    if (configuration != TAVRIC_RESULT_OK)
    {
        return configuration;
    }

    // Written before any queue exists, so a refusal leaves nothing behind.
    std::string policyJson;
    std::string identityJson;
    if (!writeHandOverTexts(policy, identity, policyJson, identityJson))
    {
        return TAVRIC_RESULT_GENERAL_FAILURE;
    }

    std::shared_ptr<TaskExecutor> apiCall = startInterfaceQueues(policy);

    // False while the engine is being made: the queues are already visible, so calls from other
    // threads pass the initialized gate and must be turned away by refuseWithoutEngine.
    g_engineReady = false;
    const int outcome = createEngineOnApiQueue(*apiCall, policyJson, identityJson, textOrEmpty(tempStoragePath));
    g_engineReady = outcome == TAVRIC_RESULT_OK;
    return outcome;
}

extern "C" int tavricStart(void)
{
    InterfaceQueues queues;
    if (const int gate = passInitializedGate("tavricStart", queues); gate != TAVRIC_RESULT_OK)
    {
        return gate;
    }
    if (const int ready = refuseWithoutEngine(); ready != TAVRIC_RESULT_OK)
    {
        return ready;
    }
    const RunState_t state = currentRunState();
    // Only these two states refuse. A start during rsStopping goes on, and its task takes its turn
    // behind the stop already queued.
    if (state == rsStarting || state == rsStarted)
    {
        TAVRIC_LOGW(kInterfaceTag, "already started or starting in %s", "tavricStart");
        return TAVRIC_RESULT_ALREADY_STARTED;
    }
    setRunState(rsStarting);
    TAVRIC_LOGD(kInterfaceTag, "tavricStart");
    // A stop that never reached the engine left received payloads shut out.
    reopenEventsForTheApplication();
    // Waits for the task, so the engine's start has returned before the state becomes rsStarted
    // and the application is told.
    queues.apiCall->submitAndWait("tavricStart", [] {
        if (IEngineOperations* engine = g_pEngine.load(); engine != nullptr)
        {
            engine->start();
            // The engine's stop dropped its core timers; the application's registration stands.
            reregisterApplicationTimer(*engine);
        }
    });
    if (currentRunState() != rsStarted)
    {
        setRunState(rsStarted);
    }
    // Raised by the interface itself, through the same subscriber object the engine was given.
    g_en.onEngineStarted(nullptr);
    return TAVRIC_RESULT_OK;
}

extern "C" int tavricStop(void)
{
    InterfaceQueues queues;
    if (const int gate = passInitializedGate("tavricStop", queues); gate != TAVRIC_RESULT_OK)
    {
        return gate;
    }
    TAVRIC_LOGD(kInterfaceTag, "tavricStop");
    const RunState_t state = currentRunState();
    if (state == rsStopped || state == rsStopping)
    {
        TAVRIC_LOGW(kInterfaceTag, "already stopped or stopping in %s", "tavricStop");
        return TAVRIC_RESULT_NOT_STARTED;
    }
    // Does not wait: OK means that the stop is under way, not that the engine has stopped.
    return _internal_tavricStop(false);
}

int _internal_tavricStop(bool wait)
{
    TAVRIC_LOGD(kInterfaceTag, "_internal_tavricStop");
    const InterfaceQueues queues = interfaceQueues();
    // Checks for itself and not through the gate, so that OnUnload and tavricShutdown get a quiet
    // answer when there is nothing to stop.
    if (!g_libraryInitCalled || !queues.initialized())
    {
        return TAVRIC_RESULT_NOT_INITIALIZED;
    }
    const RunState_t state = currentRunState();
    if (state == rsStopped || state == rsStopping)
    {
        return TAVRIC_RESULT_NOT_STARTED;
    }
    setRunState(rsStopping);
    dropEventsWaitingForTheApplication();
    dropLogLinesWaitingForTheHook(*queues.notification);
    const bool queued = queues.apiCall->submit("_internal_tavricStop", [] {
        // Loaded inside the task: the pointer is set and cleared only by tasks of this queue, so
        // the engine cannot go away while this one runs.
        if (IEngineOperations* engine = g_pEngine.load(); engine != nullptr)
        {
            engine->deleteAllGroups();
            engine->stop();
        }
        // Settled without an engine as well, since a caller that waits polls for rsStopped.
        if (currentRunState() != rsStopped)
        {
            setRunState(rsStopped);
        }
    });
    // A queue that refused the task will not run it, so the state is settled here; otherwise the
    // wait below would not end.
    if (!queued && currentRunState() != rsStopped)
    {
        setRunState(rsStopped);
    }
    if (wait)
    {
        // Must not be reached on "apiCallQ" itself: the stop task could not run while its own
        // thread sleeps here.
        while (currentRunState() != rsStopped)
        {
            TAVRIC_LOGD(kInterfaceTag, "_internal_tavricStop waiting for stopped state");
            std::this_thread::sleep_for(kStopPollInterval);
        }
    }
    return TAVRIC_RESULT_OK;
}

extern "C" int tavricShutdown(void)
{
    ensureLibraryLoaded();
    InterfaceQueues queues = interfaceQueues();
    if (!g_libraryInitCalled || !queues.initialized())
    {
        return TAVRIC_RESULT_NOT_INITIALIZED;
    }
    TAVRIC_LOGD(kInterfaceTag, "tavricShutdown");
    // Waits, so that groups are deleted and the engine is stopped before it is destroyed. The
    // result is not needed: NOT_STARTED only says that there was nothing to stop.
    _internal_tavricStop(true);
    // The pacer stands in front of "apiCallQ", so it is closed before the engine behind that queue
    // is destroyed.
    apiCallPacer().shutdown();
    // Runs on the queue because g_engineOwner may be touched only there, and is waited for because
    // the queue is stopped next.
    queues.apiCall->submitAndWait("tavricShutdown", [] { destroyEngineOnApiQueue(); });
    g_engineReady = false;

    // Callers that passed the gate before this point keep their copy; their submissions are refused.
    {
        std::lock_guard<std::mutex> guard(g_queuesLock);
        g_apiCallTaskExecutor.reset();
    }
    // Called with g_queuesLock free, as a task on this queue may call interfaceQueues, which takes
    // it. The local copy has kept the queue alive since the reset above.
    queues.apiCall->stop();
    apiCallPacer().setExecutor(nullptr);
    queues.apiCall.reset();

    {
        // Comes after the engine's end, whose last events still need the queue. From here on new
        // callers find none, while what is already queued goes on through the local copies.
        std::lock_guard<std::mutex> guard(g_queuesLock);
        g_notificationTaskExecutor.reset();
        g_applicationEvents.reset();
    }
    // Events the engine raised before it went (its final stop among them) still reach an application
    // that keeps pace; the log lines its stop wrote meanwhile do not hold the shutdown behind a slow hook.
    dropLogLinesWaitingForTheHook(*queues.notification);
    // The limit is a point on the getTickMs clock and not a duration, and it is set before the
    // wait for the queue to drain.
    queues.events->closeBy(Utils::getTickMs() + kStopEventsHeardWithinMs);
    // Handed over whole: the queue is either stopped there or kept in leftNotificationQueues.
    stopNotificationQueue(std::move(queues.notification));

    if (ILogger* const logger = g_logger.load())
    {
        // Disabled last, so that the messages of the steps above still get out.
        logger->disable();
    }
    return TAVRIC_RESULT_OK;
}

extern "C" int tavricEnableWatchdog(int enable)
{
    InterfaceQueues queues;
    if (const int gate = passInitializedGate("tavricEnableWatchdog", queues); gate != TAVRIC_RESULT_OK)
    {
        return gate;
    }
    if (const int ready = refuseWithoutEngine(); ready != TAVRIC_RESULT_OK)
    {
        return ready;
    }
    TAVRIC_LOGD(kInterfaceTag, "tavricEnableWatchdog(%d)", enable);
    // kFront puts the switch ahead of the tasks already waiting, so it does not have to sit out a
    // backlog. The OK below says that the gates were passed, not that the switch was made.
    queues.apiCall->submit(
        "tavricEnableWatchdog",
        [on = enable != 0] {
            if (IEngineOperations* engine = g_pEngine.load(); engine != nullptr)
            {
                engine->enableWatchdog(on);
            }
        },
        TaskExecutor::kFront);
    return TAVRIC_RESULT_OK;
}

extern "C" int tavricPlatformNotifyChanges(const char* changesJson)
{
    InterfaceQueues queues;
    if (const int gate = passInitializedGate("tavricPlatformNotifyChanges", queues); gate != TAVRIC_RESULT_OK)
    {
        return gate;
    }
    if (const int ready = refuseWithoutEngine(); ready != TAVRIC_RESULT_OK)
    {
        return ready;
    }
    // Copied, because the task may run after this call has returned and the caller has freed its
    // text; null becomes an empty text.
    std::string changes = changesJson != nullptr ? changesJson : "";
    TAVRIC_LOGD(kInterfaceTag, "tavricPlatformNotifyChanges()");
    queues.apiCall->submit("tavricPlatformNotifyChanges", [changes = std::move(changes)] {
        if (IEngineOperations* engine = g_pEngine.load(); engine != nullptr)
        {
            engine->platformNotifyChanges(changes.c_str());
        }
    });
    return TAVRIC_RESULT_OK;
}

extern "C" int tavricEnableNotifications(int enable)
{
    ensureLibraryLoaded();
    // Needs no gate, so an application can set it before tavricInitialize. The library is loaded
    // first because LibraryInit sets the flag to true and would otherwise undo the choice later.
    g_appAllowsNotifications = enable != 0;
    return TAVRIC_RESULT_OK;
}
