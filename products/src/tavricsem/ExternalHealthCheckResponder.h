#pragma once

// Answers an outside supervisor's health probes: every TCP connection accepted on the port
// counts as one check. Nothing is ever sent; a connection is closed at once or kept until the
// peer closes it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/runtime/TavricSemaphore.h"

class IExternalHealthCheckNotifications
{
public:
    virtual ~IExternalHealthCheckNotifications() = default;

    // Once per accepted connection, on the acceptor thread.
    virtual void onExternalHealthCheck() = 0;
};

class ExternalHealthCheckResponder
{
public:
    // Kept connections beyond this are closed at once (still counted), so no peer can use up
    // the process's descriptors.
    static constexpr size_t kDefaultMaxKeptConnections = 64;

    ExternalHealthCheckResponder(int port, bool immediateClose, IExternalHealthCheckNotifications* notifications,
                                 size_t maxKeptConnections = kDefaultMaxKeptConnections);
    virtual ~ExternalHealthCheckResponder();

    ExternalHealthCheckResponder(const ExternalHealthCheckResponder&) = delete;
    ExternalHealthCheckResponder& operator=(const ExternalHealthCheckResponder&) = delete;

    // Binding happens, and is retried, on the acceptor thread: a busy port is taken once free.
    bool start();
    void stop();

    size_t keptConnectionCount();

private:
    // What an attempt to listen or accept failed at; no call when it did not fail.
    struct Failure
    {
        const char* call = nullptr;
        int error = 0;
        bool operator!=(const Failure& other) const
        {
            if (call == nullptr || other.call == nullptr)
                return call != other.call;
            return std::strcmp(call, other.call) != 0 || error != other.error;
        }
    };
    static constexpr const char* kNoPort = "port";
    static constexpr const char* kAccept = "accept";

    void acceptorThread();
    void readerThread();
    Failure setUpListener();
    void tell(const Failure& failure);
    void cleanupAcceptorSocket();
    // Sleeps up to the given time; false when stop came first.
    bool waitWhileRunning(uint64_t ms);

    void addReaderSocket(int fd);
    void removeReaderSocket(int fd);
    void clearReaderSockets();

    int port;
    bool immediateClose;
    size_t maxKeptConnections;

    // Only the acceptor creates and closes the listening socket; stop only shuts it down, under
    // this lock, so it never touches a descriptor number the process has reused.
    std::mutex listenLock;
    int listenSocket = -1;

    std::atomic<bool> running{false};
    IExternalHealthCheckNotifications* notifications;

    std::thread acceptor;
    TavricSemaphore acceptorStarted;
    TavricSemaphore acceptorEnded;
    std::thread reader;
    TavricSemaphore readerStarted;
    TavricSemaphore readerEnded;

    std::mutex readerSocketsLock;
    std::vector<int> readerSockets;

    // Wakes the retry and idle waits at stop, and the reader when a connection is kept.
    std::mutex wakeLock;
    std::condition_variable wakeCond;
    bool connectionKept = false;
};
