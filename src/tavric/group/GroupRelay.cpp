// A group's relay side: its streams on the engine's relay links, their events, sending through
// them, and the failover to the direct connections while no relay stream is up.

#include "tavric/group/Group.h"
#include "tavric/group/GroupClock.h"

#include <algorithm>

#include "nhleaf/Leaf.h"
#include "shared/base/Logger.h"
#include "shared/memory/IPooledPacket.h"
#include "tavric/group/GroupEngine.h"

namespace
{
    const char* const TAG = "Group";
}

// Only records the link; joinRelays connects it and registers the stream. The raw pointer is kept
// and later used without a null check, so the link must be valid for as long as its tracker stays
// in _leaves.
void Group::addLeaf(Leaf* link, const std::string& missionId)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    _LeafTracker_t tracker;
    tracker.link = link;
    tracker.missionId = missionId;
    _leaves.push_back(std::move(tracker));
}

void Group::joinRelays()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    // 2 stands for the relays here, the same value _activeTransport takes once a relay stream is
    // up.
    _configuredTransport = 2;
    for (_LeafTracker_t& tracker : _leaves)
    {
        // Connect comes before registration, and tearDownNexhubConnection undoes the two in
        // reverse order for each tracker.
        _engine->connectLeaf(tracker.link);
        // The token is the link's handle for this group's stream. 0 means no stream: sendToRelays
        // and relayQueuesEmpty then pass over the link, and teardown has nothing to unregister.
        tracker.streamToken =
            tracker.link->registerStream(this, tracker.missionId.c_str(), _id.c_str(), _cfg.rx.address.c_str(),
                                         _cfg.rx.port, _cfg.tx.address.c_str(), _cfg.tx.port, true, _cfg.securityLevel);
    }
    // The wait starts at join, so a group whose relays never come up still gets its direct
    // connections. The first stream to connect cancels it.
    if (_cfg.enableMulticastFailover)
        armFailover("join");
}

void Group::armFailover(const char* site)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    // A negative setting counts as 0 before the cast, which would otherwise turn it into a huge
    // delay. 5 gives 5000 ms; 0 makes the failover due at the next failOverIfDue.
    const uint64_t delayMs = static_cast<uint64_t>(std::max(_cfg.multicastFailoverSecs, 0)) * 1000;
    // Arming again overwrites a pending deadline, so the wait starts over.
    _failoverDeadlineMs = GroupClock::nowMs() + delayMs;
    TAVRIC_LOGD(TAG, "{%p} %s - multicast failover scheduled in %llu ms", static_cast<void*>(this), site,
                static_cast<unsigned long long>(delayMs));
}

void Group::tearDownNexhubConnection()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    for (_LeafTracker_t& tracker : _leaves)
    {
        if (tracker.streamToken != 0)
        {
            // The token is cleared once used, so a second teardown does not unregister the same
            // stream twice. The trackers stay in _leaves, ready for another joinRelays.
            tracker.link->unregisterStream(tracker.streamToken);
            tracker.streamToken = 0;
        }
        _engine->disconnectLeaf(tracker.link);
    }
}

void Group::failOverIfDue(uint64_t now)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    // 0 means no failover is pending. Armed at 10000 with a 5 s delay, the deadline is 15000: a
    // call at 14999 returns here, one at 15000 goes on.
    if (_failoverDeadlineMs == 0 || now < _failoverDeadlineMs)
        return;
    // Cleared before the connection check, so a deadline is spent once whether or not it opens
    // anything.
    _failoverDeadlineMs = 0;
    // A stream that went down while the failover connections run must not open a second set.
    if (_mainConnection != nullptr)
        return;
    TAVRIC_LOGD(TAG, "{%p} %s failing over to multicast operation", static_cast<void*>(this), _id.c_str());
    setupDirectDatagramConnection();
}

std::string Group::relayConnectionDetail(const std::string& peer, int reason) const
{
    ConfigurationObjects::GroupConnectionDetail detail;
    detail.id = _cfg.id;
    detail.connectionType = ConfigurationObjects::GroupConnectionDetail::cnNexhub;
    detail.peer = peer;
    // A negative reason means there is none to give, as on connect, which passes -1; the field is
    // then left as constructed.
    if (reason >= 0)
        detail.reason = ConfigurationObjects::GroupConnectionDetail::disconnectReasonName(reason);
    return detail.serializeWrapped();
}

void Group::onStreamConnected(Leaf* link, uint16_t stream)
{
    TAVRIC_LOGD(TAG, "{%p} onStreamConnected %u", static_cast<void*>(link), stream);
    // The rest runs as a task on the group's queue, where the relay state may be touched. The
    // peer's descriptor is read now, so the task does not need the link.
    queueTask("onStreamConnected", [this, peer = link->getDescriptor()] { onRelayStreamConnected(peer); });
}

void Group::onStreamDisconnected(Leaf* link, uint16_t stream, IStreamNotifications::DisconnectedReason_t reason)
{
    TAVRIC_LOGD(TAG, "{%p} onStreamDisconnected %u - reason %d", static_cast<void*>(link), stream,
                static_cast<int>(reason));
    queueTask("onStreamDisconnected",
              [this, peer = link->getDescriptor(), reason] { onRelayStreamDisconnected(peer, reason); });
}

void Group::onStreamBlobReceived(Leaf*, uint16_t, uint8_t* bytes, size_t size)
{
    ReferencePtr<ReferencedBuffer> buffer = _engine->allocateInboundReferencedBuffer(bytes, size);
    // Without a buffer the blob is dropped; otherwise the reference moves on to the group's packet
    // intake.
    if (buffer)
        onPacketReceived(0, std::move(buffer));
}

void Group::onRelayStreamConnected(const std::string& peer)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    // A stream of an earlier join, or one reporting after leave, does not speak for the group.
    if (!_joined || _leaving)
        return;
    _relayState = 2;
    // A stream is up, so a pending failover must not open direct connections any more.
    _failoverDeadlineMs = 0;
    // The group was running on its direct connections. Their disconnect is reported before the
    // relay's connect, so the application sees the two in order, and the detail is built while
    // those connections still exist.
    if (_activeTransport == 1)
    {
        const std::string detail = connectionDetail();
        _engine->onGroupDisconnected(_id.c_str(), detail.c_str());
    }
    _activeTransport = 2;
    tearDownDirectDatagramConnection();
    _directState = 0;
    const std::string detail = relayConnectionDetail(peer, -1);
    _engine->onGroupConnected(_id.c_str(), detail.c_str());
    _engine->updatePresenceForGroup(_id.c_str());
    scheduleFirstAnnouncement();
}

void Group::onRelayStreamDisconnected(const std::string& peer, int reason)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    // After leave each stream reports its unregistration: the group already said it disconnected.
    const bool wasConnected = _relayState == 2;
    _relayState = 0;
    if (!_joined || _leaving)
    {
        // Left armed, the deadline would let failOverIfDue open direct connections for a group
        // that has left.
        _failoverDeadlineMs = 0;
        return;
    }
    // With direct connections already running, the loss of a relay needs no new wait.
    if (_cfg.enableMulticastFailover && _mainConnection == nullptr)
        armFailover("onStreamDisconnected");
    if (wasConnected && _activeTransport == 2)
    {
        const std::string detail = relayConnectionDetail(peer, reason);
        _engine->onGroupDisconnected(_id.c_str(), detail.c_str());
    }
    _engine->updatePresenceForGroup(_id.c_str());
    resetPresenceTimes();
}

void Group::sendToRelays(const IPooledPacket& packet, bool udpAllowed)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    // One buffer is made for the packet and handed to every link that has a stream; this reference
    // holds it through the loop.
    const ReferencePtr<ReferencedBuffer> buffer =
        _engine->allocateInboundReferencedBuffer(packet.getBuffer(), packet.getSize());
    if (!buffer)
        return;
    for (const _LeafTracker_t& tracker : _leaves)
    {
        if (tracker.streamToken == 0)
        {
            // A link without a stream is passed over and the others still get the packet.
            TAVRIC_LOGW(TAG, "cannot send media, stream token = 0");
            continue;
        }
        tracker.link->sendStreamBlob(tracker.streamToken, buffer.get(), udpAllowed);
    }
}

bool Group::relayQueuesEmpty() const
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    for (const _LeafTracker_t& tracker : _leaves)
    {
        // The question is put to the link as a whole, since the call takes no stream token. Links
        // without a stream do not count, so a group with no streams reports empty.
        if (tracker.streamToken != 0 && !tracker.link->isOutboundQueueEmpty())
            return false;
    }
    return true;
}
