/*
 * Keeps the list of nodes a presence group knows and reports arrivals, refreshes and departures to
 * the group's event sink. A received descriptor either extends its node's deadline or, when it
 * announces no further update, removes the node; expire removes those that fell silent and has to
 * be called from outside, as nothing here runs a timer. All times come from the caller and must be
 * of one clock. Events are raised directly in the calling method, after the table has changed.
 */
#include "tavric/group/PresenceNodeTable.h"

#include <utility>

#include "configuration/records/PresenceDescriptor.h"
#include "shared/base/Logger.h"
#include "tavric/group/IGroupReceiveEvents.h"

namespace
{
    const char* const TAG = "Group";
}

// The event sink is kept as a bare pointer and used without a null check: it is not owned and must
// outlive the table.
PresenceNodeTable::PresenceNodeTable(std::string groupId, IGroupReceiveEvents* events)
    : _groupId(std::move(groupId)), _events(events)
{}

PresenceNodeTable::Outcome PresenceNodeTable::receive(const uint8_t* bytes, size_t size, uint64_t nowMs)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    Outcome outcome;
    // Peers send the text with a terminating zero; a datagram without one is cut at its end.
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    ConfigurationObjects::PresenceDescriptor descriptor;
    // The node id is the table's key, so a descriptor without one counts as unreadable.
    if (!descriptor.deserialize(text.c_str()) || descriptor.identity.nodeId.empty())
    {
        warnUnreadable(size, nowMs);
        return outcome;
    }
    // Set before the table is touched: a node dropped below because the table is full still gives
    // the caller a readable outcome.
    outcome.readable = true;
    outcome.announceOnReceive = descriptor.announceOnReceive;
    // Only this node's own descriptor is "self": a peer's claim is written out of the text.
    std::string received;
    if (descriptor.self)
    {
        descriptor.self = false;
        received = descriptor.serialize(-1);
    }
    else
    {
        // Assigning from c_str() stops at the first zero byte, which keeps the terminator out of
        // the stored text.
        received = text.c_str();
    }

    // Unsigned, so it wraps when nextUpdate lies before ts; the test below compares the two as
    // well before the window is used.
    const uint32_t window = descriptor.nextUpdate - descriptor.ts;
    auto found = _nodes.find(descriptor.identity.nodeId);
    if (descriptor.ts <= descriptor.nextUpdate && window != 0)
    {
        const uint64_t windowMs = uint64_t(window) * 1000;
        // One and a half windows of grace: ts 100 and nextUpdate 130 give 30 s, so the node lapses
        // 45000 ms from now. The window is widened to 64 bits before the multiplication so that a
        // large one cannot overflow.
        const uint64_t deadline = nowMs + windowMs + windowMs / 2;
        // Only new ids are turned away by the limit; known nodes go on being refreshed.
        if (found == _nodes.end() && _nodes.size() >= kMaxNodes)
        {
            if (_fullWarnings.admit(nowMs))
                TAVRIC_LOGW(TAG, "presence group '%s' knows %zu nodes, at most %zu - dropping node '%s'%s",
                            _groupId.c_str(), _nodes.size(), kMaxNodes, descriptor.identity.nodeId.c_str(),
                            _fullWarnings.suffix());
        }
        else if (found == _nodes.end())
        {
            _nodes[descriptor.identity.nodeId] = Tracker{false, deadline, received};
            TAVRIC_LOGD(TAG, "new node: staleVal=%llu", static_cast<unsigned long long>(deadline));
            _events->onGroupNodeDiscovered(_groupId.c_str(), received.c_str(), nullptr);
        }
        else
        {
            found->second.json = received;
            found->second.staleDeadlineMs = deadline;
            TAVRIC_LOGD(TAG, "rediscovered node: staleVal=%llu", static_cast<unsigned long long>(deadline));
            _events->onGroupNodeRediscovered(_groupId.c_str(), received.c_str(), nullptr);
        }
    }
    else if (found != _nodes.end() && !found->second.local)
    {
        TAVRIC_LOGD(TAG, "node indicated departure");
        // The text is moved out first because erasing the entry would destroy it before the event
        // can pass it on.
        const std::string stored = std::move(found->second.json);
        _nodes.erase(found);
        _events->onGroupNodeUndiscovered(_groupId.c_str(), stored.c_str(), nullptr);
    }
    return outcome;
}

// Anyone who reaches the group can send unreadable datagrams: one line a second at most.
void PresenceNodeTable::warnUnreadable(size_t size, uint64_t nowMs)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    if (_unreadableWarnings.admit(nowMs))
        TAVRIC_LOGW(TAG, "not a valid presence descriptor - %zu bytes%s", size, _unreadableWarnings.suffix());
}

void PresenceNodeTable::expire(uint64_t nowMs)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    for (auto it = _nodes.begin(); it != _nodes.end();)
    {
        if (it->second.local || it->second.staleDeadlineMs > nowMs)
        {
            ++it;
            continue;
        }
        // The unsigned difference wraps and the cast makes it negative again: a deadline of 5000
        // seen at 5200 logs diff=-200.
        if (_disappearedWarnings.admit(nowMs))
            TAVRIC_LOGW(TAG, "node '%s' has disappeared (diff=%lld)%s", it->first.c_str(),
                        static_cast<long long>(it->second.staleDeadlineMs - nowMs), _disappearedWarnings.suffix());
        const std::string stored = std::move(it->second.json);
        // The iterator already points at the next node while the event runs, so a handler must not
        // remove nodes from this table.
        it = _nodes.erase(it);
        _events->onGroupNodeUndiscovered(_groupId.c_str(), stored.c_str(), nullptr);
    }
}

void PresenceNodeTable::reportSelf(const std::string& nodeId, const std::string& json)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    // An id already heard from the network keeps its entry and becomes the local one. The size
    // limit is not applied here, so the own node gets in even when the table is full.
    auto [it, created] = _nodes.try_emplace(nodeId);
    // This flag, not the deadline, keeps the entry from expiring or departing: receive may write a
    // new deadline for a known id.
    it->second.local = true;
    it->second.staleDeadlineMs = UINT64_MAX;
    // The own node is news only when its text changed: a refresh that changed nothing would
    // queue a copy of a descriptor that can run to kilobytes for every application.
    if (!created && it->second.json == json)
        return;
    it->second.json = json;
    if (created)
        _events->onGroupNodeDiscovered(_groupId.c_str(), json.c_str(), nullptr);
    else
        _events->onGroupNodeRediscovered(_groupId.c_str(), json.c_str(), nullptr);
}

void PresenceNodeTable::clear()
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    // The events run over a separate map, so a handler that asks sees an empty table. The clear()
    // is needed because a moved-from map is not guaranteed to be empty.
    auto nodes = std::move(_nodes);
    _nodes.clear();
    for (const auto& [id, tracker] : nodes)
        _events->onGroupNodeUndiscovered(_groupId.c_str(), tracker.json.c_str(), nullptr);
}
