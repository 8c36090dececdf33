#pragma once

// The events that wait on "apiNotificationQ" for the application, bounded: an application slower
// than the engine would otherwise hold every event the network causes. Received payloads and the
// other events each have their own cap, beyond which they are dropped and counted; an event of
// which only the latest state matters (a node's descriptor, a speaker list) takes the place of
// its waiting predecessor without moving it; a stop drops what still waits.

#include "shared/base/MoveOnlyFunction.h"
#include "shared/runtime/TaskExecutor.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class ApplicationEventBacklog : public std::enable_shared_from_this<ApplicationEventBacklog>
{
public:
    using Delivery = MoveOnlyFunction<void()>;

    enum class Kind
    {
        payload, // received blob, RTP or raw datagram
        event    // any other event
    };

    // What an event does to the events of its owner (a group, an asset, the engine) still waiting.
    struct Coalescing
    {
        enum class Mode
        {
            none,
            latest,        // replaces the state of the waiting event of the same owner and subject
            closesSubject, // the next event of its owner and subject queues behind it
            closesOwner    // the same for every subject of its owner
        };
        Mode mode = Mode::none;
        std::string owner;
        std::string subject;
    };

    struct Counts
    {
        size_t waitingEvents = 0;
        size_t waitingPayloads = 0;
        size_t mostWaitingEvents = 0;
        uint64_t coalesced = 0;
        uint64_t droppedEvents = 0;
        uint64_t droppedPayloads = 0;
        uint64_t droppedAtStop = 0;
    };

    enum class Outcome
    {
        queued,
        coalesced,
        dropped,        // at its kind's cap
        droppedStopping // a payload while the engine stops
    };

    ApplicationEventBacklog(size_t maxWaitingPayloads, size_t maxWaitingEvents);
    ApplicationEventBacklog(const ApplicationEventBacklog&) = delete;
    ApplicationEventBacklog& operator=(const ApplicationEventBacklog&) = delete;

    // Queues the delivery on `queue`, or coalesces it, or drops it at its kind's cap (and while
    // stopping, a payload). Any thread.
    Outcome post(TaskExecutor& queue, const char* name, Kind kind, const Coalescing& coalescing, Delivery delivery);

    // A stop: every event still waiting is dropped unrun, and received payloads are dropped until
    // reopen(). Returns how many were dropped.
    size_t dropWaiting(TaskExecutor& queue);
    // The engine runs again: payloads are delivered again. Returns the payloads dropped since
    // dropWaiting().
    uint64_t reopen();

    Counts counts();

private:
    struct Waiting
    {
        Delivery delivery;
        Kind kind = Kind::event;
        uint64_t generation = 0;
        std::string key; // empty unless a later event may coalesce into this one
    };

    void run(Waiting& waiting);
    void closeLocked(const Coalescing& coalescing);
    static std::string keyOf(const std::string& owner, const std::string& subject);

    const size_t _maxWaitingPayloads;
    const size_t _maxWaitingEvents;
    std::mutex _lock;
    // Also the cancel key of its deliveries on the queue, so a stop removes them at once.
    uint64_t _generation = 1;
    bool _stopping = false;
    uint64_t _droppedWhileStopping = 0;
    Counts _counts;
    // Waiting events that a later one may replace, by owner and subject.
    std::map<std::string, std::shared_ptr<Waiting>> _latest;
};
