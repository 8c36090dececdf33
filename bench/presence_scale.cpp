// 100 presence groups joined at once by one engine (libtavric in this process), inside a private
// network namespace of its own (run as root): resident memory, threads and CPU each second, set
// against a bare process with one 10 ms timer measured over the same seconds, then the time the
// engine takes to stop. Bounded in time: 40 s of samples, then the stop.
// Usage: bench_presence_scale [groups] [seconds]

#include "tavric/Tavric.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
    using Json = nlohmann::json;
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;

    // Counted in the engine's callbacks and read by the sampling loop in run, hence atomic.
    std::atomic<int> g_created{0};
    std::atomic<int> g_connected{0};
    std::atomic<int> g_failed{0};

    // Joins from inside the creation callback, so each group joins as soon as it exists and run
    // only has to issue the create calls.
    void onCreated(const char* id, const char*)
    {
        ++g_created;
        tavricJoinGroup(id);
    }
    void onConnected(const char*, const char*) { ++g_connected; }
    void onFailed(const char*, const char*) { ++g_failed; }

    // The baseline: a process that wakes every 10 ms and does nothing else.
    int runBareTimer(int seconds)
    {
        const int timer = timerfd_create(CLOCK_MONOTONIC, 0);
        // The first expiry and the interval are both 10 ms, so a second holds 100 blocking reads.
        // The loop counts reads and not expirations: a read that comes late collects several
        // expirations at once, and the process then lives a little longer than the given seconds.
        const itimerspec every10ms{{0, 10000000}, {0, 10000000}};
        timerfd_settime(timer, 0, &every10ms, nullptr);
        uint64_t expirations = 0;
        for (int i = 0; i < seconds * 100; ++i)
        {
            if (read(timer, &expirations, sizeof(expirations)) < 0)
                return 1;
        }
        return 0;
    }

    // Nanoseconds the threads of a process have run, summed over the threads alive now.
    uint64_t runNanos(pid_t pid)
    {
        // The first field of a thread's schedstat is its time on the CPU in nanoseconds. Passing
        // an error code makes a task directory that cannot be opened an empty range, which gives 0
        // instead of an exception.
        uint64_t total = 0;
        std::error_code failed;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", failed))
        {
            std::ifstream schedstat(task.path() / "schedstat");
            uint64_t nanos = 0;
            if (schedstat >> nanos)
                total += nanos;
        }
        return total;
    }

    double residentMb()
    {
        // The kernel reports both fields in pages, and the second is the resident part. With
        // 4096-byte pages, 25600 resident pages are 100 MB.
        std::ifstream statm("/proc/self/statm");
        uint64_t size = 0, resident = 0;
        statm >> size >> resident;
        return static_cast<double>(resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE))) / (1024.0 * 1024.0);
    }

    int threadCount()
    {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
        {
            // The prefix is 8 characters long, and atoi skips the blank space between it and the
            // number.
            if (line.rfind("Threads:", 0) == 0)
                return std::atoi(line.c_str() + 8);
        }
        return 0;
    }

    // Must run before the engine starts: unshare moves only the calling thread, and threads or
    // children made later inherit its namespace. A new namespace has its loopback down and no
    // routes, so multicast needs the interface up and a route of its own.
    bool setUpNamespace()
    {
        if (unshare(CLONE_NEWNET) != 0)
        {
            std::fprintf(stderr, "cannot make a network namespace (%s): run as root\n", std::strerror(errno));
            return false;
        }
        return std::system("ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo") == 0;
    }

    Json presenceGroup(int index)
    {
        char id[64];
        std::snprintf(id, sizeof(id), "{c0000000-0000-4000-8000-%012d}", index);
        const std::string address = "239.193." + std::to_string(index / 250) + "." + std::to_string(index % 250 + 1);
        return {{"id", id},
                {"name", "presence " + std::to_string(index)},
                {"type", 2},
                {"cryptoPassword", "00112233445566778899AABBCCDDEEFF"},
                {"rx", {{"address", address}, {"port", 49000 + index}}},
                {"tx", {{"address", address}, {"port", 49000 + index}}}};
    }

    int run(int groups, int seconds)
    {
        if (!setUpNamespace())
            return 1;
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/bench-presence-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return 1;
        const std::string directory = pattern;
        const std::string identity =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=bench -keyout " +
            directory + "/identity.key -out " + directory + "/identity.crt 2>/dev/null";
        if (std::system(identity.c_str()) != 0)
            return 1;

        // Forked before the engine is started, so the child carries none of its threads. The 5
        // extra seconds cover the engine's start, which comes before the first sample. The child
        // leaves through _exit, which skips the parent's exit handlers and buffered output.
        const pid_t bare = fork();
        if (bare == 0)
            _exit(runBareTimer(seconds + 5));

        // Zeroing leaves the callbacks that are not set below null. Failed creations and failed
        // joins share one handler and thus one count.
        TavricEvents_t events;
        std::memset(&events, 0, sizeof(events));
        events.onGroupCreated = onCreated;
        events.onGroupCreateFailed = onFailed;
        events.onGroupJoinFailed = onFailed;
        events.onGroupConnected = onConnected;
        tavricRegisterEventCallbacks(&events);
        tavricSetLogLevel(TAVRIC_LOG_LEVEL_ERROR);
        const Json policy = {{"dataDirectory", directory + "/engine"},
                             {"networking", {{"defaultNic", "lo"}}},
                             {"audio", {{"enabled", false}}},
                             {"timelines", {{"enabled", false}}},
                             {"database", {{"type", 1}}},
                             {"security",
                              {{"certificate",
                                {{"certificate", "@file://" + directory + "/identity.crt"},
                                 {"key", "@file://" + directory + "/identity.key"}}}}}};
        if (tavricInitialize(policy.dump().c_str(), "{}", nullptr) != TAVRIC_RESULT_OK ||
            tavricStart() != TAVRIC_RESULT_OK)
        {
            std::fprintf(stderr, "the engine did not start\n");
            // The bare process would otherwise run on after this early return, so it is killed and
            // reaped here.
            kill(bare, SIGKILL);
            waitpid(bare, nullptr, 0);
            return 1;
        }

        std::printf("%d presence groups created and joined at once; a bare process with one 10 ms timer beside it\n",
                    groups);
        std::printf("%4s %9s %8s %10s %9s %11s %10s\n", "s", "connected", "threads", "RSS MB", "CPU %", "bare CPU %",
                    "CPU/bare");
        for (int i = 0; i < groups; ++i)
            tavricCreateGroup(presenceGroup(i).dump().c_str());

        const pid_t self = getpid();
        // Both starting values are read after the create calls, so CPU spent before this point is
        // not charged to the first second.
        uint64_t engineBefore = runNanos(self);
        uint64_t bareBefore = runNanos(bare);
        Clock::time_point sampledAt = Clock::now();
        int steadySince = -1;
        double previousRss = 0;
        double idleCpu = 0, idleBare = 0;
        int idleSamples = 0;
        for (int second = 1; second <= seconds; ++second)
        {
            // The next second is counted from the actual time of the last sample, and the CPU
            // figures are divided by the measured wall time, so a late wake-up does not distort
            // them.
            std::this_thread::sleep_until(sampledAt + 1s);
            const Clock::time_point now = Clock::now();
            const double wall = std::chrono::duration<double, std::nano>(now - sampledAt).count();
            sampledAt = now;
            const uint64_t engineNow = runNanos(self);
            const uint64_t bareNow = runNanos(bare);
            // Percent of one core: 50 ms run within 1 s is 5 %, and several busy threads together
            // can exceed 100 %.
            const double cpu = 100.0 * static_cast<double>(engineNow - engineBefore) / wall;
            const double bareCpu = 100.0 * static_cast<double>(bareNow - bareBefore) / wall;
            engineBefore = engineNow;
            bareBefore = bareNow;
            const double rss = residentMb();
            std::printf("%4d %9d %8d %10.1f %9.2f %11.2f %9.2fx\n", second, g_connected.load(), threadCount(), rss, cpu,
                        bareCpu, bareCpu > 0 ? cpu / bareCpu : 0);
            // Shows each row at once even when the output goes to a file or a pipe, where it would
            // be buffered.
            std::fflush(stdout);
            // Steady: every group up, memory no longer growing, and the CPU down to upkeep.
            const bool steady = g_connected.load() == groups && std::abs(rss - previousRss) < 1.0 && cpu < 10.0;
            // steadySince holds the first second of the current steady stretch; a single unsteady
            // sample sets it back to -1 and the wait begins again.
            if (!steady)
                steadySince = -1;
            else if (steadySince < 0)
                steadySince = second;
            // Idle CPU is summed only after five further steady seconds: steady since second 12
            // means that samples count from second 17. The engine and the bare process are summed
            // over the same samples.
            if (steadySince > 0 && second >= steadySince + 5)
            {
                idleCpu += cpu;
                idleBare += bareCpu;
                ++idleSamples;
            }
            previousRss = rss;
        }
        // Reaching a steady state in the last five seconds leaves no idle samples, so the averages
        // and the ratio then print as 0.
        if (steadySince > 0)
            std::printf("steady from second %d; idle CPU %.2f%% against %.2f%% for the bare timer: %.2fx\n",
                        steadySince, idleSamples ? idleCpu / idleSamples : 0.0,
                        idleSamples ? idleBare / idleSamples : 0.0, idleBare > 0 ? idleCpu / idleBare : 0.0);
        else
            std::printf("no steady state within %d s (%d of %d groups connected, %d failures)\n", seconds,
                        g_connected.load(), groups, g_failed.load());

        const Clock::time_point stopping = Clock::now();
        tavricStop();
        tavricShutdown();
        std::printf("stop and shutdown: %.0f ms\n",
                    std::chrono::duration<double, std::milli>(Clock::now() - stopping).count());
        // The child may have ended by itself already; until waitpid reaps it, its pid stays taken,
        // so the signal cannot reach another process.
        kill(bare, SIGKILL);
        waitpid(bare, nullptr, 0);
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
        // Succeeds only if the last sample was still part of a steady stretch.
        return steadySince > 0 ? 0 : 1;
    }
} // namespace

int main(int argc, char** argv)
{
    // Text that is not a number becomes 0 and is raised to the lower bound. At most 500 groups
    // keeps the ports of presenceGroup between 49000 and 49499.
    const int groups = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 500) : 100;
    const int seconds = argc > 2 ? std::clamp(std::atoi(argv[2]), 10, 300) : 40;
    return run(groups, seconds);
}
