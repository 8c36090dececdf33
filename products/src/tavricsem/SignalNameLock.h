#pragma once

// Claims a configuration-check semaphore's name for one service: a file beside the semaphore
// in /dev/shm, locked with flock for as long as the service listens. A second service on the
// same name finds it locked and is told which process holds it. The kernel drops the lock when
// its process ends, however it ends, so what a killed service left behind is taken over.

#include <string>

class SignalNameLock
{
public:
    static constexpr const char* kDirectory = "/dev/shm";

    enum class Outcome
    {
        held,
        busy,  // a live process holds it: holderPid, holderName
        failed // error() says why
    };

    SignalNameLock() = default;
    ~SignalNameLock();
    SignalNameLock(const SignalNameLock&) = delete;
    SignalNameLock& operator=(const SignalNameLock&) = delete;

    Outcome acquire(const std::string& signalName);
    // Removes the file, then lets the lock go.
    void release();

    bool isHeld() const { return fd >= 0; }
    const std::string& path() const { return lockPath; }
    const std::string& error() const { return lastError; }
    // The process id the holder wrote (0 when it wrote none yet) and its program's name (empty
    // when unknown).
    long holderPid() const { return holder; }
    const std::string& holderName() const { return holderProgram; }

    static std::string pathFor(const std::string& signalName);

private:
    void readHolder(int lockedFd);

    int fd = -1;
    std::string lockPath;
    std::string lastError;
    long holder = 0;
    std::string holderProgram;
};
