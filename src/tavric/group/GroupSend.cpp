// What a group sends: blobs, raw datagrams, application RTP, and the final step every packet
// takes to the transport.

#include "configuration/records/BlobInfo.h"
#include "shared/base/Logger.h"
#include "shared/net/BlobPacket.h"
#include "shared/net/PCapper.h"
#include "shared/runtime/TaskExecutor.h"
#include "tavric/group/Group.h"
#include "tavric/group/GroupBlob.h"
#include "tavric/group/GroupClock.h"
#include "tavric/group/GroupEngine.h"
#include "tavric/group/NetworkPacketLog.h"
#include "tavric/rtp/RtpPacket.h"

namespace
{
    const char* const TAG = "Group";
}

bool Group::encryptPacket(IPooledPacket& packet, bool limitSize)
{
    // The encryptor is asked for only when the group is encrypted; otherwise the packet goes on
    // unchanged to the size test. The order matters, because encryption can make the packet longer
    // and it is the final length that receivers have to take. A packet of exactly kMaxDatagramSize
    // bytes passes, one byte more is refused.
    if (_encryption.isEncrypted() && !packet.encrypt(_encryption.encryptor(), &_encryptScratch))
    {
        TAVRIC_LOGE(TAG, "encryption failure");
        return false;
    }
    // Receivers read at most this much of a datagram: a longer one would arrive cut.
    if (limitSize && packet.getSize() > kMaxDatagramSize)
    {
        TAVRIC_LOGE(TAG, "{%p} datagram of %zu bytes exceeds the %zu bytes receivers take", static_cast<void*>(this),
                    packet.getSize(), kMaxDatagramSize);
        return false;
    }
    return true;
}

// Sends one blob, as RTP in an audio group and as a plain blob packet in a presence group. The
// result only says whether the group's type allows blobs: a failure to encode, allocate or encrypt
// still returns true and is reported through onGroupBlobSendFailed.
bool Group::sendBlob(std::span<const uint8_t> payload, const char* blobInfoJson, bool silent)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    // Has to run first: the detail for the events and the info handed to the encoder are both read
    // from _outboundParams afterwards.
    _outboundParams.update(blobInfoJson);
    const std::string& detail = _outboundParams.detail();
    // Suppression covers the engine events only, the log lines are still written.
    // TransmitHost::sendTxBeginNotice passes silent, so its notice raises no blob event.
    const bool suppressed = silent || _cfg.disablePacketEvents;
    const bool audio = _cfg.type == ConfigurationObjects::Group::gtAudio;
    if (!audio && _cfg.type != ConfigurationObjects::Group::gtPresence)
    {
        TAVRIC_LOGE(TAG, "failed to send blob  - not an audio or presence group");
        if (!suppressed)
            _engine->onGroupBlobSendFailed(_id.c_str(), detail.c_str());
        return false;
    }
    std::vector<uint8_t> datagram;
    std::string error;
    PooledPtr<IPooledPacket> packet;
    if (GroupBlob::encodeOutbound(audio, _outboundParams.info(), payload.data(), payload.size(), _nodeId, &datagram,
                                  &error))
    {
        packet = _engine->allocatePooledPacket(audio ? IPooledPacket::pptRtp : IPooledPacket::pptBlob);
        if (packet == nullptr)
        {
            TAVRIC_LOGF(TAG, audio ? "cannot allocate outbound rtp packet" : "cannot allocate outbound blob packet");
        }
        else
        {
            packet->assignBuffer(datagram.data(), datagram.size());
            // Dropping the packet here sends an encryption failure down the same path as a failed
            // allocation or encoding: packet is null below, and one event covers all three.
            if (!encryptPacket(*packet))
                packet.reset();
        }
    }
    else
    {
        TAVRIC_LOGE(TAG, "%s", error.c_str());
    }
    if (packet == nullptr)
    {
        if (!suppressed)
            _engine->onGroupBlobSendFailed(_id.c_str(), detail.c_str());
        return true;
    }
    // Raised before the packet is handed on, so it reports a blob that was built and encrypted.
    // Simulated impairment can still drop the packet in the next call.
    if (!suppressed)
        _engine->onGroupBlobSent(_id.c_str(), detail.c_str());
    _internal_sendToNetwork(std::move(packet), audio, true);
    return true;
}

// Sends the caller's bytes with no framing of their own, encrypted if the group is. anyGroupType
// lifts the raw-group restriction for callers that need it. As in sendBlob, false means the
// group's type was refused, while allocation and encryption failures return true and raise the
// failed event.
bool Group::sendRaw(std::span<const uint8_t> payload, const char* paramsJson, bool anyGroupType)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    const std::string detail = GroupBlob::wrapJsonParams(paramsJson);
    const bool events = !_cfg.disablePacketEvents;
    if (_cfg.type != ConfigurationObjects::Group::gtRaw && !anyGroupType)
    {
        TAVRIC_LOGE(TAG, "failed to send raw  - not a raw group");
        if (events)
            _engine->onGroupRawSendFailed(_id.c_str(), detail.c_str());
        return false;
    }
    PooledPtr<IPooledPacket> packet = _engine->allocatePooledPacket(IPooledPacket::pptBlob);
    if (packet == nullptr)
    {
        TAVRIC_LOGF(TAG, "cannot allocate outbound packet");
        if (events)
            _engine->onGroupRawSendFailed(_id.c_str(), detail.c_str());
        return true;
    }
    packet->assignBuffer(payload.data(), payload.size());
    if (!encryptPacket(*packet))
    {
        if (events)
            _engine->onGroupRawSendFailed(_id.c_str(), detail.c_str());
        return true;
    }
    if (events)
        _engine->onGroupRawSent(_id.c_str(), detail.c_str());
    // Raw datagrams neither use UDP relaying nor set off ranger packets.
    _internal_sendToNetwork(std::move(packet), false, false);
    return true;
}

// Sends an RTP packet whose header fields come from the application's JSON, not from the group's
// own transmitter. It returns false for a group that is not audio or for JSON that cannot be read;
// after that point failures return true and show only in the log and the failed event.
bool Group::sendRtp(std::span<const uint8_t> payload, const char* rtpHeaderJson)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    const std::string detail = GroupBlob::wrapJsonParams(rtpHeaderJson);
    const bool events = !_cfg.disablePacketEvents;
    // Logs and raises the failed event together, so each early exit below needs one call. It
    // captures by reference and must not outlive this call.
    auto fail = [&](bool fatal, const char* message) {
        TAVRIC_LOG_AT(fatal ? ILogger::fatal : ILogger::error, TAG, "%s", message);
        if (events)
            _engine->onGroupRtpSendFailed(_id.c_str(), detail.c_str());
    };
    if (_cfg.type != ConfigurationObjects::Group::gtAudio)
    {
        fail(false, "failed to send rtp - not an audio group");
        return false;
    }
    ConfigurationObjects::RtpHeader header;
    if (!header.deserialize(rtpHeaderJson))
    {
        fail(false, "failed to send rtp - cannot deserialize json");
        return false;
    }
    // Must come before the cast to unsigned short further down, which would turn -1 into 65535 and
    // hide the missing type.
    if (header.pt < 0)
    {
        fail(false, "invalid payload type");
        return true;
    }
    PooledPtr<RtpPacket> packet = _engine->allocateRtpPacket();
    if (packet == nullptr)
    {
        fail(true, "cannot allocate outbound rtp packet");
        return true;
    }
    // The payload goes in first, then the header fields, and encryption comes last because it
    // works on the finished packet.
    if (!packet->buildSkeleton(0, payload.data(), payload.size()))
    {
        fail(false, "send rtp buildSkeleton failure");
        return true;
    }
    if (!packet->buildHeader(static_cast<unsigned short>(header.pt), header.marker, header.ssrc, header.seq, header.ts,
                             nullptr, 0, 0))
    {
        fail(false, "send rtp buildHeader failure");
        return true;
    }
    // encryptPacket has already logged the reason, so only the event is raised here instead of
    // going through fail.
    if (!encryptPacket(*packet))
    {
        if (events)
            _engine->onGroupRtpSendFailed(_id.c_str(), detail.c_str());
        return true;
    }
    if (events)
        _engine->onGroupRtpSent(_id.c_str(), detail.c_str());
    _internal_sendToNetwork(std::move(packet), true, true);
    return true;
}

bool Group::registerRtpHandler(uint16_t pt)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    if (_cfg.type != ConfigurationObjects::Group::gtAudio)
    {
        TAVRIC_LOGW(TAG, "failed to register payload id - not an audio group");
        return false;
    }
    _rtpHandlers.insert(pt);
    return true;
}

// True says only that this is an audio group; whether pt had been registered is not reported.
bool Group::unregisterRtpHandler(uint16_t pt)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    if (_cfg.type != ConfigurationObjects::Group::gtAudio)
    {
        TAVRIC_LOGW(TAG, "failed to unregister payload id - not an audio group");
        return false;
    }
    _rtpHandlers.erase(pt);
    return true;
}

// The common part of the four mute operations. muted refers to the group's own flag, refusal is
// the text logged for other group types, and notify picks the engine event. An unchanged value is
// not filtered out: muting twice updates presence and notifies twice.
bool Group::setMuted(bool& muted, bool value, const char* refusal,
                     void (IGroupEngine::*notify)(const char* id, const char* detailJson))
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    if (_cfg.type != ConfigurationObjects::Group::gtAudio)
    {
        TAVRIC_LOGW(TAG, "%s", refusal);
        return false;
    }
    // Set before the presence update and the event, so that whatever reads the flag from there on
    // finds the new value.
    muted = value;
    _engine->updatePresenceForGroup(_id.c_str());
    (_engine->*notify)(_id.c_str(), nullptr);
    return true;
}

bool Group::muteRx()
{
    // The mute state is kept in _cfg.audio.outputMuted itself. It has to change before
    // updateTalkerOutputTraits, which reads it from there; after a refusal that call merely
    // applies the old traits again.
    const bool done =
        setMuted(_cfg.audio.outputMuted, true, "failed to mute rx - not an audio group", &IGroupEngine::onGroupRxMuted);
    updateTalkerOutputTraits();
    return done;
}

bool Group::unmuteRx()
{
    const bool done = setMuted(_cfg.audio.outputMuted, false, "failed to unmute rx - not an audio group",
                               &IGroupEngine::onGroupRxUnmuted);
    updateTalkerOutputTraits();
    return done;
}

bool Group::muteTx()
{
    // The transmitter is switched before setMuted announces the change, so it is already muted
    // when onGroupTxMuted goes out.
    if (_transmitter != nullptr)
        _transmitter->setTxMuted(true);
    return setMuted(_txMuted, true, "failed to mute tx - not an audio group", &IGroupEngine::onGroupTxMuted);
}

bool Group::unmuteTx()
{
    if (_transmitter != nullptr)
        _transmitter->setTxMuted(false);
    return setMuted(_txMuted, false, "failed to unmute tx - not an audio group", &IGroupEngine::onGroupTxUnmuted);
}

bool Group::setRxTag(uint16_t tag)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    if (_cfg.type != ConfigurationObjects::Group::gtAudio)
    {
        TAVRIC_LOGW(TAG, "failed to set rx tag - not an audio group");
        return false;
    }
    _rxTag = tag;
    if (_talkers != nullptr)
        _talkers->setRxTag(tag);
    return true;
}

// Tests for the talker table instead of the group's type, since the rules are kept by the table.
// The result is the table's own verdict on the JSON.
bool Group::setRules(const char* json)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    if (_talkers == nullptr)
    {
        TAVRIC_LOGW(TAG, "failed to set rules - not an audio group");
        return false;
    }
    return _talkers->setRules(json);
}

bool Group::setRxVolume(int left, int right)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    if (_cfg.type != ConfigurationObjects::Group::gtAudio)
    {
        TAVRIC_LOGW(TAG, "failed to set rx volume - not an audio group");
        return false;
    }
    // Kept in the group as well as passed on: a volume set before the talker table exists reaches
    // it when createTalkerTable applies the traits.
    _rxVolumeLeft = left;
    _rxVolumeRight = right;
    updateTalkerOutputTraits();
    _engine->onGroupRxVolumeChanged(_id.c_str(), left, right, nullptr);
    return true;
}

// Takes ownership of the packet and carries it through a fixed order: impairment, rangers,
// counters, log and capture, transport. The packet must already be encrypted if it needs to be, as
// nothing here does that.
void Group::_internal_sendToNetwork(PooledPtr<IPooledPacket> packet, bool relayUdpAllowed, bool withRangers)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    // A packet dropped here leaves no trace: it is not counted or captured, and _lastSendMs stays
    // as it was, so the silence before the next packet keeps growing.
    if (dropsUnderImpairment(TransportImpairmentRuntime::Transmit))
    {
        return;
    }
    // Rangers go ahead of the first packet after a silence. With hangTimerSecs 10, a gap of 10000
    // ms sends them and one of 9999 ms does not. A count or hang time of zero or less turns them
    // off.
    const uint64_t now = GroupClock::nowMs();
    if (withRangers && _cfg.rangerPackets.count > 0 && _cfg.rangerPackets.hangTimerSecs > 0 &&
        now - _lastSendMs >= static_cast<uint64_t>(_cfg.rangerPackets.hangTimerSecs) * 1000)
    {
        TAVRIC_LOGI(TAG, "sending %d ranger packets", _cfg.rangerPackets.count);
        for (int i = 0; i < _cfg.rangerPackets.count; ++i)
        {
            PooledPtr<IPooledPacket> ranger = _engine->allocatePooledPacket(IPooledPacket::pptBlob);
            if (ranger == nullptr)
            {
                TAVRIC_LOGF(TAG, "cannot allocate ranger blob packet");
                // Only the remaining rangers are given up; the packet that set them off is still
                // sent.
                break;
            }
            ranger->assignBuffer(reinterpret_cast<const unsigned char*>(RANGER_PACKET_CONTENT), 5);
            // Rangers take this same path, so they are counted, captured and open to impairment
            // like other packets. Passing false for withRangers keeps a ranger from setting off
            // more rangers.
            _internal_sendToNetwork(std::move(ranger), false, false);
        }
    }
    // Counting, logging and capture need the packet's bytes and so must precede the enqueue, which
    // moves the packet away. They happen even when there is neither a connection nor a relay to
    // send to.
    ++_txPackets;
    _txBytes += packet->getSize();
    if (g_logAllTraffic)
        logNetworkPacket("TX", packet->getBuffer(), packet->getSize());
    if (_txCapper != nullptr)
        _txCapper->writeRecord(packet->getBuffer(), packet->getSize());
    // The chosen connection wins and takes the packet over. Relays are used only without one, and
    // they get a reference, so the packet is released when this call returns.
    if (_txConnection != nullptr)
        _txConnection->enqueue(std::move(packet));
    else if (!_leaves.empty())
        sendToRelays(*packet, relayUdpAllowed);
    _lastSendMs = now;
}

void Group::logNetworkPacket(const char* direction, const unsigned char* bytes, size_t size) const
{
    NetworkPacketLog::write(this, _id.c_str(), direction, bytes, size);
}
