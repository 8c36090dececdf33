#pragma once

// Checks that the commands a test made run are gone, and ends them on every path. Every wait is
// bounded.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace ChildProcesses
{
    // Fields of /proc/<pid>/stat after the command name: [0] is the state, [3] the session,
    // [19] the start time in clock ticks since boot. Empty when the process is gone.
    inline std::vector<std::string> statFields(pid_t pid)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::stringstream stat;
        stat << in.rdbuf();
        const std::string text = stat.str();
        const size_t close = text.rfind(')');
        std::vector<std::string> fields;
        if (close == std::string::npos)
            return fields;
        std::istringstream rest(text.substr(close + 1));
        for (std::string field; rest >> field;)
            fields.push_back(field);
        return fields;
    }

    inline unsigned long long ticksSinceBoot()
    {
        std::ifstream in("/proc/uptime");
        double seconds = 0;
        in >> seconds;
        return static_cast<unsigned long long>(seconds * static_cast<double>(sysconf(_SC_CLK_TCK)));
    }
    // Gone, or a zombie waiting for a reaper that is not us, within two seconds.
    inline bool isGone(pid_t pid)
    {
        for (int i = 0; i < 200; ++i)
        {
            if (kill(pid, 0) != 0)
                return true;
            const std::vector<std::string> fields = statFields(pid);
            if (fields.empty() || fields[0] == "Z")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The process ids a command wrote into `file` (echo $$ $!), waiting up to `limit` for them.
    inline std::vector<pid_t> idsIn(const std::string& file, size_t count,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::vector<pid_t> ids;
        do
        {
            ids.clear();
            std::ifstream in(file);
            for (pid_t id = 0; in >> id;)
                ids.push_back(id);
            if (ids.size() >= count)
                return ids;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        return ids;
    }

    // SIGKILL, when it goes, for every process whose id a command wrote into `file` (echo $$ $!):
    // a test that fails half-way, or a daemon killed mid-stop, leaves none of the commands it
    // started behind (they run in process groups of their own, which nobody else would end). Only
    // processes of this session started since the guard was made are touched, so an id reused
    // by someone else's process is left alone.
    class EndOnExit
    {
    public:
        // A second back, for the clocks' rounding.
        explicit EndOnExit(std::string file)
            : _file(std::move(file)), _since(ticksSinceBoot() - static_cast<unsigned long long>(sysconf(_SC_CLK_TCK)))
        {
        }
        ~EndOnExit()
        {
            std::ifstream in(_file);
            for (pid_t id = 0; in >> id;)
            {
                const std::vector<std::string> fields = statFields(id);
                if (fields.size() > 19 && std::stoll(fields[3]) == getsid(0) &&
                    std::stoull(fields[19]) >= _since)
                    kill(id, SIGKILL);
            }
        }
        EndOnExit(const EndOnExit&) = delete;
        EndOnExit& operator=(const EndOnExit&) = delete;

    private:
        std::string _file;
        unsigned long long _since;
    };
} // namespace ChildProcesses
