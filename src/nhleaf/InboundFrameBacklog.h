#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

// Frames read from a relay and handed to "leafQ" that the queue has not handled yet. The reader
// waits while the backlog is full, so a relay that outpaces the node backs up in its own
// connection (TCP or QUIC flow control) rather than in the node's memory; UDP datagrams, which
// nothing holds back, are dropped instead.
class InboundFrameBacklog
{
public:
    static constexpr size_t kMaxFrames = 256;

    // A frame's place, given up when the task carrying it ends, whether it ran or was dropped.
    class Place
    {
    public:
        Place(Place&& other) noexcept : _backlog(std::exchange(other._backlog, nullptr)) {}
        Place& operator=(Place&&) = delete;
        ~Place()
        {
            if (_backlog != nullptr)
                _backlog->leave();
        }

    private:
        friend class InboundFrameBacklog;
        explicit Place(InboundFrameBacklog& backlog) : _backlog(&backlog) {}

        InboundFrameBacklog* _backlog;
    };

    // Waits for room while `keepWaiting` holds; none when it stopped holding first.
    std::optional<Place> enter(const std::function<bool()>& keepWaiting)
    {
        std::unique_lock<std::mutex> guard(_lock);
        while (_frames >= kMaxFrames)
        {
            if (!keepWaiting())
                return std::nullopt;
            _room.wait_for(guard, std::chrono::milliseconds(100));
        }
        ++_frames;
        return Place(*this);
    }

    // A place when there is room now, else none.
    std::optional<Place> tryEnter()
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (_frames >= kMaxFrames)
            return std::nullopt;
        ++_frames;
        return Place(*this);
    }

    size_t frames() const
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _frames;
    }

private:
    void leave()
    {
        {
            std::lock_guard<std::mutex> guard(_lock);
            --_frames;
        }
        _room.notify_one();
    }

    mutable std::mutex _lock;
    std::condition_variable _room;
    size_t _frames = 0;
};
