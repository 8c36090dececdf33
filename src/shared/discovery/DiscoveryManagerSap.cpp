// Advertising this node's groups over SAP and reading the groups other nodes announce.

#include <algorithm>

#include <strings.h>

#include "shared/base/Logger.h"
#include "shared/base/UtilsBasics.h"
#include "shared/discovery/DiscoveryManager.h"
#include "shared/discovery/DiscoveryProcessState.h"
#include "shared/discovery/IDiscoveryListener.h"
#include "shared/discovery/SapAnnouncement.h"
#include "shared/memory/ReferencedBuffer.h"

namespace
{
    // Announces this node's groups over SAP at randomized intervals and files the groups heard
    // from other nodes in a capped table. advertiseGroup stores a tracker with due times,
    // collectDueAdvertisements turns the due ones into text lines, and sendSapAnnouncement packs
    // those lines into datagrams and queues them. In the other direction processSapPacket reads a
    // datagram, takeDiscoveredGroup stores or refreshes each group and tells the listener, and
    // backOffFrom delays our own sending of a group that was just heard. Both directions meet in
    // the tables guarded by the process-wide discovery lock.
    constexpr const char* TAG = "DiscoveryManager";

    // Passing a null pointer to %s or to a std::string is undefined, so optional texts go through
    // here first.
    const char* textOf(const char* text) { return text != nullptr ? text : ""; }
}

// The first registration of an id wins: a second call changes neither addresses nor timers, so a
// caller with new values has to unadvertise the id first. Null addresses are stored as empty
// strings.
void DiscoveryManager::advertiseGroup(const char* id, ConfigurationObjects::Group::Type_t type, const char* rxAddress,
                                      int rxPort, const char* txAddress, int txPort)
{
    TAVRIC_LOGD(TAG, "{%p} advertiseGroup %s", static_cast<void*>(this), textOf(id));
    if (id == nullptr || id[0] == '\0')
        return;
    std::lock_guard<std::recursive_mutex> guard(state().lock);
    if (_advertisedGroups.count(id) != 0)
        return;
    TAVRIC_LOGD(TAG, "{%p} advertiseGroup adding %s", static_cast<void*>(this), id);
    auto tracker = std::make_unique<GroupAdvertisingTracker>();
    tracker->type = type;
    tracker->rxAddress = textOf(rxAddress);
    tracker->rxPort = rxPort;
    tracker->txAddress = textOf(txAddress);
    tracker->txPort = txPort;
    const uint64_t now = nowMs();
    const auto& ssdp = _configuration.ssdp;
    // A channel gets an interval and a due time only when it and its advertising are both enabled.
    // The test for more than 0 also keeps a negative setting from becoming a huge unsigned
    // interval in the cast.
    if (ssdp.enabled && ssdp.advertising.enabled && ssdp.advertising.intervalMs > 0)
    {
        tracker->ssdpIntervalMs = static_cast<uint64_t>(ssdp.advertising.intervalMs);
        tracker->nextSsdpMs = now + randomizedAdvertisingInterval(tracker->ssdpIntervalMs);
    }
    const auto& sap = _configuration.sap;
    if (sap.enabled && sap.advertising.enabled && sap.advertising.intervalMs > 0)
    {
        tracker->sapIntervalMs = static_cast<uint64_t>(sap.advertising.intervalMs);
        // The first announcement waits a randomized interval too, so registering a group sends
        // nothing by itself.
        tracker->nextSapMs = now + randomizedAdvertisingInterval(tracker->sapIntervalMs);
    }
    _advertisedGroups.emplace(id, std::move(tracker));
}

// Sends no withdrawal: once the tracker is gone, collectDueAdvertisements finds nothing more to
// announce. An unknown id is ignored.
void DiscoveryManager::unadvertiseGroup(const char* id)
{
    TAVRIC_LOGD(TAG, "{%p} unadvertiseGroup %s", static_cast<void*>(this), textOf(id));
    if (id == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> guard(state().lock);
    if (_advertisedGroups.erase(id) != 0)
        TAVRIC_LOGD(TAG, "{%p} unadvertiseGroup removed %s", static_cast<void*>(this), id);
}

// Takes no lock itself, yet walks and changes the table that advertiseGroup and unadvertiseGroup
// alter under the discovery lock, so it relies on its caller to hold that lock. Lines are
// appended; what groupLines already holds stays.
void DiscoveryManager::collectDueAdvertisements(uint64_t now, std::vector<std::string>& groupLines)
{
    for (auto& [id, tracker] : _advertisedGroups)
    {
        if (tracker->sapIntervalMs != 0 && tracker->nextSapMs <= now)
        {
            tracker->lastSapMs = now;
            // Counted from now and not from the missed due time: a group due at 5000 but collected
            // at 9000 yields one line, with no burst to catch up.
            tracker->nextSapMs = now + randomizedAdvertisingInterval(tracker->sapIntervalMs);
            SapAnnouncement::AdvertisedGroupInfo group;
            group.id = id;
            group.type = static_cast<int>(tracker->type);
            group.rxAddress = tracker->rxAddress;
            group.rxPort = tracker->rxPort;
            group.txAddress = tracker->txAddress;
            group.txPort = tracker->txPort;
            // groupLine gives "" for a group it cannot announce. The timer has moved on by then,
            // so such a group is tried and logged again after its interval, not at every call.
            if (std::string line = SapAnnouncement::groupLine(group); !line.empty())
                groupLines.push_back(std::move(line));
        }
        if (tracker->ssdpIntervalMs != 0 && tracker->nextSsdpMs <= now)
        {
            tracker->lastSsdpMs = now;
            tracker->nextSsdpMs = now + randomizedAdvertisingInterval(tracker->ssdpIntervalMs);
            TAVRIC_LOGD(TAG, "advertising group %s on ssdp", id.c_str());
        }
    }
}

void DiscoveryManager::sendSapAnnouncement(const std::vector<std::string>& groupLines)
{
    std::string nodeId;
    std::string tool;
    std::string digestKey;
    std::string address;
    {
        // Copies the settings so that this method holds the lock just for these reads, and not
        // while it computes digests, allocates packets and queues them.
        std::lock_guard<std::recursive_mutex> guard(state().lock);
        nodeId = _advertisedNodeId;
        tool = _advertisedTool;
        digestKey = _configuration.sap.digestKey;
        address = _configuration.sap.address.address;
    }
    if (_sap == nullptr)
        return;
    // One call may yield several datagrams, each complete with its own node, tool and digest
    // lines. No group lines means no datagrams.
    const auto datagrams = SapAnnouncement::buildDatagrams(groupLines, nodeId, tool, digestKey, address,
                                                           IDatagramSocketConnection::kMaxDatagramSize);
    for (const std::vector<uint8_t>& datagram : datagrams)
    {
        // A missing allocator takes the same path as a failed allocation.
        PooledPtr<IPooledPacket> packet =
            _allocator != nullptr ? _allocator->allocatePooledPacket(IPooledPacket::pptBlob) : nullptr;
        if (packet == nullptr)
        {
            TAVRIC_LOGE(TAG, "could not allocate a packet for sap/sdp advert");
            // Datagrams queued before this point still go out. The groups in the rest wait for
            // their next due time, as collectDueAdvertisements has already moved their timers.
            return;
        }
        packet->assignBuffer(datagram.data(), datagram.size());
        _sap->enqueue(std::move(packet));
        // Skips the binary header and bounds the text by its length, since the datagram has no
        // terminating zero.
        TAVRIC_LOGD(TAG, "sending sap/sdp advert \n%.*s",
                    static_cast<int>(datagram.size() - SapAnnouncement::kHeaderLength),
                    reinterpret_cast<const char*>(datagram.data()) + SapAnnouncement::kHeaderLength);
    }
}

void DiscoveryManager::processSapPacket(ReferencedBuffer* buffer)
{
    std::string digestKey;
    uint64_t age = 0;
    {
        // Key and age are copied first, so parsing and the digest check need no lock.
        std::lock_guard<std::recursive_mutex> guard(state().lock);
        digestKey = _configuration.sap.digestKey;
        // A negative timeout counts as 0, which makes the expiry equal to the time of arrival.
        age = static_cast<uint64_t>(std::max(0, _configuration.sap.ageTimeoutMs));
    }
    SapAnnouncement::Received received;
    // The empty test matters as well: readDatagram returns true without groups for an announcement
    // that names no node.
    if (!SapAnnouncement::readDatagram(buffer->payload.data, buffer->payload.length, digestKey, this, received,
                                       &_unreadableAdvertLog) ||
        received.groups.empty())
        return;
    const uint64_t now = nowMs();
    size_t dropped = 0;
    std::lock_guard<std::recursive_mutex> guard(state().lock);
    for (const auto& info : received.groups)
    {
        if (!takeDiscoveredGroup(info, received.nodeId, now + age))
            ++dropped;
        // Runs even for a group that was just dropped: another node announces it whether or not it
        // fits our table.
        if (!_configuration.sap.advertising.alwaysAdvertise)
            backOffFrom(info.id, now);
    }
    // The limiter is asked only when something was dropped, and at most one line is written per
    // packet, carrying the total.
    if (dropped > 0 && _droppedGroupLog.admit(now))
    {
        // Uses find and not operator[], which would leave a zero count behind for a node without
        // groups.
        const auto fromNode = _discoveredGroupsPerNode.find(received.nodeId);
        TAVRIC_LOGW(TAG,
                    "{%p} dropping %zu new groups of node %.64s: %zu groups known, at most %d; %zu of them from that "
                    "node, at most %d%s",
                    static_cast<void*>(this), dropped, received.nodeId.c_str(), _discoveredGroups.size(),
                    _configuration.maxSapGroups,
                    fromNode != _discoveredGroupsPerNode.end() ? fromNode->second : size_t(0),
                    _configuration.maxSapGroupsPerNode, _droppedGroupLog.suffix());
    }
}

// The caps apply to new ids only; a known group is refreshed even when the table is full. Returns
// false only for a new group that was refused, in which case nothing is stored and the listener
// hears nothing.
bool DiscoveryManager::takeDiscoveredGroup(const SapAnnouncement::AdvertisedGroupInfo& info, const std::string& node,
                                           uint64_t expiryMs)
{
    auto found = _discoveredGroups.find(info.id);
    const bool isNew = found == _discoveredGroups.end();
    if (isNew)
    {
        if (!admitsNewGroup(node))
            return false;
        found = _discoveredGroups.emplace(info.id, std::make_unique<GroupAssetTracker>()).first;
        // The announcer stays the node that first brought the group, even when another node
        // refreshes it later. eraseDiscoveredGroup lowers the count of that same node, so the two
        // must be set together.
        found->second->announcer = node;
        ++_discoveredGroupsPerNode[node];
    }
    GroupAssetTracker& tracker = *found->second;
    auto& group = tracker.group;
    group.id = info.id;
    group.type = info.type;
    group.rx.address = info.rxAddress;
    group.rx.port = info.rxPort;
    group.tx.address = info.txAddress;
    group.tx.port = info.txPort;
    // Serialized before the listener is called, because the listener is handed a pointer into this
    // string.
    tracker.json = group.serialize(-1);
    tracker.expiryMs = expiryMs;
    if (isNew)
    {
        TAVRIC_LOGD(TAG, "{%p} discovered group [%s]", static_cast<void*>(this), info.id.c_str());
        if (_listener != nullptr)
            _listener->onGroupDiscovered(info.id.c_str(), tracker.json.c_str());
    }
    else
    {
        TAVRIC_LOGD(TAG, "{%p} rediscovered group [%s]", static_cast<void*>(this), info.id.c_str());
        if (_listener != nullptr)
            _listener->onGroupRediscovered(info.id.c_str(), tracker.json.c_str());
    }
    return true;
}

// Both caps must leave room, and a cap of 0 or less admits nothing. With maxSapGroupsPerNode at 2,
// a node with one group may add another, and its third is refused.
bool DiscoveryManager::admitsNewGroup(const std::string& node) const
{
    if (_discoveredGroups.size() >= static_cast<size_t>(std::max(0, _configuration.maxSapGroups)))
        return false;
    const auto fromNode = _discoveredGroupsPerNode.find(node);
    const size_t count = fromNode != _discoveredGroupsPerNode.end() ? fromNode->second : 0;
    return count < static_cast<size_t>(std::max(0, _configuration.maxSapGroupsPerNode));
}

// Removes a group together with its share of the per-node count, and returns the next iterator so
// that a caller can erase while walking the table. Erasing from the table directly would leave the
// count too high and use up the node's allowance.
DiscoveryManager::DiscoveredGroupTable::iterator DiscoveryManager::eraseDiscoveredGroup(
    DiscoveredGroupTable::iterator it)
{
    // Must come before the erase, since the announcer's name lives in the tracker being destroyed.
    const auto fromNode = _discoveredGroupsPerNode.find(it->second->announcer);
    if (fromNode != _discoveredGroupsPerNode.end() && --fromNode->second == 0)
        _discoveredGroupsPerNode.erase(fromNode);
    return _discoveredGroups.erase(it);
}

// Each sighting moves our next sending to a fresh interval from now: heard at 100000 with a drawn
// interval of 30000, ours is due at 130000. While others keep announcing sooner than that we stay
// silent, and once they stop the timer runs out and we resume.
void DiscoveryManager::backOffFrom(const std::string& upperId, uint64_t now)
{
    // Ids are kept as the group gave them, and announcements carry them upper-cased.
    for (auto& [id, tracker] : _advertisedGroups)
    {
        if (tracker->sapIntervalMs == 0 || strcasecmp(id.c_str(), upperId.c_str()) != 0)
            continue;
        TAVRIC_LOGD(TAG, "{%p} advertised group %s is advertised by another - optimizing our own advertisement",
                    static_cast<void*>(this), id.c_str());
        tracker->lastSeenElsewhereMs = now;
        tracker->nextSapMs = now + randomizedAdvertisingInterval(tracker->sapIntervalMs);
    }
}
