#include "tavric/api/ApplicationEventBacklog.h"

#include <algorithm>
#include <utility>

ApplicationEventBacklog::ApplicationEventBacklog(size_t maxWaitingPayloads, size_t maxWaitingEvents)
    : _maxWaitingPayloads(maxWaitingPayloads), _maxWaitingEvents(maxWaitingEvents)
{}

std::string ApplicationEventBacklog::keyOf(const std::string& owner, const std::string& subject)
{
    // Owner ids are texts without a zero byte, so an owner's keys are the ones with its prefix.
    std::string key = owner;
    key.push_back('\0');
    key += subject;
    return key;
}

void ApplicationEventBacklog::closeLocked(const Coalescing& coalescing)
{
    if (coalescing.mode == Coalescing::Mode::closesSubject)
    {
        _latest.erase(keyOf(coalescing.owner, coalescing.subject));
    }
    else if (coalescing.mode == Coalescing::Mode::closesOwner)
    {
        const std::string prefix = keyOf(coalescing.owner, "");
        auto it = _latest.lower_bound(prefix);
        while (it != _latest.end() && it->first.compare(0, prefix.size(), prefix) == 0)
        {
            it = _latest.erase(it);
        }
    }
}

ApplicationEventBacklog::Outcome ApplicationEventBacklog::post(TaskExecutor& queue, const char* name, Kind kind,
                                                               const Coalescing& coalescing, Delivery delivery)
{
    auto waiting = std::make_shared<Waiting>();
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> guard(_lock);
        std::string key;
        if (coalescing.mode == Coalescing::Mode::latest)
        {
            key = keyOf(coalescing.owner, coalescing.subject);
            if (auto found = _latest.find(key); found != _latest.end())
            {
                // The waiting event keeps its place; only its state is newer. The old delivery
                // goes with `delivery` when this returns, outside the lock.
                std::swap(found->second->delivery, delivery);
                ++_counts.coalesced;
                return Outcome::coalesced;
            }
        }
        else
        {
            closeLocked(coalescing);
        }
        if (kind == Kind::payload)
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
        }
        else
        {
            if (_counts.waitingEvents >= _maxWaitingEvents)
            {
                ++_counts.droppedEvents;
                return Outcome::dropped;
            }
            ++_counts.waitingEvents;
            _counts.mostWaitingEvents = std::max(_counts.mostWaitingEvents, _counts.waitingEvents);
        }
        waiting->delivery = std::move(delivery);
        waiting->kind = kind;
        waiting->generation = _generation;
        generation = _generation;
        if (!key.empty())
        {
            waiting->key = key;
            _latest.emplace(std::move(key), waiting);
        }
    }
    // Outside the lock: a refused task is destroyed inside the submission.
    queue.submit(
        name, [self = shared_from_this(), waiting = std::move(waiting)] { self->run(*waiting); }, 0, generation);
    return Outcome::queued;
}

void ApplicationEventBacklog::run(Waiting& waiting)
{
    Delivery delivery;
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (waiting.generation != _generation)
        {
            return; // dropped by a stop, and counted there
        }
        if (waiting.kind == Kind::payload)
        {
            --_counts.waitingPayloads;
        }
        else
        {
            --_counts.waitingEvents;
        }
        if (!waiting.key.empty())
        {
            _latest.erase(waiting.key);
        }
        delivery = std::move(waiting.delivery);
    }
    delivery();
}

size_t ApplicationEventBacklog::dropWaiting(TaskExecutor& queue)
{
    uint64_t dropped = 0;
    uint64_t cancelKey = 0;
    std::map<std::string, std::shared_ptr<Waiting>> latest;
    {
        std::lock_guard<std::mutex> guard(_lock);
        dropped = _counts.waitingEvents + _counts.waitingPayloads;
        _counts.waitingEvents = 0;
        _counts.waitingPayloads = 0;
        _counts.droppedAtStop += dropped;
        latest.swap(_latest);
        cancelKey = _generation++;
        _stopping = true;
        _droppedWhileStopping = 0;
    }
    // Frees them now; one that the dispatcher took meanwhile finds its generation gone.
    queue.cancelLambda(cancelKey);
    return dropped;
}

uint64_t ApplicationEventBacklog::reopen()
{
    std::lock_guard<std::mutex> guard(_lock);
    _stopping = false;
    return std::exchange(_droppedWhileStopping, 0);
}

ApplicationEventBacklog::Counts ApplicationEventBacklog::counts()
{
    std::lock_guard<std::mutex> guard(_lock);
    return _counts;
}
