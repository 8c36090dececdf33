#include "shared/util/ContentWatcher.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/base/Logger.h"
#include "shared/base/Platform.h"
#include "shared/util/UtilsFiles.h"

namespace
{
    constexpr const char* TAG = "ContentWatcher";
}

ContentWatcher::~ContentWatcher() { cancel(); }

void ContentWatcher::start(const char* path, int intervalSecs, void* context, Callback callback)
{
    _path = path != nullptr ? path : "";
    _interval = intervalSecs;
    _context = context;
    _callback = std::move(callback);
    _ended.reset();
    _wake.reset();
    _reportNext.store(false);
    _commands.resume();
    _running.store(true);
    _thread = std::thread(&ContentWatcher::thread, this);
}

void ContentWatcher::setCommandLimits(uint64_t timeoutMs, size_t maxOutputBytes)
{
    _commandTimeoutMs = timeoutMs;
    _maxCommandOutputBytes = maxOutputBytes;
}

void ContentWatcher::cancel()
{
    if (!_running.exchange(false))
        return;
    _commands.stop();
    _wake.notify();
    _ended.wait();
    if (_thread.joinable())
        _thread.join();
}

void ContentWatcher::issueWakeUp()
{
    if (_running.load())
        _wake.notify();
}

void ContentWatcher::reportAtNextCheck() { _reportNext.store(true); }

void ContentWatcher::thread()
{
    PlatformSetThreadName("contentWatcher");
    TAVRIC_LOGD(TAG, "started for '%s'", _path.c_str());

    // Local to this run, so a restarted watcher reports its file as first seen again.
    int64_t lastModifiedSecs = 0;
    std::string lastProblem;
    while (_running.load())
    {
        if (!_path.empty() && _path[0] == '@')
            checkCommand(_path.substr(1));
        else
            checkFile(lastModifiedSecs, lastProblem);

        if (_interval >= 1)
            _wake.waitForMs(static_cast<uint64_t>(_interval) * 1000);
        else
            _wake.wait();
    }

    _ended.notify();
    TAVRIC_LOGD(TAG, "completed for '%s", _path.c_str());
}

void ContentWatcher::checkCommand(const std::string& command)
{
    _lastCommand = _commands.run(command, _commandTimeoutMs, _maxCommandOutputBytes);
    // A command the cancel ended reports nothing: its owner is going.
    if (_lastCommand.outcome == CommandRunner::Outcome::stopped)
    {
        if (_lastCommand.started)
            TAVRIC_LOGI(TAG, "command '%s' %s", command.c_str(), _lastCommand.describe().c_str());
        return;
    }
    if (_callback)
        _callback(this, ntChanged, _context, reinterpret_cast<const unsigned char*>(_lastCommand.output.data()),
                  _lastCommand.output.size());
}

void ContentWatcher::checkFile(int64_t& lastModifiedSecs, std::string& lastProblem)
{
    int64_t modifiedSecs = 0;
    const std::string problem = findProblem(modifiedSecs);
    if (!problem.empty())
    {
        // Once per reason: a file that stays unusable is told once, not at every check.
        if (problem != lastProblem)
            TAVRIC_LOGW(TAG, "%s", problem.c_str());
        lastProblem = problem;
        return;
    }
    // A file that could not be read before is reported even with its old time (made readable).
    const bool usableAgain = !lastProblem.empty();
    lastProblem.clear();
    const bool asked = _reportNext.exchange(false);
    // Whole seconds: two changes within one second are seen as one.
    if (modifiedSecs == lastModifiedSecs && !usableAgain && !asked)
        return;
    const bool firstTime = lastModifiedSecs == 0;
    TAVRIC_LOGD(TAG, firstTime ? "'%s' changed for the first time" : "'%s' changed", _path.c_str());
    lastModifiedSecs = modifiedSecs;
    if (_callback)
        _callback(this, firstTime ? ntFirstSeen : ntChanged, _context, nullptr, 0);
}

// What is not a regular file is refused before it is opened; the open cannot block either, and
// what it opened is checked again, since the path may name something else by then.
std::string ContentWatcher::findProblem(int64_t& modifiedSecs) const
{
    struct stat st
    {};
    if (stat(_path.c_str(), &st) != 0)
        return "stat() failed for '" + _path + "': " + std::strerror(errno);
    std::string why = Utils::whyNotRegularFile(st.st_mode);
    if (why.empty())
    {
        const int fd = Utils::openRegularFile(_path.c_str(), st, why);
        if (fd >= 0)
            close(fd);
    }
    if (!why.empty())
        return "cannot read '" + _path + "': " + why;
    modifiedSecs = static_cast<int64_t>(st.st_mtim.tv_sec);
    return {};
}
