#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <semaphore.h>

#include "shared/runtime/TavricSemaphore.h"

namespace Sys
{

    // The host's CPU load from the first "cpu" line of /proc/stat, published as a percentage with
    // two decimals. Readers read `currentLoad` directly.
    class CpuLoad
    {
    public:
        CpuLoad() = default;
        virtual ~CpuLoad() = default;

        // 0, or the errno of reading the counters.
        int updateSystemCpuUsage();
        // A fresh sample as a fraction, without publishing; -1 until two samples exist.
        double getCpuLoad();
        // 1 - idle / total; -1 when total is 0.
        double calculateCpuLoad(uint64_t idleTicks, uint64_t totalTicks);
        // NaN, infinite and negative values are ignored; above 100 counts as 100.
        void publishCpuPercentageUse(double percent);
        void resetCpuUsagePublishedValues();

        // One sample of counters; a sample that goes backwards becomes the new base unpublished.
        void updateWithTicks(uint64_t idleTicks, uint64_t totalTicks);
        // idle = idle + iowait; total = user + nice + system + idle + iowait + irq + softirq + steal.
        static bool parseProcStat(const char* text, uint64_t* idleTicks, uint64_t* totalTicks);

        std::atomic<double> currentLoad{0};

    private:
        static int readHostTicks(uint64_t* idleTicks, uint64_t* totalTicks);
        // The fraction between the stored sample and this one, storing it; -1 when there is none.
        double advance(uint64_t idleTicks, uint64_t totalTicks);

        std::mutex _sampleLock;
        bool _haveSample = false;
        uint64_t _previousTotalTicks = 0;
        uint64_t _previousIdleTicks = 0;
    };

    // Samples the CPU load on a "processMonitor" thread: every 500 ms for the first 10 passes,
    // then every 5 s.
    class ProcessMonitor
    {
    public:
        ProcessMonitor() = default;
        virtual ~ProcessMonitor();
        ProcessMonitor(const ProcessMonitor&) = delete;
        ProcessMonitor& operator=(const ProcessMonitor&) = delete;

        void start();
        void stop();
        CpuLoad& cpuLoad() { return _cpuLoad; }

        void theThread();

    private:
        CpuLoad _cpuLoad;
        std::thread _thread;
        TavricSemaphore _wake;
        std::atomic<bool> _running{false};
    };

    // Calls back once for every post to a named POSIX semaphore, on a thread named
    // "sigListener:" followed by the name.
    class SignalListener
    {
    public:
        using Callback = std::function<void(const void* context)>;

        SignalListener() = default;
        virtual ~SignalListener();
        SignalListener(const SignalListener&) = delete;
        SignalListener& operator=(const SignalListener&) = delete;

        // Creates the semaphore (0660) when absent; false (logged) when it cannot be opened.
        bool start(const char* name, Callback callback, const void* context);
        // Also unlinks the name, so posts made afterwards are not kept for the next listener.
        void stop();

        void theThread();

    private:
        Callback _callback;
        const void* _context = nullptr;
        std::string _name;
        std::thread _thread;
        std::atomic<bool> _running{false};
        sem_t* _semaphore = nullptr;
    };

}
