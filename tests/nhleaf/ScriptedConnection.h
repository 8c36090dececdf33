#pragma once

// A relay's side of a link connection, played from a script in the test's process: the link reads
// the script's bytes in order, and work a step names runs on the reader's thread before the bytes
// after it are read (and may answer with bytes of its own, read next). What the link writes is kept. It can stall the link's writes as a relay that
// stops reading does.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "nhleaf/RelayConnection.h"

namespace RelayTest
{

    class ScriptedConnection : public RelayConnection
    {
    public:
        void addBytes(std::vector<uint8_t> bytes)
        {
            std::lock_guard<std::mutex> guard(_lock);
            _script.push_back(Step{std::move(bytes), nullptr});
            _changed.notify_all();
        }
        // The bytes the work returns are read next.
        void addStep(std::function<std::vector<uint8_t>()> work)
        {
            std::lock_guard<std::mutex> guard(_lock);
            _script.push_back(Step{{}, std::move(work)});
            _changed.notify_all();
        }
        // Once the script has been read, reads fail as on a connection the relay closed.
        void endScript()
        {
            std::lock_guard<std::mutex> guard(_lock);
            _ended = true;
            _changed.notify_all();
        }
        void setStalled(bool stalled)
        {
            std::lock_guard<std::mutex> guard(_lock);
            _stalled = stalled;
            _changed.notify_all();
        }

        Result read(void* buffer, int length) override
        {
            std::unique_lock<std::mutex> guard(_lock);
            while (!_dropped && !_script.empty())
            {
                Step& step = _script.front();
                if (step.work)
                {
                    std::function<std::vector<uint8_t>()> work = std::move(step.work);
                    _script.pop_front();
                    guard.unlock();
                    std::vector<uint8_t> bytes = work();
                    guard.lock();
                    if (!bytes.empty())
                        _script.push_front(Step{std::move(bytes), nullptr});
                    continue;
                }
                const size_t count = std::min(step.bytes.size() - step.offset, static_cast<size_t>(length));
                // An empty step has no bytes to copy from (its data may be null).
                if (count > 0)
                    std::memcpy(buffer, step.bytes.data() + step.offset, count);
                step.offset += count;
                if (step.offset == step.bytes.size())
                    _script.pop_front();
                if (count > 0)
                    return Result{static_cast<int>(count), SSL_ERROR_NONE};
            }
            if (_dropped || _ended)
                return Result{0, SSL_ERROR_SYSCALL};
            return Result{-1, SSL_ERROR_WANT_READ};
        }

        bool hasPending() override
        {
            std::lock_guard<std::mutex> guard(_lock);
            return !_script.empty();
        }

        void waitForIo(int, int maxMs) override
        {
            std::unique_lock<std::mutex> guard(_lock);
            _changed.wait_for(guard, std::chrono::milliseconds(maxMs),
                              [&] { return _dropped || _ended || !_script.empty(); });
        }

        WriteStatus writeAll(const uint8_t* data, size_t length, const std::atomic<bool>& keepGoing,
                             int& sslError) override
        {
            std::unique_lock<std::mutex> guard(_lock);
            while (_stalled && !_dropped && keepGoing.load())
                _changed.wait_for(guard, std::chrono::milliseconds(10));
            if (_dropped)
            {
                sslError = SSL_ERROR_SYSCALL;
                return WriteStatus::failed;
            }
            if (!keepGoing.load())
                return WriteStatus::stopped;
            _written.insert(_written.end(), data, data + length);
            ++_writes;
            return WriteStatus::written;
        }

        void drop() override
        {
            std::lock_guard<std::mutex> guard(_lock);
            _dropped = true;
            _changed.notify_all();
        }

        // A handle for the link to hold and drop while this stays with the test.
        std::unique_ptr<RelayConnection> borrow() { return std::make_unique<Borrowed>(*this); }

        std::vector<uint8_t> written()
        {
            std::lock_guard<std::mutex> guard(_lock);
            return _written;
        }
        size_t writes()
        {
            std::lock_guard<std::mutex> guard(_lock);
            return _writes;
        }
        bool dropped()
        {
            std::lock_guard<std::mutex> guard(_lock);
            return _dropped;
        }

    private:
        struct Borrowed : RelayConnection
        {
            explicit Borrowed(RelayConnection& target) : target(target) {}
            Result read(void* buffer, int length) override { return target.read(buffer, length); }
            bool hasPending() override { return target.hasPending(); }
            void waitForIo(int error, int maxMs) override { target.waitForIo(error, maxMs); }
            WriteStatus writeAll(const uint8_t* data, size_t length, const std::atomic<bool>& keepGoing,
                                 int& sslError) override
            {
                return target.writeAll(data, length, keepGoing, sslError);
            }
            void drop() override { target.drop(); }
            RelayConnection& target;
        };

        struct Step
        {
            std::vector<uint8_t> bytes;
            std::function<std::vector<uint8_t>()> work;
            size_t offset = 0;
        };

        std::mutex _lock;
        std::condition_variable _changed;
        std::deque<Step> _script;
        bool _ended = false;
        bool _stalled = false;
        bool _dropped = false;
        std::vector<uint8_t> _written;
        size_t _writes = 0;
    };

}
