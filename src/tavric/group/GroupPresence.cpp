// A presence group's own descriptor, its announcements and their timing, and the node table's
// upkeep.

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <strings.h>

#include "shared/base/Logger.h"
#include "shared/crypto/Crypto.h"
#include "tavric/group/Group.h"
#include "tavric/group/GroupClock.h"
#include "tavric/group/GroupEngine.h"

namespace
{
    const char* const TAG = "Group";
}

void Group::resetPresenceTimes()
{
    _lastAnnouncementMs = 0;
    _nextAnnouncementMs = 0;
    _firstAnnouncementSent = false;
}

void Group::sendPresenceAnnouncement()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    if (!isConnected() || _cfg.presence.listenOnly)
        return;
    const uint64_t now = GroupClock::nowMs();
    const size_t nodes = _receiver != nullptr ? _receiver->nodes().size() : 0;
    _nextAnnouncementMs = now + uint64_t(std::max(0, _cfg.presence.intervalSecs)) * 1000 + (nodes / 50) * 1000 +
                          uint64_t(Crypto::random16()) % 1000;
    _lastAnnouncementMs = now;
    const uint32_t ts = static_cast<uint32_t>(time(nullptr));
    const uint64_t d = _nextAnnouncementMs - now;
    const uint64_t x = (d + 1000) + (d + 1000) / 2;
    const uint64_t window = (x + x / 20) / 1000;
    _ownPresence.ts = ts;
    _ownPresence.nextUpdate = _leaving ? 0 : static_cast<uint32_t>(ts + window);
    _ownPresence.announceOnReceive = !_firstAnnouncementSent;
    _firstAnnouncementSent = true;
    _ownPresence.self = false;

    const std::string text = announcementText();
    PooledPtr<IPooledPacket> packet = _engine->allocatePooledPacket(IPooledPacket::pptBlob);
    if (packet == nullptr)
    {
        TAVRIC_LOGF(TAG, "cannot allocate outbound presence packet");
        return;
    }
    packet->assignBuffer(reinterpret_cast<const unsigned char*>(text.c_str()), text.size() + 1);
    if (!encryptPacket(*packet, false) || announcementTooLarge(packet->getSize()))
        return;
    TAVRIC_LOGD(TAG, "sending presence descriptor on '%s' of %zu bytes", _id.c_str(), packet->getSize());
    _internal_sendToNetwork(std::move(packet), false, false);
    notifyAppOfPresenceChange();
}

// Every presence group carries an item for every group of the node, so a node in many groups
// would outgrow a datagram and announce nothing. Items are left out instead, in this order: this
// group's own (a peer hears the node on it anyway), then the others from the last backwards, so
// that the groups announced longest stay announced.
std::string Group::announcementText()
{
    const size_t room =
        kMaxDatagramSize - 1 - (_encryption.isEncrypted() ? Crypto::Transformer::MAX_ENCRYPT_GROWTH : 0);
    const size_t items = _ownPresence.groupAliases.size();
    // Compact JSON: the text with k items is the text without any, the items' own texts and k - 1
    // commas, so one writing of each finds what fits (a node in a hundred groups announces on each
    // of them, and writing its whole descriptor for every try showed on "engineMainQ").
    ConfigurationObjects::PresenceDescriptor sent = _ownPresence;
    sent.groupAliases.clear();
    const size_t bare = sent.serialize(-1).size();
    std::vector<size_t> lengths;
    size_t whole = bare;
    for (const auto& item : _ownPresence.groupAliases)
    {
        lengths.push_back(ConfigurationObjects::serializeObject(item, -1).size());
        whole += lengths.back() + (lengths.size() > 1 ? 1 : 0);
    }
    if (whole <= room)
    {
        noteLeftOutGroupItems({}, items);
        return _ownPresence.serialize(-1);
    }
    std::vector<std::string> leftOut;
    std::vector<size_t> others;
    for (size_t i = 0; i < items; ++i)
    {
        if (_ownPresence.groupAliases[i].groupId == _id)
            leftOut.push_back(_id);
        else
            others.push_back(i);
    }
    // The others kept are the longest leading run that fits.
    size_t length = bare;
    size_t fits = 0;
    for (; fits < others.size(); ++fits)
    {
        const size_t longer = length + lengths[others[fits]] + (fits > 0 ? 1 : 0);
        if (longer > room)
            break;
        length = longer;
        sent.groupAliases.push_back(_ownPresence.groupAliases[others[fits]]);
    }
    for (size_t i = others.size(); i > fits; --i)
        leftOut.push_back(_ownPresence.groupAliases[others[i - 1]].groupId);
    noteLeftOutGroupItems(std::move(leftOut), items);
    return sent.serialize(-1);
}

void Group::noteLeftOutGroupItems(std::vector<std::string> leftOut, size_t items)
{
    if (leftOut == _leftOutGroupItems)
        return;
    if (leftOut.empty())
        TAVRIC_LOGI(TAG, "{%p} presence announcements on '%s' carry all %zu group items again",
                    static_cast<void*>(this), _id.c_str(), items);
    else
        TAVRIC_LOGW(TAG, "{%p} presence announcements on '%s' leave out %zu of %zu group items to fit %zu bytes",
                    static_cast<void*>(this), _id.c_str(), leftOut.size(), items, kMaxDatagramSize);
    _leftOutGroupItems = std::move(leftOut);
}

// Receivers read at most kMaxDatagramSize bytes of a datagram. A descriptor stays too large until
// its content changes, so it is reported once per change, not at every announcement.
bool Group::announcementTooLarge(size_t size)
{
    if (size <= kMaxDatagramSize)
        return false;
    ConfigurationObjects::PresenceDescriptor content = _ownPresence;
    content.ts = 0;
    content.nextUpdate = 0;
    content.announceOnReceive = false;
    std::string contentText = content.serialize(-1);
    if (contentText != _oversizeReportedContent)
    {
        _oversizeReportedContent = std::move(contentText);
        TAVRIC_LOGE(TAG, "{%p} datagram of %zu bytes exceeds the %zu bytes receivers take", static_cast<void*>(this),
                    size, kMaxDatagramSize);
    }
    return true;
}

void Group::hastenPresenceAnnouncement()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    const uint64_t now = GroupClock::nowMs();
    const uint64_t minimum = uint64_t(std::max(0, _cfg.presence.minIntervalSecs)) * 1000;
    if (!(now - _lastAnnouncementMs > minimum && _nextAnnouncementMs - now > minimum))
        return;
    const size_t nodes = _receiver != nullptr ? _receiver->nodes().size() : 0;
    const uint64_t candidate = now + Crypto::random64() % 5000 + (nodes / 50) * 1000;
    if (candidate >= _nextAnnouncementMs)
        return;
    _nextAnnouncementMs = candidate;
    if (candidate < _engine->getNextHouseKeeperTs())
        queuePresenceAnnouncement();
}

// A task of its own: one change of the node (a group connecting) hastens the announcement of every
// presence group, and one task announcing on a hundred of them would hold the queue.
void Group::queuePresenceAnnouncement()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    if (_presenceAnnouncementQueued)
        return;
    _presenceAnnouncementQueued = true;
    queueTask("sendPresenceAnnouncement", [this] {
        _presenceAnnouncementQueued = false;
        if (_joined && !_leaving)
            sendPresenceAnnouncement();
    });
}

void Group::applyEarlyAnnouncementRule() { hastenPresenceAnnouncement(); }

void Group::addGroupPresence(ConfigurationObjects::PresenceDescriptorGroupItem* item)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    auto found = std::find_if(_ownPresence.groupAliases.begin(), _ownPresence.groupAliases.end(),
                              [item](const auto& entry) { return entry.groupId == item->groupId; });
    // Every presence group that connects refreshes every entry on every presence group; an
    // entry that is already as given changes nothing and announces nothing.
    if (found != _ownPresence.groupAliases.end() && found->alias == item->alias && found->status == item->status)
        return;
    if (found != _ownPresence.groupAliases.end())
        *found = *item;
    else
        _ownPresence.groupAliases.push_back(*item);
    if (!_cfg.presence.reduceImmediacy)
        applyEarlyAnnouncementRule();
    scheduleOwnPresenceReport();
}

void Group::removeGroupPresence(const char* groupId)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    auto found = std::find_if(_ownPresence.groupAliases.begin(), _ownPresence.groupAliases.end(),
                              [groupId](const auto& entry) { return entry.groupId == groupId; });
    if (found != _ownPresence.groupAliases.end())
        _ownPresence.groupAliases.erase(found);
    applyEarlyAnnouncementRule();
    scheduleOwnPresenceReport();
}

bool Group::updatePresenceDescriptor(ConfigurationObjects::PresenceDescriptor* d, bool announceNow)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    if (_cfg.type != ConfigurationObjects::Group::gtPresence)
    {
        TAVRIC_LOGE(TAG, "failed to update presence descriptor - not a presence group");
        return false;
    }
    if (_cfg.presence.listenOnly)
        return true;
    _ownPresence.identity.userId = d->identity.userId;
    _ownPresence.identity.displayName = d->identity.displayName;
    _ownPresence.identity.avatar = d->identity.avatar;
    _ownPresence.comment = d->comment;
    _ownPresence.disposition = d->disposition;
    _ownPresence.location = d->location;
    _ownPresence.custom = d->custom;
    _ownPresence.connectivity = d->connectivity;
    _ownPresence.power = d->power;
    if (announceNow)
        sendPresenceAnnouncement();
    return true;
}

void Group::notifyAppOfPresenceChange()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    _ownPresenceReportDue = false;
    if (_cfg.type != ConfigurationObjects::Group::gtPresence || _receiver == nullptr)
        return;
    ConfigurationObjects::PresenceDescriptor own = _ownPresence;
    own.self = true;
    _receiver->nodes().reportSelf(own.identity.nodeId, own.serialize(-1));
    _lastOwnPresenceReportMs = GroupClock::nowMs();
}

// Every change of a group of the node changes the own descriptor of every presence group: a node
// joining a hundred presence groups would report kilobytes on each of them for each of the
// hundreds of changes (and build each report), so reports of one group are spaced.
void Group::scheduleOwnPresenceReport()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    if (_ownPresenceReportQueued)
        return;
    if (_lastOwnPresenceReportMs != 0 && GroupClock::nowMs() - _lastOwnPresenceReportMs < kOwnPresenceReportSpacingMs)
    {
        _ownPresenceReportDue = true;
        return;
    }
    _ownPresenceReportQueued = true;
    queueTask("notifyAppOfPresenceChange", [this] {
        _ownPresenceReportQueued = false;
        notifyAppOfPresenceChange();
    });
}

bool Group::hasPresenceGroupAffinity(const char* groupId) const
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    if (_cfg.presenceGroupAffinities.empty())
        return true;
    return std::any_of(_cfg.presenceGroupAffinities.begin(), _cfg.presenceGroupAffinities.end(),
                       [groupId](const std::string& id) { return strcasecmp(id.c_str(), groupId) == 0; });
}

void Group::performHousekeeping()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    if (_receiver == nullptr)
        return;
    const uint64_t now = GroupClock::nowMs();
    failOverIfDue(now);
    if (_cfg.type == ConfigurationObjects::Group::gtAudio)
        _receiver->expireRtcpCnames(now, uint64_t(std::max(_cfg.rtpProfile.rtcpPresenceTimeoutMs, 0)));
    if (_talkers != nullptr)
        _talkers->removeZombieInbounds(now);
    if (_bridged != nullptr)
        _bridged->removeStaleTransmitters(now);
    if (_ownPresenceReportDue)
        scheduleOwnPresenceReport();
    if (_cfg.type != ConfigurationObjects::Group::gtPresence || !_joined)
        return;
    // A node in hundreds of presence groups finds them all due in the same pass.
    if (isConnected() && !_cfg.presence.listenOnly && now >= _nextAnnouncementMs)
        queuePresenceAnnouncement();
    _receiver->nodes().expire(now);
}
