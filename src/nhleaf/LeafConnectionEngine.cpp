/*
 * Runs the reader thread that keeps a link to one relay of a cluster. readerThread() repeats
 * runCycle(), and each cycle drops the last connection, picks the relay, waits for the network and
 * any pause, then hands over to runAttempt(). Changes to the current tracker and the connected
 * state go through _queue while the reader waits, and _socketLock guards the descriptor and live
 * connection that stopReader() interrupts from another thread. A failback probe leaves its find in
 * _failbackTargetIndex, which the next cycle consumes before normal rotation.
 */
#include <algorithm>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "nhleaf/LeafReaderState.h"
#include "shared/base/Logger.h"
#include "shared/base/Platform.h"
#include "shared/crypto/Crypto.h"
#include "shared/crypto/CryptoThreadEnd.h"
#include "shared/runtime/TimerManager.h"

namespace
{
    constexpr const char* TAG = "Leaf";

    constexpr int64_t kEngineWaitStepMs = 100;
    constexpr int64_t kMinPauseMs = 400;
    constexpr int64_t kMaxPauseMs = 30000;
    constexpr int64_t kRandomStepMs = 1500;
    constexpr int64_t kSecurityPauseMs = 15000;
    constexpr int64_t kSecurityPauseSpreadMs = 30000;
    constexpr int64_t kFailbackMinInitialMs = 5000;
    constexpr uint64_t kFailbackIntervalCapMs = 3600000;

    // Reason codes of the events.
    constexpr int kEngineReasonNetworkUnavailable = 1;
    constexpr int kReasonPausing = 2;
    constexpr int kEngineReasonStopping = 3;

    void sleepMs(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
}

// ---- Thread ---------------------------------------------------------------------------------------

void Leaf::startReader()
{
    _readerStarted.reset();
    _readerStopped.reset();
    _readerRunning = true;
    _readerThread = std::thread(&Leaf::readerThread, this);
}

// The flag falls first, so a reader woken by the shutdown sees it and leaves its loop instead of
// starting another attempt. The reader closes the descriptor itself on its way out. On a second
// call, or without a started thread, the wait and join are skipped.
void Leaf::stopReader()
{
    _readerRunning = false;
    shutdownSocket();
    resetStreams();
    if (_readerThread.joinable())
    {
        _readerStopped.wait();
        _readerThread.join();
    }
}

bool Leaf::keepReading() const { return _readerRunning.load() && isNetworkAvailable(); }

void Leaf::readerThread()
{
    const CryptoThreadEnd cryptoThreadEnd;
    PlatformSetThreadName("leafReader");
    ReaderState state;
    _pauseMs = 0;
    state.frameBuffer = std::make_unique<uint8_t[]>(kFrameBufferSize);
    _readerStarted.notify();
    _securityError = false;

    state.rolloverMs =
        _cluster.rolloverSecs > 0 ? static_cast<int64_t>(_cluster.rolloverSecs) * 1000 : kDefaultRolloverMs;
    // With rolloverSecs 10 the first probe comes after 5000 ms and the interval may grow to 600000
    // ms; with 4, half would be 2000 ms, so the 5000 ms floor applies.
    state.failbackInitialMs = std::max(kFailbackMinInitialMs, state.rolloverMs / 2);
    state.failbackMaxMs = state.rolloverMs * 60;
    // A restarted link goes on with the relay it used last.
    for (size_t i = 0; i < _trackers.size(); ++i)
    {
        state.currentIndex = _trackers[i].get() == currentTracker() ? i : state.currentIndex;
    }
    currentTracker()->rolloverDeadlineMs = TimerManager::getNowMs() + state.rolloverMs;

    while (_readerRunning.load())
    {
        runCycle(state);
    }

    // The probe thread is joined first because it uses the trackers and this object.
    // _readerStopped comes last, as stopReader() waits for it before joining.
    abandonFailbackCycle();
    disconnectUdpStreamer();
    _writer.stop();
    closeSocket();
    _readerStopped.notify();
}

void Leaf::runCycle(ReaderState& state)
{
    closeSocket();
    state.tlsContext.reset();
    std::memset(&_relayAddress, 0, sizeof(_relayAddress));
    disconnectUdpStreamer();
    const int64_t nowMs = TimerManager::getNowMs();

    // Both calls share one nowMs. A failback switch sets the deadline to nowMs plus the rollover
    // time, so rotate() finds it in the future and leaves the chosen relay alone.
    switchForFailback(state, nowMs);
    rotate(state, nowMs);

    if (_securityError)
    {
        // Gives 15000 to 44999 ms, drawn anew in each cycle while _securityError stands. A
        // rotation just above clears the error, so the next relay is tried without this pause.
        _pauseMs = kSecurityPauseMs + static_cast<int64_t>(Crypto::random32() % kSecurityPauseSpreadMs);
        TAVRIC_LOGE(TAG, "{%p} security error detected - pausing for %ld milliseconds ", this,
                    static_cast<long>(_pauseMs.load()));
    }
    // A false from either wait means it has already reported the disconnect, so nothing is sent
    // here.
    if (!waitForNetwork() || !pauseBeforeAttempt())
    {
        return;
    }
    if (!keepReading())
    {
        notifyDisconnected(_readerRunning.load() ? kEngineReasonNetworkUnavailable : kEngineReasonStopping);
        return;
    }
    runAttempt(state);
}

// ---- Choice of relay --------------------------------------------------------------------------------

void Leaf::switchForFailback(ReaderState& state, int64_t nowMs)
{
    if (_failbackTargetIndex < 0 || _failbackTargetIndex >= static_cast<int64_t>(_trackers.size()))
    {
        return;
    }
    const size_t index = static_cast<size_t>(_failbackTargetIndex);
    _failbackTargetIndex = -1;
    _queue.submitAndWait("readerThread", [this, index] { setCurrentTracker(index); });
    currentTracker()->rolloverDeadlineMs = nowMs + state.rolloverMs;
    state.currentIndex = index;
    scheduleFailbackProbe(state);
    TAVRIC_LOGI(TAG, "{%p} failback switching to cluster NH index %zd", this, static_cast<ssize_t>(index));
}

void Leaf::rotate(ReaderState& state, int64_t nowMs)
{
    NhTracker* tracker = currentTracker();
    if (_trackers.size() < 2 || tracker->isSecondaryActive() || tracker->rolloverDeadlineMs > nowMs)
    {
        return;
    }
    // Strategies up to csFailback step through the list and wrap, so with three relays index 2 is
    // followed by 0. For the others the index stays, and only the deadline, error and pause are
    // renewed.
    if (_cluster.connectionStrategy <= ConfigurationObjects::NexhubCluster::csFailback)
    {
        state.currentIndex = (state.currentIndex + 1) % _trackers.size();
    }
    const size_t index = state.currentIndex;
    _queue.submitAndWait("readerThread", [this, index] { setCurrentTracker(index); });
    currentTracker()->rolloverDeadlineMs = nowMs + state.rolloverMs;
    _securityError = false;
    _pauseMs = 0;
}

// ---- Waits --------------------------------------------------------------------------------------------

bool Leaf::waitForNetwork()
{
    // A stop also gives true here; pauseBeforeAttempt() or runCycle() then sees it and reports it.
    if (!_readerRunning.load() || isNetworkAvailable())
    {
        return true;
    }
    TAVRIC_LOGD(TAG, "{%p} no network is available - waiting", this);
    notifyPausing(kEngineReasonNetworkUnavailable, 0);
    while (_readerRunning.load() && !isNetworkAvailable())
    {
        sleepMs(kEngineWaitStepMs);
    }
    if (!_readerRunning.load())
    {
        notifyDisconnected(kEngineReasonStopping);
        return false;
    }
    return true;
}

bool Leaf::pauseBeforeAttempt()
{
    const int64_t pauseMs = _pauseMs.load();
    if (pauseMs <= 0)
    {
        return true;
    }
    // Forget a restoration signalled before this pause, which would otherwise end it at once.
    _networkRestored = false;
    TAVRIC_LOGD(TAG, "{%p} pause for %ld before next connection attempt", this, static_cast<long>(pauseMs));
    notifyPausing(kReasonPausing, pauseMs);
    int64_t remaining = pauseMs;
    // Time is counted in 100 ms steps, not read from the clock: 450 ms takes five steps and ends
    // at -50. A restoration after three steps of a 1000 ms pause leaves 700, which is logged as
    // saved.
    while (isNetworkAvailable() && !_networkRestored.load() && _readerRunning.load() && remaining >= 1)
    {
        sleepMs(kEngineWaitStepMs);
        remaining -= kEngineWaitStepMs;
    }
    if (!keepReading())
    {
        notifyDisconnected(_readerRunning.load() ? kEngineReasonNetworkUnavailable : kEngineReasonStopping);
        return false;
    }
    if (remaining > 0)
    {
        TAVRIC_LOGI(TAG,
                    "{%p} reconnect pause was short-circuited likely because network was restablished, saved %ld "
                    "milliseconds",
                    this, static_cast<long>(remaining));
    }
    return true;
}

void Leaf::applyRandomStep()
{
    // Adds 0 to 1499 ms to the last pause and keeps the sum within 400 to 30000: from 0 a draw of
    // 250 gives 400, and from 29500 a draw of 900 gives 30000.
    int64_t pauseMs = _pauseMs.load() + static_cast<int64_t>(Crypto::random32() % kRandomStepMs);
    pauseMs = std::clamp(pauseMs, kMinPauseMs, kMaxPauseMs);
    _pauseMs = pauseMs;
}

// ---- Failback probes ------------------------------------------------------------------------------

void Leaf::scheduleFailbackProbe(const ReaderState& state)
{
    _failbackIntervalMs = static_cast<uint64_t>(state.failbackInitialMs);
    // -1 turns probing off: at index 0 no relay ranks higher.
    _nextFailbackProbeMs = state.currentIndex > 0 ? TimerManager::getNowMs() + state.failbackInitialMs : -1;
}

// Probes run on a helper thread, so the live connection is read meanwhile: a cycle can outlast the
// transaction timeout, which would otherwise drop a healthy connection.
bool Leaf::probeForFailback(ReaderState& state, const char* path)
{
    // A joinable thread marks a cycle not yet collected, so a second one is not started. True is
    // returned only with _failbackTargetIndex set, for the next runCycle() to switch to.
    if (_failbackThread.joinable())
    {
        const std::optional<int64_t> result = collectFailbackCycle();
        return result.has_value() && concludeFailbackCycle(state, *result);
    }
    if (_nextFailbackProbeMs < 0 || TimerManager::getNowMs() < _nextFailbackProbeMs)
    {
        return false;
    }
    TAVRIC_LOGD(TAG,
                "{%p} failback probe due (%s): cluster index %zd — scanning higher-priority cluster indices [0 .. %zd)",
                this, path, static_cast<ssize_t>(state.currentIndex), static_cast<ssize_t>(state.currentIndex));
    startFailbackCycle(state.currentIndex);
    return false;
}

bool Leaf::concludeFailbackCycle(const ReaderState& state, int64_t target)
{
    if (target >= 0)
    {
        TAVRIC_LOGI(TAG, "{%p} failback probe reached higher-priority NH index %zd — reconnecting", this,
                    static_cast<ssize_t>(target));
        _failbackTargetIndex = target;
        return true;
    }
    // Doubles after each fruitless cycle up to the smaller cap. With a 10 s rollover that is 5000,
    // 10000, 20000 and so on to 320000, then 600000, since 640000 exceeds the maximum.
    _failbackIntervalMs =
        std::min({2 * _failbackIntervalMs, static_cast<uint64_t>(state.failbackMaxMs), kFailbackIntervalCapMs});
    _nextFailbackProbeMs = TimerManager::getNowMs() + static_cast<int64_t>(_failbackIntervalMs);
    TAVRIC_LOGD(TAG, "{%p} failback probe cycle found no reachable higher-priority NH — next probe in %llu ms", this,
                static_cast<unsigned long long>(_failbackIntervalMs));
    return false;
}

// ---- Connection up and down, on "leafQ" ---------------------------------------------------------

void Leaf::connectionUp(RelayConnection* connection)
{
    // The reader waits here until the link state is complete. The writer has to be running and old
    // tracking cancelled before sendHello(), or the hello would have no connection to go to and
    // anything tracked for it would be cancelled.
    _queue.submitAndWait("readerThread", [this, connection] {
        TAVRIC_DCHECK_ON_QUEUE(_queue);
        _writer.start(connection);
        clearStreamRegistrations();
        _transactions.cancelAllTracking();
        _connected = true;
        _ready = true;
        _connectedSinceMs = static_cast<uint64_t>(TimerManager::getNowMs());
        sendHello();
        signalRegistrationMonitor();
    });
}

void Leaf::connectionDown()
{
    _queue.submitAndWait("readerThread", [this] {
        TAVRIC_DCHECK_ON_QUEUE(_queue);
        _transactions.cancelAllTracking();
        _connected = false;
        _ready = false;
        notifyStreamsOfLostLink();
        notifyDisconnected(isNetworkAvailable() ? kEngineReasonStopping : kEngineReasonNetworkUnavailable);
        clearStreamRegistrations();
    });
}

// ---- Socket -----------------------------------------------------------------------------------------

void Leaf::publishSocket(int fd)
{
    std::lock_guard<std::mutex> guard(_socketLock);
    _socketFd = fd;
}

void Leaf::closeSocket()
{
    std::lock_guard<std::mutex> guard(_socketLock);
    if (_socketFd >= 0)
    {
        close(_socketFd);
        _socketFd = -1;
    }
}

void Leaf::shutdownSocket()
{
    // Under the lock the reader closes with, so the number never names a descriptor reused meanwhile.
    std::lock_guard<std::mutex> guard(_socketLock);
    // A live connection is dropped through its own object; without one, only the bare socket can
    // be interrupted. shutdown() wakes a thread blocked on it but leaves the descriptor open for
    // closeSocket().
    if (_liveConnection != nullptr)
    {
        _liveConnection->drop();
    }
    else if (_socketFd >= 0)
    {
        shutdown(_socketFd, SHUT_RDWR);
    }
}

void Leaf::publishLiveConnection(RelayConnection* connection)
{
    // The pointer is borrowed: null must be published before the connection is destroyed, because
    // shutdownSocket() may call it at any moment under this lock.
    std::lock_guard<std::mutex> guard(_socketLock);
    _liveConnection = connection;
}

// ---- Events -----------------------------------------------------------------------------------------

nlohmann::json Leaf::makeDetail() const
{
    nlohmann::json inner = nlohmann::json::object();
    const NhTracker* tracker = currentTracker();
    const NhTracker::_HostInfo_t host = tracker != nullptr ? tracker->current() : NhTracker::_HostInfo_t();
    inner["internalId"] = _leafId;
    inner["host"] = host.host;
    inner["port"] = host.port;
    inner["protocol"] = NhTracker::protocolName(host.protocol);
    inner["path"] = host.path;
    return nlohmann::json{{"nexhubConnectionDetail", std::move(inner)}};
}

void Leaf::notifyConnecting()
{
    const nlohmann::json detail = makeDetail();
    // The callback gets the address of a local, so a receiver that keeps the detail must copy it.
    // The same holds for the other three events.
    _notifications->onLeafConnecting(this, _user, &detail);
}

void Leaf::notifyPausing(int reason, int64_t msToNextAttempt)
{
    nlohmann::json detail = makeDetail();
    detail["nexhubConnectionDetail"]["reason"] = reason;
    detail["nexhubConnectionDetail"]["msToNextConnectionAttempt"] = msToNextAttempt;
    _notifications->onLeafPausingConnectionAttempt(this, _user, &detail);
}

void Leaf::notifyConnected(uint64_t connectMs)
{
    nlohmann::json detail = makeDetail();
    detail["nexhubConnectionDetail"]["connectMs"] = connectMs;
    _notifications->onLeafConnected(this, _user, &detail);
}

void Leaf::notifyDisconnected(int reason)
{
    nlohmann::json detail = makeDetail();
    detail["nexhubConnectionDetail"]["reason"] = reason;
    _notifications->onLeafDisconnected(this, _user, &detail);
}
