/*
 * Keeps the application's undelivered events in one list, _waiting, and pairs each new entry with
 * one task on the queue. post adds an entry, or merges a state event into its subject's open slot,
 * which _open finds by key; run, called by each task, takes whatever is first and delivers it
 * outside the lock. Each task carries the generation it was posted in, and dropping everything
 * raises the generation, so leftover tasks do nothing. Around a stop, dropWaiting empties the
 * list, closeBy limits how long later events may wait, and reopen returns to normal. The object
 * must be owned by a shared_ptr, since tasks hold one to it.
 */
#include "tavric/api/ApplicationEventBacklog.h"

#include "shared/base/UtilsBasics.h"
#include "tavric/api/TavricInterfacePrivate.h"

#include <algorithm>
#include <utility>

ApplicationEventBacklog::ApplicationEventBacklog(size_t maxWaitingPayloads, size_t maxWaitingEvents)
    : _maxWaitingPayloads(maxWaitingPayloads), _maxWaitingEvents(maxWaitingEvents)
{}

std::string ApplicationEventBacklog::keyOf(const std::string& owner, const std::string& subject)
{
    // Owner ids are texts without a zero byte, so an owner's keys are the ones with its prefix.
    std::string key = owner;
    // The zero byte ends the owner part: owner "g1" has the prefix "g1" plus a zero byte, which
    // the keys of owner "g10" do not start with.
    key.push_back('\0');
    key += subject;
    return key;
}

// The map is sorted, so an owner's keys lie side by side from the prefix onwards and the walk
// stops at the first foreign one. Clearing a slot's own key matters too: otherwise run would later
// erase the entry of a newer slot with the same key.
void ApplicationEventBacklog::closeOwnerLocked(const std::string& owner)
{
    const std::string prefix = keyOf(owner, "");
    auto it = _open.lower_bound(prefix);
    while (it != _open.end() && it->first.compare(0, prefix.size(), prefix) == 0)
    {
        // A later state of the others (a member count, the group's own life) is still heard after it.
        if (!it->second->endsWithOwner)
        {
            ++it;
            continue;
        }
        // It keeps its place and is delivered there; what follows of its subject waits behind.
        it->second->key.clear();
        it = _open.erase(it);
    }
}

// Takes the delivery by reference and moves from it only when a slot is found, so after false the
// caller can still use it. Splicing keeps list iterators valid, so _open needs no update. With A,
// B, C waiting, a second A gives B, C, A, and the three tasks already queued still suffice.
bool ApplicationEventBacklog::joinLocked(const std::string& key, const Coalescing& coalescing, Delivery& delivery)
{
    const auto found = _open.find(key);
    if (found == _open.end())
        return false;
    found->second->state->add(coalescing.transition, std::move(delivery));
    // The slot is heard where its latest event would have been, after everything raised before it.
    _waiting.splice(_waiting.end(), _waiting, found->second);
    ++_counts.coalesced;
    return true;
}

ApplicationEventBacklog::Outcome ApplicationEventBacklog::post(TaskExecutor& queue, const char* name, Kind kind,
                                                               const Coalescing& coalescing, Delivery delivery)
{
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (coalescing.mode == Coalescing::Mode::state)
        {
            std::string key = keyOf(coalescing.owner, coalescing.subject);
            // Closing comes before joining, so an event that closes its owner cannot merge into a
            // slot it has just closed.
            if (coalescing.closesOwner)
                closeOwnerLocked(coalescing.owner);
            if (joinLocked(key, coalescing, delivery))
                return Outcome::coalesced;
            // State slots pass neither cap and are accepted during a stop as well.
            Waiting& slot = _waiting.emplace_back();
            slot.state = std::make_unique<ApplicationStateSlot>();
            slot.state->add(coalescing.transition, std::move(delivery));
            slot.key = key;
            slot.endsWithOwner = coalescing.endsWithOwner;
            // The key is moved only here, after the slot has taken its copy. The iterator stays
            // good while other entries come and go, as list nodes do not move.
            _open.emplace(std::move(key), std::prev(_waiting.end()));
            ++_counts.waitingStates;
            _counts.mostWaitingStates = std::max(_counts.mostWaitingStates, _counts.waitingStates);
        }
        else if (kind == Kind::payload)
        {
            if (_stopping)
            {
                ++_droppedWhileStopping;
                ++_counts.droppedAtStop;
                return Outcome::droppedStopping;
            }
            if (_counts.waitingPayloads >= _maxWaitingPayloads)
            {
                ++_counts.droppedPayloads;
                return Outcome::dropped;
            }
            ++_counts.waitingPayloads;
            _waiting.push_back(Waiting{std::move(delivery), nullptr, kind, std::string(), false});
        }
        else
        {
            // Unlike payloads, these events are still accepted while stopping, so the application
            // can hear what the stop itself raises.
            if (_counts.waitingEvents >= _maxWaitingEvents)
            {
                ++_counts.droppedEvents;
                return Outcome::dropped;
            }
            ++_counts.waitingEvents;
            _counts.mostWaitingEvents = std::max(_counts.mostWaitingEvents, _counts.waitingEvents);
            _waiting.push_back(Waiting{std::move(delivery), nullptr, kind, std::string(), false});
        }
        // Read under the same lock as the insertion, so entry and task belong together. If a stop
        // slips in before the submission below, the task finds a newer generation and does
        // nothing.
        generation = _generation;
    }
    // Outside the lock: a refused task is destroyed inside the submission. Every task delivers
    // what is first, so their order among several callers does not matter.
    queue.submit(
        name, [self = shared_from_this(), generation] { self->run(generation); }, 0, generation);
    return Outcome::queued;
}

void ApplicationEventBacklog::run(uint64_t generation)
{
    Waiting first;
    WaitingList dropped; // freed outside the lock
    size_t droppedAfterStop = 0;
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (generation != _generation || _waiting.empty())
        {
            return; // dropped by a stop, and counted there
        }
        // The deadline is looked at only when a task runs, so a slow callback can delay the drop
        // past it. Clearing it makes it count once; events posted afterwards are delivered as
        // usual.
        if (_closeByMs != 0 && Utils::getTickMs() >= _closeByMs)
        {
            _closeByMs = 0;
            droppedAfterStop = dropAllLocked(dropped);
            _counts.droppedAfterStop += droppedAfterStop;
        }
        else
        {
            first = std::move(_waiting.front());
            _waiting.pop_front();
            if (!first.key.empty())
            {
                // Closes the slot before it is delivered, so an event arriving during the callback
                // opens a new slot instead of joining one that is already being heard.
                _open.erase(first.key);
            }
            if (first.state != nullptr)
            {
                --_counts.waitingStates;
            }
            else if (first.kind == Kind::payload)
            {
                --_counts.waitingPayloads;
            }
            else
            {
                --_counts.waitingEvents;
            }
        }
    }
    if (droppedAfterStop > 0)
    {
        TAVRIC_LOGW(kInterfaceTag,
                    "the application has not heard %zu events of the engine's stop in time - dropped; the engine's "
                    "stop follows, after which no group, bridge or relay link is left",
                    droppedAfterStop);
        return;
    }
    // The lock is released by now, so a callback may itself post events without deadlock.
    if (first.state != nullptr)
        first.state->deliver();
    else if (first.delivery)
        first.delivery();
}

size_t ApplicationEventBacklog::dropAllLocked(WaitingList& dropped)
{
    const size_t count = _counts.waitingEvents + _counts.waitingPayloads + _counts.waitingStates;
    _counts.waitingEvents = 0;
    _counts.waitingPayloads = 0;
    _counts.waitingStates = 0;
    // The iterators would otherwise lead to entries about to be freed, and a later event could
    // join one of them.
    _open.clear();
    dropped.splice(dropped.end(), _waiting);
    // Tasks still queued carry the old number and return early in run, so they cannot use up
    // entries posted after the drop.
    ++_generation;
    return count;
}

size_t ApplicationEventBacklog::dropWaiting(TaskExecutor& queue)
{
    size_t dropped = 0;
    uint64_t cancelKey = 0;
    WaitingList waiting;
    {
        std::lock_guard<std::mutex> guard(_lock);
        // Read before dropAllLocked raises it, because the queued tasks were submitted under the
        // old number: with generation 1, key 1 is cancelled and new tasks carry 2.
        cancelKey = _generation;
        dropped = dropAllLocked(waiting);
        _counts.droppedAtStop += dropped;
        _stopping = true;
        // Starts the count afresh, so reopen reports only payloads refused during this stop. Those
        // dropped here are in the return value instead.
        _droppedWhileStopping = 0;
    }
    // Frees the tasks now; one that the dispatcher took meanwhile finds its generation gone.
    queue.cancelLambda(cancelKey);
    return dropped;
}

uint64_t ApplicationEventBacklog::reopen()
{
    std::lock_guard<std::mutex> guard(_lock);
    _stopping = false;
    _closeByMs = 0;
    // Reads and resets in one step, so a second reopen returns 0.
    return std::exchange(_droppedWhileStopping, 0);
}

void ApplicationEventBacklog::closeBy(int64_t deadlineMs)
{
    std::lock_guard<std::mutex> guard(_lock);
    // The earliest deadline wins: after 5000, a call with 7000 changes nothing and one with 4000
    // moves it forward.
    if (_closeByMs == 0 || deadlineMs < _closeByMs)
        _closeByMs = deadlineMs;
}

// A copy taken under the lock, so its numbers fit together, though they may be out of date once
// the caller reads them.
ApplicationEventBacklog::Counts ApplicationEventBacklog::counts()
{
    std::lock_guard<std::mutex> guard(_lock);
    return _counts;
}
