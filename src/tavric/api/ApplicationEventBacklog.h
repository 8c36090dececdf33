#pragma once

// The events that wait on "apiNotificationQ" for the application, bounded: an application slower
// than the engine would otherwise hold every event the network causes. Received payloads and the
// other events each have their own cap, beyond which they are dropped and counted. An event that
// tells the state of a subject the application's view rests on (a node, a group's membership, its
// speaker list) is never dropped: it joins the one slot of its subject still waiting, which moves
// to the back, so what the application hears of every subject ends as the engine left it. Their
// number is bounded by the engine's own tables. A stop drops what still waits, and what the stop
// itself raised once the application has had a bounded time to hear it.

#include "shared/base/MoveOnlyFunction.h"
#include "shared/runtime/TaskExecutor.h"
#include "tavric/api/ApplicationStateSlot.h"

#include <cstddef>
#include <cstdint>
#include <list>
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

    // Which state of which subject of its owner (a group, an asset, a bridge, a relay host) an
    // event tells, if any.
    struct Coalescing
    {
        enum class Mode
        {
            none, // an event of its own, dropped at the cap
            state // joins its subject's waiting slot
        };
        Mode mode = Mode::none;
        ApplicationStateSlot::Transition transition = ApplicationStateSlot::Transition::changes;
        // What the owner's subjects that end with it say from then on waits behind it (a group
        // left: its nodes' next discoveries are news of the next membership).
        bool closesOwner = false;
        bool endsWithOwner = false; // a node, a receive or a transmission of a group
        std::string owner;
        std::string subject;
    };

    struct Counts
    {
        size_t waitingEvents = 0;
        size_t waitingPayloads = 0;
        size_t waitingStates = 0;
        size_t mostWaitingEvents = 0;
        size_t mostWaitingStates = 0;
        uint64_t coalesced = 0; // events that joined a waiting slot
        uint64_t droppedEvents = 0;
        uint64_t droppedPayloads = 0;
        uint64_t droppedAtStop = 0;
        uint64_t droppedAfterStop = 0; // raised by a stop, and still waiting at its deadline
    };

    enum class Outcome
    {
        queued,
        coalesced,      // joined its subject's waiting slot
        dropped,        // at its kind's cap
        droppedStopping // a payload while the engine stops
    };

    ApplicationEventBacklog(size_t maxWaitingPayloads, size_t maxWaitingEvents);
    ApplicationEventBacklog(const ApplicationEventBacklog&) = delete;
    ApplicationEventBacklog& operator=(const ApplicationEventBacklog&) = delete;

    // Queues the delivery on `queue`, or adds it to its subject's waiting slot, or drops it at its
    // kind's cap (and while stopping, a payload). Any thread.
    Outcome post(TaskExecutor& queue, const char* name, Kind kind, const Coalescing& coalescing, Delivery delivery);

    // A stop: every event still waiting is dropped unrun, and received payloads are dropped until
    // reopen(). Returns how many were dropped.
    size_t dropWaiting(TaskExecutor& queue);
    // The engine runs again: payloads are delivered again, and a deadline of closeBy() is lifted.
    // Returns the payloads dropped since dropWaiting().
    uint64_t reopen();
    // The engine has stopped: what still waits at `deadlineMs` (monotonic) is dropped at the next
    // delivery, with one line, so what comes after it (the engine's stop) reaches an application
    // that is slower than the stop's own events within that time and one callback. An earlier
    // deadline stands.
    void closeBy(int64_t deadlineMs);

    Counts counts();

private:
    // One delivery, or one subject's slot, in the order the application hears them. Each has one
    // task on the queue, which delivers whatever is first.
    struct Waiting
    {
        Delivery delivery;
        std::unique_ptr<ApplicationStateSlot> state;
        Kind kind = Kind::event;
        std::string key; // an open slot's, that later events of its subject join
        bool endsWithOwner = false;
    };
    using WaitingList = std::list<Waiting>;

    void run(uint64_t generation);
    // Under the lock: everything waiting moves to `dropped`, to be freed unrun outside the lock;
    // the tasks left on the queue find their generation gone. Returns how many there were.
    size_t dropAllLocked(WaitingList& dropped);
    bool joinLocked(const std::string& key, const Coalescing& coalescing, Delivery& delivery);
    void closeOwnerLocked(const std::string& owner);
    static std::string keyOf(const std::string& owner, const std::string& subject);

    const size_t _maxWaitingPayloads;
    const size_t _maxWaitingEvents;
    std::mutex _lock;
    // Also the cancel key of the tasks on the queue, so a stop removes them at once.
    uint64_t _generation = 1;
    bool _stopping = false;
    int64_t _closeByMs = 0; // 0: none
    uint64_t _droppedWhileStopping = 0;
    Counts _counts;
    WaitingList _waiting;
    // The slots later events of their subject join, by owner and subject.
    std::map<std::string, WaitingList::iterator> _open;
};
