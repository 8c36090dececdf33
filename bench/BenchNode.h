#pragma once

// What the service benchmarks share: percentiles, child processes, the private network namespace,
// and a node (libtavric in a process of its own) that sends acquires one at a time and times each
// until its descriptor arrives.

#include "tavric/Tavric.h"
#include "tavricsem/SemaphoreMessage.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace BenchNode
{
    using Json = nlohmann::json;
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;

    constexpr auto kPhaseLimit = 60s;
    constexpr int kRoundTripSemaphores = 1000;
    constexpr const char* kRequestBlobInfo = R"({"payloadType":2,"rtpHeader":{"pt":66}})";

    inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

    struct Percentiles
    {
        double median = 0;
        double p99 = 0;
        size_t count = 0;
    };

    inline Percentiles percentiles(std::vector<double> samples)
    {
        Percentiles p;
        p.count = samples.size();
        if (samples.empty())
            return p;
        std::sort(samples.begin(), samples.end());
        p.median = samples[samples.size() / 2];
        p.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
        return p;
    }

    // ---- Child processes --------------------------------------------------------------------------

    class Child
    {
    public:
        // Standard output comes back through a pipe, or goes to `logFile` when one is named.
        explicit Child(std::vector<std::string> argv, const std::string& logFile = "")
        {
            int output[2] = {-1, -1};
            if (logFile.empty() && pipe2(output, O_CLOEXEC) != 0)
                return;
            if (!logFile.empty() &&
                (output[1] = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) < 0)
                return;
            std::vector<char*> args;
            for (std::string& arg : argv)
                args.push_back(arg.data());
            args.push_back(nullptr);
            const pid_t parent = getpid();
            _pid = fork();
            if (_pid == 0)
            {
                // A bench that dies stops its children as its destructor would: a service then
                // stops cleanly and removes its semaphore.
                prctl(PR_SET_PDEATHSIG, SIGTERM);
                if (getppid() != parent)
                    _exit(127);
                dup2(output[1], STDOUT_FILENO);
                execv(args[0], args.data());
                _exit(127);
            }
            close(output[1]);
            if (output[0] >= 0)
                _stdout = fdopen(output[0], "r");
        }

        ~Child()
        {
            if (_pid > 0)
            {
                kill(_pid, SIGTERM);
                const auto until = Clock::now() + 10s;
                while (waitpid(_pid, nullptr, WNOHANG) == 0)
                {
                    if (Clock::now() > until)
                    {
                        kill(_pid, SIGKILL);
                        waitpid(_pid, nullptr, 0);
                        break;
                    }
                    std::this_thread::sleep_for(20ms);
                }
            }
            if (_stdout != nullptr)
                fclose(_stdout);
        }

        // The next line that starts with one of `prefixes` (the others are skipped), or nothing at the end.
        pid_t pid() const { return _pid; }

        std::optional<std::string> lineStartingWith(std::initializer_list<const char*> prefixes)
        {
            char line[4096];
            while (_stdout != nullptr && std::fgets(line, sizeof(line), _stdout) != nullptr)
            {
                std::string text(line);
                if (!text.empty() && text.back() == '\n')
                    text.pop_back();
                for (const char* prefix : prefixes)
                {
                    if (text.rfind(prefix, 0) == 0)
                        return text;
                }
            }
            return std::nullopt;
        }

    private:
        pid_t _pid = -1;
        FILE* _stdout = nullptr;
    };

    inline std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

    inline bool setUpNamespace()
    {
        if (unshare(CLONE_NEWNET) != 0)
        {
            std::fprintf(stderr, "cannot make a network namespace (%s): run as root\n", std::strerror(errno));
            return false;
        }
        return std::system("ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo") == 0;
    }

    // ---- A node: libtavric in a process of its own ----------------------------------------------

    // What the callbacks see: descriptors keyed by semaphore id, with the owners' count.
    struct NodeEvents
    {
        std::mutex lock;
        std::condition_variable changed;
        bool connected = false;
        bool failed = false;
        // semaphore -> number of owners in the latest descriptor; each arrival counts once.
        std::map<std::string, int> arrived;
    };

    inline NodeEvents g_node;

    inline void nodeNote(const std::function<void()>& change)
    {
        {
            std::lock_guard<std::mutex> guard(g_node.lock);
            change();
        }
        g_node.changed.notify_all();
    }

    inline void nodeBlob(const char*, const char* info, const uint8_t* bytes, size_t size, const char*)
    {
        if (std::strstr(info, "\"payloadType\":2") == nullptr)
            return;
        const auto descriptor = SemaphoreMessage::readDescriptor(Json::parse(bytes, bytes + size, nullptr, false));
        if (!descriptor)
            return;
        const int owners = static_cast<int>(descriptor->owners.size());
        nodeNote([&] { g_node.arrived[descriptor->id] = owners; });
    }

    inline void nodeConnected(const char*, const char*)
    {
        nodeNote([] { g_node.connected = true; });
    }

    inline void nodeCreated(const char* id, const char*) { tavricJoinGroup(id); }

    inline void nodeFailed(const char*, const char*)
    {
        nodeNote([] { g_node.failed = true; });
    }

    inline void sendRequest(const std::string& group, const std::string& text)
    {
        tavricSendGroupBlob(group.c_str(), reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                            kRequestBlobInfo);
    }

    inline uint64_t monotonicMs()
    {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
    }

    inline std::string acquireText(const std::string& id, const std::string& token)
    {
        SemaphoreMessage::Acquire request;
        request.id = id;
        request.token = token;
        request.ts = monotonicMs();
        request.lifetimeMs = 30000;
        request.priority = 1;
        request.refreshMs = 60000;
        return SemaphoreMessage::acquireMessage(request).dump();
    }

    inline std::string releaseText(const std::string& id, const std::string& token)
    {
        return SemaphoreMessage::releaseMessage(id, token).dump();
    }

    // Waits until `id`'s latest descriptor, arrived since it was cleared, has `owners` owners.
    inline bool awaitDescriptor(const std::string& id, int owners, Clock::time_point until)
    {
        std::unique_lock<std::mutex> guard(g_node.lock);
        return g_node.changed.wait_until(guard, until, [&] {
            const auto found = g_node.arrived.find(id);
            return found != g_node.arrived.end() && found->second == owners;
        });
    }

    inline void forget(const std::string& id)
    {
        std::lock_guard<std::mutex> guard(g_node.lock);
        g_node.arrived.erase(id);
    }

    inline double cpuMicros(const rusage& usage)
    {
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    }

    // Microseconds of CPU a process has used, as getrusage(RUSAGE_SELF) gives them inside it
    // (user and system time of every thread, ended ones included), read from outside through
    // /proc/<pid>/stat, which counts them in clock ticks.
    inline double processRusageMicros(pid_t pid)
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name, in parentheses, may hold spaces: count fields from its end.
        const size_t afterName = text.rfind(')');
        if (afterName == std::string::npos)
            return 0;
        std::istringstream fields(text.substr(afterName + 1));
        std::string field;
        // State is field 3; utime and stime are fields 14 and 15.
        for (int index = 3; index < 14 && fields >> field; ++index)
        {}
        unsigned long long user = 0, system = 0;
        if (!(fields >> user >> system))
            return 0;
        return static_cast<double>(user + system) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    // Nanoseconds the threads of a process have run, summed over the threads alive now.
    inline uint64_t processRunNanos(pid_t pid)
    {
        uint64_t total = 0;
        std::error_code failed;
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        for (const auto& task : std::filesystem::directory_iterator(tasks, failed))
        {
            std::ifstream schedstat(task.path() / "schedstat");
            uint64_t runNanos = 0;
            if (schedstat >> runNanos)
                total += runNanos;
        }
        return total;
    }

    // One request at a time: acquire (timed), then release.
    inline void nodeRoundTrips(const std::string& group, int requests)
    {
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        int sent = 0;
        std::vector<double> samples;
        const Clock::time_point limit = Clock::now() + kPhaseLimit;
        int lost = 0;
        for (int i = 0; i < requests + 100 && Clock::now() < limit; ++i)
        {
            const std::string id = "RT-" + std::to_string(i % kRoundTripSemaphores);
            forget(id);
            const Clock::time_point sentAt = Clock::now();
            sendRequest(group, acquireText(id, "T"));
            ++sent;
            if (!awaitDescriptor(id, 1, Clock::now() + 1s))
            {
                ++lost;
                continue;
            }
            if (i >= 100)
                samples.push_back(micros(Clock::now() - sentAt));
            forget(id);
            sendRequest(group, releaseText(id, "T"));
            ++sent;
            if (!awaitDescriptor(id, 0, Clock::now() + 1s))
                ++lost;
        }
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        const double switches =
            static_cast<double>(after.ru_nvcsw + after.ru_nivcsw - before.ru_nvcsw - before.ru_nivcsw);
        const Percentiles p = percentiles(samples);
        std::printf("roundtrip %zu %.1f %.1f %d %d %.1f %.1f\n", p.count, p.median, p.p99, lost, sent,
                    (cpuMicros(after) - cpuMicros(before)) / std::max(sent, 1), switches / std::max(sent, 1));
    }

    // Starts the engine with the group, waits until the service answers on it, says "ready" and
    // waits until the orchestrator closes standard input; returns the group's id. Exits on failure.
    inline std::string startNode(const std::string& directory, const std::string& groupJson, int node)
    {
        TavricEvents_t events;
        std::memset(&events, 0, sizeof(events));
        events.onGroupCreated = nodeCreated;
        events.onGroupCreateFailed = nodeFailed;
        events.onGroupJoinFailed = nodeFailed;
        events.onGroupConnected = nodeConnected;
        events.onGroupBlobReceived = nodeBlob;
        tavricRegisterEventCallbacks(&events);
        tavricSetLogLevel(TAVRIC_LOG_LEVEL_ERROR);
        const Json policy = {{"dataDirectory", directory + "/node-" + std::to_string(node)},
                             {"networking", {{"defaultNic", "lo"}, {"nhUdpStreaming", {{"enabled", true}}}}},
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
            std::printf("failed engine\n");
            std::fflush(stdout);
            std::_Exit(1);
        }
        Json group = Json::parse(groupJson);
        group["audio"]["enabled"] = false;
        group["ignoreAudioTraffic"] = true;
        tavricCreateGroup(group.dump().c_str());
        {
            std::unique_lock<std::mutex> guard(g_node.lock);
            if (!g_node.changed.wait_for(guard, 15s, [] { return g_node.connected || g_node.failed; }) || g_node.failed)
            {
                std::printf("failed group\n");
                std::fflush(stdout);
                std::_Exit(1);
            }
        }
        // The service may still be joining: ask until it answers.
        const std::string probe = "PROBE-" + std::to_string(node);
        const Clock::time_point limit = Clock::now() + 15s;
        bool answered = false;
        while (!answered && Clock::now() < limit)
        {
            sendRequest(group["id"], acquireText(probe, "T"));
            answered = awaitDescriptor(probe, 1, Clock::now() + 200ms);
        }
        sendRequest(group["id"], releaseText(probe, "T"));
        if (!answered)
        {
            std::printf("failed service\n");
            std::fflush(stdout);
            std::_Exit(1);
        }
        std::printf("ready\n");
        std::fflush(stdout);
        // Everyone starts together: the orchestrator closes standard input to say go.
        char go;
        while (read(STDIN_FILENO, &go, 1) > 0)
        {}
        return group["id"];
    }
}
