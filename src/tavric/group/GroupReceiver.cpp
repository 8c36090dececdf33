/*
 * Takes one received datagram through decryption, the optional traffic log and the handling of the
 * group's type, and ends with a status that account() turns into health counters. Raw groups
 * report and forward the bytes, presence groups feed blobs or the node table, and audio groups
 * sort RTCP, registered payload types, blobs, telephone events and talkers' audio, in that order.
 * Names learned from RTCP are cached by SSRC and kept in step with the talker table. The packet
 * counters, the name cache and the clear-text buffer are shared between calls, so the object
 * belongs to one queue.
 */
#include "tavric/group/GroupReceiver.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "configuration/records/BlobInfo.h"
#include "configuration/records/GroupReports.h"
#include "shared/base/BigEndian.h"
#include "shared/base/Logger.h"
#include "shared/logging/StandardOutputWriter.h"
#include "shared/util/Utils.h"
#include "tavric/group/GroupBlob.h"
#include "tavric/group/GroupEncryption.h"
#include "tavric/group/IGroupReceiveEvents.h"
#include "tavric/group/InboundTalkerTable.h"
#include "tavric/group/NetworkPacketLog.h"
#include "tavric/rtp/RtpPacket.h"

namespace
{
    const char* const TAG = "Group";
    // The comparison in account() is strict, so the next report comes 30000 ms after the last at
    // the earliest.
    constexpr uint64_t kHealthReportSpacingMs = 29999;
    constexpr uint8_t kCiscoCasPayloadType = 123;
    constexpr uint8_t kRtcpSourceDescription = 202;
    constexpr uint8_t kSdesCname = 1;
}

// The settings parameter has been moved from by the time _nodes is built, so the id is read from
// the member, which must be declared before _nodes.
GroupReceiver::GroupReceiver(Settings settings, _TavricNodeId_t ownNodeId, GroupEncryption* encryption,
                             IGroupReceiveEvents* events)
    : _settings(std::move(settings)),
      _ownNodeId(ownNodeId),
      _encryption(encryption),
      _events(events),
      _nodes(_settings.id, events)
{
    _health.id = _settings.id;
}

void GroupReceiver::resetCounters()
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    // A fresh report has lost its id, so it is set again; clearing _healthReported lets the next
    // error be reported at once, whatever the spacing.
    _health = ConfigurationObjects::GroupHealthReport();
    _health.id = _settings.id;
    _healthReported = false;
    _lastHealthReportMs = 0;
    _packets = 0;
    _bytes = 0;
}

// process() calls this itself, so a caller uses it only for datagrams that it does not hand to
// process().
void GroupReceiver::countIgnored(size_t size)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    ++_packets;
    _bytes += size;
}

// Reading the request clears it, so one descriptor is answered once. Call it after process() and
// before the next datagram, whose descriptor would overwrite the flag.
bool GroupReceiver::takeAnnounceRequest()
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    const bool requested = _lastAnnounceOnReceive;
    _lastAnnounceOnReceive = false;
    return requested;
}

void GroupReceiver::forward(const uint8_t* bytes, size_t size) const
{
    if (_settings.forward)
        _settings.forward(bytes, size);
}

GroupReceiver::Status_t GroupReceiver::process(const uint8_t* bytes, size_t size, uint32_t ownSsrc, uint64_t nowMs,
                                               unsigned long context)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    countIgnored(size);
    Status_t status = stTaken;
    if (_encryption != nullptr && _encryption->isEncrypted())
    {
        // The clear bytes live in _clear, which the next datagram reuses; whatever keeps them
        // longer has to copy them.
        const size_t clearSize = _encryption->decrypt(bytes, size, &_clear);
        status = clearSize == 0 ? stDecryptionFailed : takeClear(_clear.data, clearSize, ownSsrc, nowMs, context);
    }
    else
    {
        status = takeClear(bytes, size, ownSsrc, nowMs, context);
    }
    // Counts the size as received, not the decrypted one.
    account(status, size, nowMs);
    return status;
}

GroupReceiver::Status_t GroupReceiver::takeClear(const uint8_t* bytes, size_t size, uint32_t ownSsrc, uint64_t nowMs,
                                                 unsigned long context)
{
    // Written after decryption, so the log holds clear text even for an encrypted group.
    if (g_logAllTraffic)
        NetworkPacketLog::write(_settings.owner, _settings.id.c_str(), "RX", bytes, size);
    return demultiplex(bytes, size, ownSsrc, nowMs, context);
}

GroupReceiver::Status_t GroupReceiver::demultiplex(const uint8_t* bytes, size_t size, uint32_t ownSsrc, uint64_t nowMs,
                                                   unsigned long context)
{
    switch (_settings.type)
    {
    case gtRaw:
        // Turning packet events off silences the application only; bridging targets still get the
        // bytes.
        if (!_settings.disablePacketEvents)
            _events->onGroupRawReceived(_settings.id.c_str(), bytes, size, nullptr);
        forward(bytes, size);
        return stTaken;
    case gtPresence: return processPresence(bytes, size, nowMs);
    case gtAudio: return processAudio(bytes, size, ownSsrc, nowMs, context);
    }
    TAVRIC_LOGF(TAG, "received a packet but don't know what type of group this is");
    return stQuietlyIgnored;
}

GroupReceiver::Status_t GroupReceiver::processPresence(const uint8_t* bytes, size_t size, uint64_t nowMs)
{
    // A bridged presence group only passes what it hears on.
    if (_settings.bridged && _settings.bridged())
    {
        forward(bytes, size);
        return stTaken;
    }
    // Blobs share the group with descriptors and are tried first, so that their bytes never reach
    // the descriptor parser.
    if (processAsBlob(bytes, size, nowMs))
        return stTaken;
    try
    {
        const PresenceNodeTable::Outcome outcome = _nodes.receive(bytes, size, nowMs);
        // Each descriptor that is read replaces the flag, so a later one without the request
        // withdraws an earlier one not yet taken. Blobs leave it alone.
        _lastAnnounceOnReceive = outcome.readable && outcome.announceOnReceive;
        return outcome.readable ? stTaken : stPresenceUnreadable;
    }
    catch (const std::exception&)
    {
        // Peers can send any text, so a parse that throws costs this one datagram and must not
        // leave the queue's task.
        _nodes.warnUnreadable(size, nowMs);
        return stPresenceUnreadable;
    }
    catch (...)
    {
        return stGeneralError;
    }
}

GroupReceiver::Status_t GroupReceiver::processAudio(const uint8_t* bytes, size_t size, uint32_t ownSsrc, uint64_t nowMs,
                                                    unsigned long context)
{
    // RTCP is not RTP: its first byte carries a count where RTP has the CSRC count, a receiver
    // report can be 8 bytes long, and bytes 8 to 11 are no sender's SSRC. Only its version is
    // checked before it is parsed part by part.
    if (context == 1)
    {
        // The top two bits are the version, and 0x80 is version 2; the four bytes are the common
        // header that the walk reads.
        if (size < 4 || (bytes[0] & 0xC0) != 0x80)
            return stNotRtp;
        uint32_t rtcpSsrc = 0;
        std::string cname;
        // A malformed RTCP packet is logged but still forwarded and counted as taken, so it adds
        // nothing to the health report. No name is kept from it, even if an earlier part held one.
        if (!processRtcpPacket(bytes, size, &rtcpSsrc, &cname))
        {
            TAVRIC_LOGD(TAG, "{%p} failed to process rtcp packet", static_cast<void*>(this));
        }
        else if (!cname.empty())
        {
            noteRtcpCname(rtcpSsrc, cname, nowMs);
        }
        forward(bytes, size);
        return stTaken;
    }
    // Version 2, no CSRCs, and the whole declared header inside the datagram.
    const RtpHeader::View rtp(bytes, size);
    // The mask ignores the padding and extension bits: 0x90, with an extension, passes as 0x80,
    // while 0x81, with one CSRC, fails. hasFixedHeader() comes first because the later reads need
    // those bytes.
    if (!rtp.hasFixedHeader() || (rtp.firstByte() & 0xCF) != RtpHeader::kVersion2 || rtp.declaredLength() > size)
        return stNotRtp;
    const uint8_t payloadType = rtp.payloadType();
    const uint32_t ssrc = rtp.ssrc();
    const uint32_t timestamp = rtp.timestamp();
    // All three must match, as payload type 123 alone may be ordinary media.
    if (payloadType == kCiscoCasPayloadType && ssrc == 0 && timestamp == 0)
    {
        TAVRIC_LOGD(TAG, "{%p} discarding what seems to be Cisco CAS", static_cast<void*>(this));
        return stQuietlyIgnored;
    }
    // Without loopback the group must not hear itself, under its own SSRC or any other that it
    // sends as.
    if (!_settings.allowLoopback && (ssrc == ownSsrc || (_settings.sendsAs && _settings.sendsAs(ssrc))))
        return stQuietlyIgnored;
    _TavricBlobHeader_t header{};
    if (payloadType == _settings.blobRtpPayloadType && RtpUtils::parseHeaderBlob(bytes, size, &header) == 2 &&
        header.payloadType == GroupBlob::kTxBeginNoticePayloadType)
    {
        const GroupBlob::Located notice = GroupBlob::locateInAudioDatagram(bytes, size);
        // The notice starts with version 1 and a length, two bytes each. A payload that does not
        // match goes on below as an ordinary blob.
        if (notice.isBlob && notice.payloadSize >= 4 && notice.payload[0] == 0x00 && notice.payload[1] == 0x01)
        {
            // From here on the notice is its talker's header, and goes where that header would:
            // nowhere on a group that ignores audio.
            if (!convertTxBeginNotice(notice.payload, notice.payloadSize))
                return stQuietlyIgnored;
            // _notice now stands in for the datagram, so this talker's SSRC and payload type are
            // those inside the notice.
            return processMedia(_notice.getBuffer(), _notice.getSize(), nowMs, context);
        }
    }
    return processMedia(bytes, size, nowMs, context);
}

GroupReceiver::Status_t GroupReceiver::processMedia(const uint8_t* bytes, size_t size, uint64_t nowMs,
                                                    unsigned long context)
{
    // Registered payload types and blobs come before the ignoreAudioTraffic check, so a group that
    // ignores audio still delivers and forwards them. The handler is asked first and wins when a
    // payload type is both.
    if (processAsHandledRtp(bytes, size) || processAsBlob(bytes, size, nowMs))
    {
        forward(bytes, size);
        return stTaken;
    }
    if (_settings.ignoreAudioTraffic)
        return stQuietlyIgnored;
    const RtpHeader::View rtp(bytes, size);
    // An id of 0 turns telephone events off. One event takes 4 bytes, so a shorter payload falls
    // through to the talkers.
    if (_settings.rfc4733RtpPayloadId != 0 && rtp.payloadType() == _settings.rfc4733RtpPayloadId &&
        RtpUtils::getPayloadSize(bytes, size) > 3)
    {
        const Status_t status = processTelephoneEvents(bytes, size);
        if (status == stTaken)
            forward(bytes, size);
        return status;
    }
    if (_settings.talkers == nullptr)
        return stNotTaken;
    // The table's result is cast by number, so its codes must keep the values of Status_t. Audio
    // taken here is not passed to forward(), unlike the kinds above.
    return static_cast<Status_t>(_settings.talkers->takeAudio(bytes, size, context, nowMs, rtcpCnameOf(rtp.ssrc())));
}

bool GroupReceiver::convertTxBeginNotice(const uint8_t* payload, size_t size)
{
    // Version, length, SSRC, payload type, then the talker's extension data.
    constexpr size_t kFixedPart = 10;
    constexpr size_t kMaxExtension = 46;
    // Accepts payloads of 11 to 56 bytes: a 14-byte notice leaves 4 bytes of extension data, and
    // one of exactly 10 bytes has none and is refused.
    if (size <= kFixedPart || size - kFixedPart > kMaxExtension)
        return false;
    const uint32_t ssrc = BigEndian::read32(payload + 4);
    const uint16_t payloadType = BigEndian::read16(payload + 8);
    // The talker's header alone: it announces the talker before its audio arrives.
    return _notice.buildSkeleton(size - kFixedPart, nullptr, 0) &&
           _notice.buildHeader(payloadType, true, ssrc, 0, 0, payload + kFixedPart, size - kFixedPart,
                               RtpUtils::kTalkerExtensionProfile);
}

// The view points into the cache entry and is good only until that entry is rewritten or erased.
// An unknown SSRC gives an empty view.
std::string_view GroupReceiver::rtcpCnameOf(uint32_t ssrc) const
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    const auto found = _rtcpCnames.find(ssrc);
    if (found == _rtcpCnames.end())
        return {};
    const char* cname = found->second.cname;
    // A name that fills the field has no terminating zero, so the length is bounded by the field.
    return std::string_view(cname, strnlen(cname, sizeof(found->second.cname)));
}

// Walks the parts of a compound packet and picks out the CNAME when it is the first item of a
// source description. With several such parts the last name wins. The outputs stay untouched when
// none is found, which the caller sees as an empty name.
bool GroupReceiver::processRtcpPacket(const uint8_t* bytes, size_t size, uint32_t* ssrc, std::string* cname)
{
    bool result = true;
    size_t offset = 0;
    // offset never passes size, so the subtraction cannot wrap, and fewer than 4 bytes left at the
    // end are ignored.
    while (size - offset >= 4)
    {
        const uint8_t* part = bytes + offset;
        if ((part[0] & 0xC0) != 0x80)
            return false;
        const size_t words = BigEndian::read16(part + 2);
        // The length field counts 32-bit words after the first: 6 gives 6 * 4 + 4 = 28 bytes. A
        // part is thus at least 4 bytes long and the loop always moves on.
        const size_t partSize = words * 4 + 4;
        if (partSize > size - offset)
            return false;
        if (part[1] == kRtcpSourceDescription)
        {
            // SSRC, then the first item's type and length byte, all inside the part.
            if (partSize < 10)
            {
                // A bad item spoils the result but not the walk, as the part's own length still
                // leads to the next one.
                result = false;
            }
            else
            {
                const size_t itemLength = part[9];
                // The text starts at byte 10 and must end within 4 * words + 4, hence the 6: with
                // 6 words, a name of up to 18 bytes fits the 28-byte part.
                if (itemLength + 6 > 4 * words)
                {
                    result = false;
                }
                else if (part[8] == kSdesCname)
                {
                    *ssrc = BigEndian::read32(part + 4);
                    cname->assign(reinterpret_cast<const char*>(part + 10), itemLength);
                }
            }
        }
        offset += partSize;
    }
    return result;
}

void GroupReceiver::noteRtcpCname(uint32_t ssrc, const std::string& cname, uint64_t nowMs)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    char padded[sizeof(_RtcpCnameCacheEntry_t::cname)] = {};
    // Longer names are cut to the field and shorter ones padded with zeros, so comparing the whole
    // field compares the names.
    std::memcpy(padded, cname.data(), std::min(cname.size(), sizeof(padded)));
    auto found = _rtcpCnames.find(ssrc);
    if (found != _rtcpCnames.end())
    {
        found->second.lastSeenMs = nowMs;
        // An unchanged name only has its time refreshed, so the talker table is not told again. A
        // changed one goes on below and needs no room made, as its entry exists.
        if (std::memcmp(found->second.cname, padded, sizeof(padded)) == 0)
            return;
    }
    else if (_rtcpCnames.size() >= kMaxRtcpCnames)
    {
        // The name heard longest ago makes room: a flood of SSRCs cannot keep new talkers unnamed.
        const auto oldest = std::min_element(_rtcpCnames.begin(), _rtcpCnames.end(), [](const auto& a, const auto& b) {
            return a.second.lastSeenMs < b.second.lastSeenMs;
        });
        if (_rtcpCnamesFullWarning.admit(nowMs))
            TAVRIC_LOGW(TAG, "{%p} %zu rtcp names kept - forgetting the one of ssrc %u%s", static_cast<void*>(this),
                        kMaxRtcpCnames, oldest->first, _rtcpCnamesFullWarning.suffix());
        // The talker table is told before the erase, while the iterator still gives the SSRC.
        if (_settings.talkers != nullptr)
            _settings.talkers->setCachedAlias(oldest->first, {});
        _rtcpCnames.erase(oldest);
    }
    _RtcpCnameCacheEntry_t& entry = _rtcpCnames[ssrc];
    std::memcpy(entry.cname, padded, sizeof(padded));
    entry.lastSeenMs = nowMs;
    const std::string_view name = rtcpCnameOf(ssrc);
    TAVRIC_LOGD(TAG, "{%p} rtcp caused cname to change to [%s] for ssrc %u", static_cast<void*>(this),
                std::string(name).c_str(), ssrc);
    if (_settings.talkers != nullptr)
        _settings.talkers->setCachedAlias(ssrc, name);
}

void GroupReceiver::expireRtcpCnames(uint64_t nowMs, uint64_t timeoutMs)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    for (auto it = _rtcpCnames.begin(); it != _rtcpCnames.end();)
    {
        // The first test covers an entry stamped later than nowMs, where the unsigned difference
        // would wrap to a huge age. A timeout of 0 drops every other entry.
        if (nowMs < it->second.lastSeenMs || nowMs - it->second.lastSeenMs < timeoutMs)
        {
            ++it;
            continue;
        }
        if (_settings.talkers != nullptr)
            _settings.talkers->setCachedAlias(it->first, {});
        it = _rtcpCnames.erase(it);
    }
}

GroupReceiver::Status_t GroupReceiver::processTelephoneEvents(const uint8_t* bytes, size_t size)
{
    // Telephone events reach the application as a blob whose payload is the JSON list of the
    // events, with the RTP header in its information.
    const std::vector<ConfigurationObjects::Rfc4733Event> events = ConfigurationObjects::Rfc4733Event::fromPayload(
        RtpUtils::getPayloadPtr(bytes, size), RtpUtils::getPayloadSize(bytes, size));
    ConfigurationObjects::BlobInfo info;
    info.payloadType = GroupBlob::kRfc4733PayloadType;
    info.rtpHeader = GroupBlob::rtpHeaderOf(RtpHeader::View(bytes, size));
    static const char kDtmf[] = "0123456789*#ABCD";
    for (const auto& event : events)
    {
        TAVRIC_LOGD(TAG,
                    "RFC4733: ssrc=%u, ts=%u, eventId:%u ('%c'), endOfEventFlag:%u, reserved:%u, volume:%u, "
                    "duration=%u\n",
                    info.rtpHeader.ssrc, info.rtpHeader.ts, unsigned(event.id),
                    event.id >= 0 && event.id < 16 ? kDtmf[event.id] : '?', unsigned(event.end),
                    unsigned(event.reserved), unsigned(event.volume), unsigned(event.duration));
    }
    const std::string text = ConfigurationObjects::Rfc4733Event::serializeList(events);
    // Any peer can send events: standard output gets the line from a thread of its own, so an
    // output that does not drain never holds up this queue.
    StandardOutputWriter::instance().writeLine("rfc4733EventsJson: " + text);
    // The size is that of the JSON text, not of the RTP payload, and must be set before info is
    // moved into the event.
    info.size = text.size();
    _events->onGroupBlobReceived(_settings.id.c_str(), std::move(info), reinterpret_cast<const uint8_t*>(text.data()),
                                 text.size(), nullptr);
    return stTaken;
}

// True means that the payload type has a registered handler and the datagram was reported; false
// leaves it to the next reader.
bool GroupReceiver::processAsHandledRtp(const uint8_t* bytes, size_t size)
{
    const RtpHeader::View rtp(bytes, size);
    if (_settings.rtpHandlers == nullptr || _settings.rtpHandlers->count(rtp.payloadType()) == 0)
        return false;
    const std::string json = GroupBlob::rtpHeaderOf(rtp).serialize();
    const uint8_t* payload = RtpUtils::getPayloadPtr(bytes, size);
    _events->onGroupRtpReceived(_settings.id.c_str(), json.c_str(), payload, RtpUtils::getPayloadSize(bytes, size),
                                nullptr);
    return true;
}

// True means consumed, not delivered: an empty blob or one for another node also returns true, so
// it is never parsed as a descriptor or decoded as audio.
bool GroupReceiver::processAsBlob(const uint8_t* bytes, size_t size, uint64_t nowMs)
{
    const bool audio = _settings.type == gtAudio;
    if (!audio && _settings.type != gtPresence)
        return false;
    const GroupBlob::Located blob =
        audio ? GroupBlob::locateInAudioDatagram(bytes, size) : GroupBlob::locateInPresenceDatagram(bytes, size);
    if (!blob.isBlob)
        return false;
    if (blob.payloadSize == 0)
    {
        if (_emptyBlobWarning.admit(nowMs))
            TAVRIC_LOGW(TAG, "{%p} no blob bytes in processAsBlob%s", static_cast<void*>(this),
                        _emptyBlobWarning.suffix());
        return true;
    }
    // Addressed to another node: consumed without an event.
    if (!Utils::isNullNodeId(&blob.header.target) && Utils::compareNodeId(&blob.header.target, &_ownNodeId) != 0)
        return true;
    // Only an audio datagram starts with an RTP header, so infoOf() gets the datagram for that
    // type alone.
    _events->onGroupBlobReceived(_settings.id.c_str(), GroupBlob::infoOf(blob, audio ? bytes : nullptr), blob.payload,
                                 blob.payloadSize, nullptr);
    return true;
}

// Every error raises its counter, but the log line and the report to the application are spaced,
// so a flood of bad datagrams yields one of each per interval with the totals so far.
void GroupReceiver::account(Status_t status, size_t size, uint64_t nowMs)
{
    const char* message = nullptr;
    switch (status)
    {
    case stTaken:
    case stNotTaken:
    case stTakenNoEvent:
    // These outcomes are no errors and leave the health report as it was.
    case stQuietlyIgnored: return;
    case stNotRtp:
        ++_health.notRtpErrors;
        message = "{%p} not RTP";
        break;
    case stDecryptionFailed:
        ++_health.decryptionErrors;
        message = "{%p} failed to decrypt inbound packet of %zu bytes";
        break;
    case stPresenceUnreadable:
        ++_health.presenceDeserializationFailures;
        message = "{%p} failed to deserialize presence data";
        break;
    case stGeneralError:
        ++_health.generalErrors;
        message = "{%p} general error";
        break;
    case stNoDecoder:
        ++_health.unsupportDecoderErrors;
        message = "{%p} cannot locate decoder for payload type";
        break;
    case stDecodedNothing:
        ++_health.decoderFailures;
        message = "{%p} cannot decode payload";
        break;
    case stNoRtpPacket:
        ++_health.inboundRtpPacketAllocationFailures;
        message = "{%p} cannot allocate RTP packet";
        break;
    case stRtpPacketUnloadable:
        ++_health.inboundRtpPacketLoadFailures;
        message = "{%p} cannot load RTP packet";
        break;
    case stDecoderStartFailed:
        ++_health.decoderStartFailures;
        message = "{%p} cannot start decoder";
        break;
    case stLatePacket:
        ++_health.latePacketsDiscarded;
        message = "{%p} late packet discarded";
        break;
    case stJitterBufferInsertionFailed:
        ++_health.jitterBufferInsertionFailures;
        message = "{%p} jitter buffer insertion failure";
        break;
    case stNoInboundProcessor:
        ++_health.inboundRtpProcessorAllocationFailures;
        message = "{%p} cannot allocate RTP processor";
        break;
    default:
        ++_health.generalErrors;
        message = "{%p} general error";
        break;
    }
    ++_errors;
    // The first error after a reset is reported at once, as _healthReported is still false.
    if (!_healthReported || nowMs - _lastHealthReportMs > kHealthReportSpacingMs)
    {
        ++_errorLines;
        // Both arguments go to every format, and the ones without %zu ignore the size; a new
        // message must keep the pointer first.
        TAVRIC_LOGE(TAG, message, static_cast<void*>(this), size);
        _healthReported = true;
        _lastHealthReportMs = nowMs;
        const std::string report = _health.serializeWrapped();
        _events->onGroupHealthReport(_settings.id.c_str(), report.c_str(), nullptr);
    }
    _health.lastErrorTs = nowMs;
}
