/*
 * Turns the kernel's cumulative CPU tick counters into a published load percentage, and posts on a
 * named semaphore into callbacks. A load figure needs two readings: each new one is compared with
 * the stored sample under _sampleLock, then replaces it, and only a usable result reaches the
 * atomic currentLoad. Publishing and getCpuLoad share that stored sample, so each measures the
 * time since whichever ran last. Both background threads loop on an atomic flag that is set before
 * the thread is created and cleared before it is joined.
 */
#include "shared/util/Sys.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "shared/base/Logger.h"
#include "shared/base/Platform.h"

namespace Sys
{

    namespace
    {

        constexpr const char* TAG = "Sys";
        constexpr int kFirstSampleGapMs = 100;
        // How long a signal listener waits before it looks whether it should stop.
        constexpr long kWaitSliceMs = 100;
        constexpr int kEarlyPasses = 10;
        constexpr int kEarlyIntervalMs = 500;
        constexpr int kLaterIntervalMs = 5000;

        // Two decimals, rounding half up without letting 0.5 from binary noise round twice.
        double roundedPercent(double percent)
        {
            // Callers reject NaN and negative values first, because converting those to uint64_t
            // is undefined. For example, 33.337 becomes 3333.7, then about 3334.2, is cut to 3334
            // and comes back as 33.34.
            const double capped = std::min(percent, 100.0);
            return static_cast<double>(static_cast<uint64_t>(capped * 100 + 0.49999999999999994)) / 100;
        }

    }

    int CpuLoad::readHostTicks(uint64_t* idleTicks, uint64_t* totalTicks)
    {
        // The "e" mode sets close-on-exec, so a child program does not inherit the descriptor.
        FILE* stat = fopen("/proc/stat", "re");
        if (stat == nullptr)
            return errno;
        char line[512] = {};
        const bool read = fgets(line, sizeof(line), stat) != nullptr;
        fclose(stat);
        // Neither a short read nor a parse failure sets errno reliably, so both are reported as
        // EIO.
        if (!read || !parseProcStat(line, idleTicks, totalTicks))
            return EIO;
        return 0;
    }

    bool CpuLoad::parseProcStat(const char* text, uint64_t* idleTicks, uint64_t* totalTicks)
    {
        // The space after "cpu" matters: it rejects the per-core lines such as "cpu0".
        if (text == nullptr || std::strncmp(text, "cpu ", 4) != 0)
            return false;
        uint64_t field[8] = {};
        const int count = sscanf(
            text + 4, "%" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64,
            &field[0], &field[1], &field[2], &field[3], &field[4], &field[5], &field[6], &field[7]);
        // The first four fields reach as far as idle, the least a load needs. Later fields that
        // are absent stay 0 and add nothing. "cpu 10 0 10 70 10" gives idle 80 and total 100.
        if (count < 4)
            return false;
        uint64_t total = 0;
        for (uint64_t value : field)
            total += value;
        *idleTicks = field[3] + field[4];
        *totalTicks = total;
        return true;
    }

    int CpuLoad::updateSystemCpuUsage()
    {
        uint64_t idle = 0;
        uint64_t total = 0;
        const int status = readHostTicks(&idle, &total);
        if (status == 0)
            updateWithTicks(idle, total);
        return status;
    }

    void CpuLoad::updateWithTicks(uint64_t idleTicks, uint64_t totalTicks)
    {
        {
            // No time has passed: keep the stored sample.
            std::lock_guard<std::mutex> lock(_sampleLock);
            if (_haveSample && totalTicks == _previousTotalTicks)
                return;
        }
        // The lock is released by now because advance takes the same non-recursive mutex. Going
        // from idle 100, total 1000 to idle 175, total 1100 gives 0.25, published as 25.
        const double load = advance(idleTicks, totalTicks);
        // Written as a negated comparison so that NaN is dropped together with the -1 of advance.
        // The last published value then stays.
        if (!(load >= 0) || std::isinf(load * 100))
            return;
        currentLoad.store(roundedPercent(load * 100));
    }

    double CpuLoad::advance(uint64_t idleTicks, uint64_t totalTicks)
    {
        std::lock_guard<std::mutex> lock(_sampleLock);
        const bool hadSample = _haveSample;
        // Signed: iowait, and with it idle, can step backwards.
        const int64_t idleDelta = static_cast<int64_t>(idleTicks - _previousIdleTicks);
        const int64_t totalDelta = static_cast<int64_t>(totalTicks - _previousTotalTicks);
        _previousIdleTicks = idleTicks;
        _previousTotalTicks = totalTicks;
        _haveSample = true;
        // Without the hadSample test the first call would compare with zero and report the average
        // since boot.
        if (!hadSample || totalDelta <= 0 || idleDelta < 0)
            return -1;
        return calculateCpuLoad(static_cast<uint64_t>(idleDelta), static_cast<uint64_t>(totalDelta));
    }

    // Moves the stored sample, so the next published figure covers only the time after this call.
    // A failed read also gives -1 and leaves the sample alone.
    double CpuLoad::getCpuLoad()
    {
        uint64_t idle = 0;
        uint64_t total = 0;
        if (readHostTicks(&idle, &total) != 0)
            return -1;
        return advance(idle, total);
    }

    double CpuLoad::calculateCpuLoad(uint64_t idleTicks, uint64_t totalTicks)
    {
        if (totalTicks == 0)
            return -1;
        // More idle than total ticks gives a negative result, which updateWithTicks discards.
        return 1.0 - static_cast<double>(idleTicks) / static_cast<double>(totalTicks);
    }

    void CpuLoad::publishCpuPercentageUse(double percent)
    {
        if (std::isnan(percent) || std::isinf(percent) || percent < 0)
            return;
        currentLoad.store(roundedPercent(percent));
    }

    void CpuLoad::resetCpuUsagePublishedValues() { currentLoad.store(0); }

    ProcessMonitor::~ProcessMonitor() { stop(); }

    // Call only when stopped: assigning to a std::thread that is still joinable terminates the
    // process.
    void ProcessMonitor::start()
    {
        _wake.reset();
        _running.store(true);
        _thread = std::thread(&ProcessMonitor::theThread, this);
    }

    void ProcessMonitor::stop()
    {
        // The exchange lets one caller through per start, so a repeated stop or the destructor
        // after it does nothing.
        if (!_running.exchange(false))
            return;
        _wake.notify();
        if (_thread.joinable())
            _thread.join();
    }

    void ProcessMonitor::theThread()
    {
        PlatformSetThreadName("processMonitor");
        // On a new CpuLoad this only stores the base; the sample after the short gap gives the
        // first real figure, so readers need not wait a full interval.
        _cpuLoad.updateSystemCpuUsage();
        _wake.waitForMs(kFirstSampleGapMs);
        _cpuLoad.updateSystemCpuUsage();
        for (int pass = 0; _running.load(); ++pass)
        {
            // The first pass follows the previous sample at once. If the counters have not moved,
            // updateWithTicks ignores it.
            _cpuLoad.updateSystemCpuUsage();
            _wake.waitForMs(pass < kEarlyPasses ? kEarlyIntervalMs : kLaterIntervalMs);
        }
    }

    SignalListener::~SignalListener() { stop(); }

    bool SignalListener::start(const char* name, Callback callback, const void* context)
    {
        // Makes a second start a restart: the old thread is joined and the old name unlinked
        // before the fields it reads are overwritten.
        stop();
        _name = name != nullptr ? name : "";
        _callback = std::move(callback);
        _context = context;
        // The initial count of 0 applies only when the semaphore is created; an existing one keeps
        // its count, so posts already pending are delivered.
        sem_t* semaphore = sem_open(_name.c_str(), O_CREAT, 0660, 0);
        if (semaphore == SEM_FAILED)
        {
            const int error = errno;
            TAVRIC_LOGE(TAG, "sem_open failed with errno=%d", error);
            return false;
        }
        _semaphore = semaphore;
        _running.store(true);
        _thread = std::thread(&SignalListener::theThread, this);
        return true;
    }

    void SignalListener::stop()
    {
        // No post to wake the thread: another process listening on the same name could take it,
        // leaving this one waiting for ever. The thread sees the flag within one wait slice.
        if (_running.exchange(false))
        {
            // The join comes before sem_close, since the thread may still be waiting on the
            // semaphore.
            if (_thread.joinable())
                _thread.join();
        }
        if (_semaphore != nullptr)
        {
            sem_close(_semaphore);
            sem_unlink(_name.c_str());
            _semaphore = nullptr;
        }
    }

    void SignalListener::theThread()
    {
        PlatformSetThreadName(("sigListener:" + _name).c_str());
        while (_running.load())
        {
            timespec until{};
            // sem_clockwait takes an absolute deadline, and the monotonic clock keeps it
            // unaffected by changes to the wall clock.
            clock_gettime(CLOCK_MONOTONIC, &until);
            until.tv_nsec += kWaitSliceMs * 1000000L;
            // tv_nsec must stay below one second. From 950000000 the sum is 1050000000, which
            // becomes one more second and 50000000.
            if (until.tv_nsec >= 1000000000L)
            {
                until.tv_sec += 1;
                until.tv_nsec -= 1000000000L;
            }
            // A signal handler installed without SA_RESTART interrupts the wait; that is no reason to stop listening.
            if (sem_clockwait(_semaphore, CLOCK_MONOTONIC, &until) != 0)
            {
                if (errno == EINTR || errno == ETIMEDOUT)
                    continue;
                break;
            }
            // A post taken while stopping is consumed without a callback.
            if (!_running.load())
                break;
            TAVRIC_LOGD(TAG, "semaphore '%s' signalled", _name.c_str());
            // Runs on the listener thread, so the callback must not call stop, which would make
            // the thread join itself.
            if (_callback)
                _callback(_context);
        }
    }

}
