#pragma once

// Runs the service and demo nodes as child processes and reads what they print, for the
// end-to-end tests. Every wait is bounded.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

class ChildProcess
{
public:
    // Starts `argv[0]` with the given arguments; standard error goes to `stderrFile`.
    ChildProcess(const std::vector<std::string>& argv, const std::string& stderrFile)
    {
        int input[2];
        int output[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
            return;
        // Everything the child needs is made before the fork: other threads may hold locks.
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        const int error = open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        _pid = fork();
        if (_pid == 0)
        {
            dup2(input[0], STDIN_FILENO);
            dup2(output[1], STDOUT_FILENO);
            if (error >= 0)
                dup2(error, STDERR_FILENO);
            execv(args[0], args.data());
            _exit(127);
        }
        if (error >= 0)
            close(error);
        close(input[0]);
        close(output[1]);
        _stdin = input[1];
        _stdout = output[0];
        _reader = std::thread([this] { readLines(); });
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    ~ChildProcess()
    {
        stop(std::chrono::seconds(10));
        if (_stdin >= 0)
            close(_stdin);
        if (_reader.joinable())
            _reader.join();
        if (_stdout >= 0)
            close(_stdout);
    }

    bool started() const { return _pid > 0; }

    void send(const std::string& line)
    {
        const std::string text = line + "\n";
        if (_stdin >= 0 && write(_stdin, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            noteLine("(test) could not write: " + line);
    }

    size_t lineCount()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _lines.size();
    }

    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _lines;
    }

    // The first line at or after `from` that `match` accepts, or "" when none came in time.
    std::string waitForLine(size_t from, const std::function<bool(const std::string&)>& match,
                            std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> guard(_lock);
        std::string found;
        _changed.wait_for(guard, timeout, [&] {
            for (size_t i = from; i < _lines.size(); ++i)
            {
                if (match(_lines[i]))
                {
                    found = _lines[i];
                    return true;
                }
            }
            return _ended;
        });
        return found;
    }

    // SIGTERM (unless `terminate` is false: the process is expected to end by itself), then
    // SIGKILL when it has not ended in time; the exit status, or -1 when it did not exit.
    int stop(std::chrono::milliseconds grace, bool terminate = true)
    {
        if (_pid <= 0)
            return _status;
        if (terminate)
            kill(_pid, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + grace;
        int status = 0;
        while (waitpid(_pid, &status, WNOHANG) == 0)
        {
            if (std::chrono::steady_clock::now() > until)
            {
                kill(_pid, SIGKILL);
                waitpid(_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        _pid = -1;
        _status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return _status;
    }

private:
    void readLines()
    {
        std::string pending;
        char chunk[4096];
        ssize_t got;
        while ((got = read(_stdout, chunk, sizeof(chunk))) > 0)
        {
            pending.append(chunk, static_cast<size_t>(got));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;)
            {
                noteLine(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
        std::lock_guard<std::mutex> guard(_lock);
        _ended = true;
        _changed.notify_all();
    }

    void noteLine(std::string line)
    {
        std::lock_guard<std::mutex> guard(_lock);
        _lines.push_back(std::move(line));
        _changed.notify_all();
    }

    pid_t _pid = -1;
    int _status = -1;
    int _stdin = -1;
    int _stdout = -1;
    std::thread _reader;
    std::mutex _lock;
    std::condition_variable _changed;
    std::vector<std::string> _lines;
    bool _ended = false;
};
