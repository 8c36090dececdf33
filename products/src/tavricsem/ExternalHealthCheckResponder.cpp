/*
 * Runs a TCP listener on one thread and watches the kept connections on another. The acceptor
 * thread builds the listening socket, reports each accepted connection to the notification object,
 * then closes it or adds it to the shared list of kept descriptors. The reader thread polls a copy
 * of that list, discards what peers send and closes connections that end or fail. The running flag
 * drives both loops: start sets it before creating the threads, and stop clears it, wakes the
 * waits, joins both threads and only then closes the connections still kept.
 */
#include "tavricsem/ExternalHealthCheckResponder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shared/base/Logger.h"
#include "shared/base/Platform.h"
#include "shared/util/UtilsNetwork.h"

namespace
{
    constexpr const char* kTag = "ExternalHealthCheckResponder";
    constexpr uint64_t kRetryStepMs = 100;
    constexpr uint64_t kMaxRetryDelayMs = 1000;
    // Bounds both the idle wait and the poll. Nothing interrupts the poll, so with connections
    // kept, stop can take about this long, and a newly kept connection can wait this long before
    // it is watched.
    constexpr int kReaderWaitMs = 1000;

    void closeConnection(int fd)
    {
        // Shutdown ends the connection even if another descriptor, such as one copied by a fork,
        // still refers to it; close alone would only drop this one.
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
} // namespace

ExternalHealthCheckResponder::ExternalHealthCheckResponder(int portIn, bool immediateCloseIn,
                                                           IExternalHealthCheckNotifications* notificationsIn,
                                                           size_t maxKeptConnectionsIn)
    : port(portIn),
      immediateClose(immediateCloseIn),
      maxKeptConnections(maxKeptConnectionsIn),
      notifications(notificationsIn)
{}

ExternalHealthCheckResponder::~ExternalHealthCheckResponder() { stop(); }

bool ExternalHealthCheckResponder::start()
{
    if (running)
        return true;
    TAVRIC_LOGD(kTag, "{%p} starting on port %d", static_cast<void*>(this), port);
    // Set before the threads exist, because both loops test it on entry and would otherwise end at
    // once.
    running = true;
    acceptor = std::thread(&ExternalHealthCheckResponder::acceptorThread, this);
    acceptorStarted.wait();
    reader = std::thread(&ExternalHealthCheckResponder::readerThread, this);
    readerStarted.wait();
    TAVRIC_LOGD(kTag, "{%p} started", static_cast<void*>(this));
    return true;
}

// Must not be called from onExternalHealthCheck: that runs on the acceptor thread, which this
// waits for.
void ExternalHealthCheckResponder::stop()
{
    if (!running)
        return;
    TAVRIC_LOGD(kTag, "{%p} stopping", static_cast<void*>(this));
    running = false;
    {
        // shutdown wakes a blocked accept where close would not; the acceptor closes it.
        std::lock_guard<std::mutex> guard(listenLock);
        if (listenSocket >= 0)
            shutdown(listenSocket, SHUT_RDWR);
    }
    {
        // The empty locked section prevents a lost wakeup. A waiter that saw running still true is
        // already blocked once this lock is obtained, so the notify below reaches it.
        std::lock_guard<std::mutex> guard(wakeLock);
    }
    wakeCond.notify_all();
    acceptorEnded.wait();
    acceptor.join();
    readerEnded.wait();
    reader.join();
    // With both threads joined, nothing can add to the list or poll these descriptors any more.
    clearReaderSockets();
    TAVRIC_LOGD(kTag, "{%p} stopped", static_cast<void*>(this));
}

size_t ExternalHealthCheckResponder::keptConnectionCount()
{
    std::lock_guard<std::mutex> guard(readerSocketsLock);
    return readerSockets.size();
}

bool ExternalHealthCheckResponder::waitWhileRunning(uint64_t ms)
{
    std::unique_lock<std::mutex> lock(wakeLock);
    wakeCond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running; });
    return running;
}

void ExternalHealthCheckResponder::cleanupAcceptorSocket()
{
    std::lock_guard<std::mutex> guard(listenLock);
    if (listenSocket >= 0)
    {
        shutdown(listenSocket, SHUT_RDWR);
        close(listenSocket);
        listenSocket = -1;
    }
}

// Replaces any earlier listener with a new one. The socket is published in listenSocket only after
// every step succeeded; on failure the result names the call that failed and its errno.
ExternalHealthCheckResponder::Failure ExternalHealthCheckResponder::setUpListener()
{
    cleanupAcceptorSocket();
    std::lock_guard<std::mutex> guard(listenLock);
    // Checked under the lock: a stop that comes later finds the new socket and shuts it down.
    if (!running)
        return {"stop", 0};

    const std::optional<uint16_t> listenPort = Utils::networkPort(port, true);
    if (!listenPort)
        return {kNoPort, EINVAL};
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {"socket", errno};
    Failure failure;
    const int one = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Stored without htons, so the value must already be in network byte order.
    address.sin_port = *listenPort;
    // Lets bind succeed while connections from an earlier listener still linger in TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
        failure = {"setsockopt", errno};
    else if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        failure = {"bind", errno};
    else if (listen(fd, 5) != 0)
        failure = {"listen", errno};
    if (failure.call != nullptr)
    {
        // errno was copied into failure beforehand, since close may overwrite it.
        close(fd);
        return failure;
    }
    listenSocket = fd;
    return {};
}

void ExternalHealthCheckResponder::tell(const Failure& failure)
{
    if (failure.call == kNoPort)
        TAVRIC_LOGE(kTag, "{%p} port %d is not a port (0..65535)", static_cast<void*>(this), port);
    else
        TAVRIC_LOGE(kTag, "{%p} %s() on port %d failed: %s", static_cast<void*>(this), failure.call, port,
                    std::strerror(failure.error));
}

void ExternalHealthCheckResponder::acceptorThread()
{
    PlatformSetThreadName("extHcAcceptor");
    acceptorStarted.notify();

    uint64_t checks = 0;
    uint64_t delayMs = 0;
    // The failure of the last attempt, told once: a port that stays taken gives one line, and
    // another line when the reason changes or the listener is up again.
    Failure lastFailure;
    const auto failed = [&](const Failure& failure) {
        if (failure != lastFailure)
            tell(failure);
        lastFailure = failure;
        // The pause grows by 100 ms per failure in a row: 100, 200, 300, up to 1000 from the tenth
        // on. Only an accepted connection resets it, not a listener that merely came up.
        delayMs = std::min(delayMs + kRetryStepMs, kMaxRetryDelayMs);
    };
    while (running)
    {
        if (delayMs > 0 && !waitWhileRunning(delayMs))
            break;
        const Failure setUp = setUpListener();
        // Covers a stop during setup, so the "stop" result is never logged or retried.
        if (!running)
            break;
        if (setUp.call != nullptr)
        {
            failed(setUp);
            continue;
        }
        if (lastFailure.call != nullptr && lastFailure.call != kAccept)
            TAVRIC_LOGI(kTag, "{%p} listening on port %d", static_cast<void*>(this), port);

        // Only this thread replaces the listening socket, so reading it here needs no lock.
        const int listening = listenSocket;
        while (running)
        {
            const int fd = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
            {
                if (errno == EINTR)
                    continue;
                // A failed accept (EMFILE, for one) re-creates the listener after the same
                // growing pause, so it is never re-created in a tight loop.
                if (running)
                    failed({kAccept, errno});
                break;
            }
            lastFailure = {};
            delayMs = 0;

            // Called before the connection is kept or closed, so one turned away by the limit
            // still counts. A slow handler delays the next accept.
            if (notifications != nullptr)
                notifications->onExternalHealthCheck();
            ++checks;
            if (checks % 10 == 0)
            {
                TAVRIC_LOGD(kTag, "{%p} %llu health checks on port %d so far", static_cast<void*>(this),
                            static_cast<unsigned long long>(checks), port);
            }

            if (immediateClose)
                closeConnection(fd);
            else
                addReaderSocket(fd);
        }
    }

    cleanupAcceptorSocket();
    acceptorEnded.notify();
}

void ExternalHealthCheckResponder::readerThread()
{
    PlatformSetThreadName("extHcReader");
    readerStarted.notify();

    std::vector<int> sockets;
    std::vector<pollfd> polled;
    std::vector<int> toClose;
    while (running)
    {
        {
            std::lock_guard<std::mutex> guard(readerSocketsLock);
            // Polling a copy leaves the lock free for the acceptor. The copied descriptors stay
            // valid because, while the threads run, only this one closes kept connections.
            sockets = readerSockets;
        }
        if (sockets.empty())
        {
            std::unique_lock<std::mutex> lock(wakeLock);
            // The flag catches a connection added after the copy was taken: the wait then returns
            // at once instead of sleeping the full second.
            wakeCond.wait_for(lock, std::chrono::milliseconds(kReaderWaitMs),
                              [this] { return !running || connectionKept; });
            connectionKept = false;
            continue;
        }

        // poll, not select: the engine's sockets push descriptors past 1024.
        polled.clear();
        for (int fd : sockets)
            polled.push_back({fd, POLLIN | POLLPRI, 0});
        if (poll(polled.data(), polled.size(), kReaderWaitMs) <= 0)
            continue;

        toClose.clear();
        for (const pollfd& entry : polled)
        {
            if ((entry.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0)
            {
                toClose.push_back(entry.fd);
            }
            else if ((entry.revents & (POLLIN | POLLHUP)) != 0)
            {
                char discard[256];
                // Zero means the peer closed; an error closes the connection too. Input beyond 256
                // bytes stays readable, so the next poll returns immediately and the rest is
                // drained in turn.
                if (recv(entry.fd, discard, sizeof(discard), MSG_DONTWAIT) <= 0)
                    toClose.push_back(entry.fd);
            }
        }
        for (int fd : toClose)
            removeReaderSocket(fd);
    }

    readerEnded.notify();
}

void ExternalHealthCheckResponder::addReaderSocket(int fd)
{
    {
        std::lock_guard<std::mutex> guard(readerSocketsLock);
        if (std::find(readerSockets.begin(), readerSockets.end(), fd) != readerSockets.end())
            return;
        if (readerSockets.size() < maxKeptConnections)
        {
            readerSockets.push_back(fd);
            // Marks the descriptor as owned by the list; one still non-negative below was over the
            // limit and is closed here.
            fd = -1;
        }
    }
    if (fd >= 0)
    {
        closeConnection(fd);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(wakeLock);
        connectionKept = true;
    }
    wakeCond.notify_all();
}

void ExternalHealthCheckResponder::removeReaderSocket(int fd)
{
    std::lock_guard<std::mutex> guard(readerSocketsLock);
    auto it = std::find(readerSockets.begin(), readerSockets.end(), fd);
    if (it != readerSockets.end())
    {
        // Closed and erased under one lock, and only if listed, so a descriptor is not closed
        // twice.
        closeConnection(fd);
        readerSockets.erase(it);
    }
}

void ExternalHealthCheckResponder::clearReaderSockets()
{
    std::vector<int> copy;
    {
        std::lock_guard<std::mutex> guard(readerSocketsLock);
        // Copied because removeReaderSocket takes the same non-recursive lock and erases from the
        // list.
        copy = readerSockets;
    }
    for (int fd : copy)
        removeReaderSocket(fd);
}
