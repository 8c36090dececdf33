#pragma once

// What the discovery benchmarks share: an engine of this process started with the service's
// policy (audio and timelines off, in-memory database) and discovery on (Dirorezurur, which opens
// no socket), and the process's resident memory.

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tavric/DiscoveryFill.h"

namespace DiscoveryBench
{
    inline double residentMiB()
    {
        std::ifstream statm("/proc/self/statm");
        long pages = 0;
        long resident = 0;
        statm >> pages >> resident;
        return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
    }

    class RunningEngine
    {
    public:
        // `subscriber`, when given, hears the engine's group events from its start.
        explicit RunningEngine(const std::string& dataDirectory, IGroupNotifications* subscriber = nullptr)
            : _engine(_host)
        {
            nlohmann::json policy = EngineTest::basePolicy();
            policy["dataDirectory"] = dataDirectory;
            policy["discovery"]["dirorezurur"] = {
                {"enabled", true}, {"security", {{"certificate", EngineTest::identity().certificatePem}}}};
            _engine.performInitialization();
            if (subscriber != nullptr)
                _engine.setGroupNotificationSubscriber(subscriber);
            _started = _engine.setPolicy(policy.dump().c_str()) && _engine.start();
            DiscoveryFill::settle(_engine);
            _engine.getMainQueue()->submitAndWait("clock", [this] { pthread_getcpuclockid(pthread_self(), &_clock); });
        }
        ~RunningEngine()
        {
            _engine.stop();
            _engine.performCleanup();
        }
        RunningEngine(const RunningEngine&) = delete;
        RunningEngine& operator=(const RunningEngine&) = delete;

        Engine& engine() { return _engine; }
        EngineTest::Host& host() { return _host; }
        bool started() const { return _started; }
        // CPU time of "engineMainQ"'s thread so far.
        double mainQueueCpuMs() const
        {
            timespec now{};
            clock_gettime(_clock, &now);
            return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
        }

    private:
        EngineTest::Host _host;
        Engine _engine;
        clockid_t _clock{};
        bool _started = false;
    };
}
