#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "configuration/records/GroupReports.h"
#include "shared/base/LogRateLimiter.h"
#include "shared/base/SmartBuffer.h"
#include "shared/base/TavricIds.h"
#include "shared/runtime/QueueChecker.h"
#include "tavric/group/PresenceNodeTable.h"
#include "tavric/rtp/RtpPacket.h"

class GroupEncryption;
class IGroupReceiveEvents;
class InboundTalkerTable;

// The part of a group's receive path that runs on "engineMainQ" once a datagram passed the
// intake: decryption, demultiplexing by group type, blobs, presence descriptors, raw datagrams,
// and the accounting of every failure for the health report. Debug builds check that one queue
// does all of it.
class GroupReceiver
{
public:
    enum GroupType_t : int
    {
        gtAudio = 1,
        gtPresence = 2,
        gtRaw = 3
    };

    // Outcome of one datagram; the codes are those of the health report's counters.
    enum Status_t : int
    {
        stTaken = 0,
        stNotRtp = 1,
        stDecryptionFailed = 3,
        stNotTaken = 4,
        stTakenNoEvent = 5,
        stNoDecoder = 6,
        stDecodedNothing = 7,
        stNoRtpPacket = 8,
        stRtpPacketUnloadable = 9,
        stDecoderStartFailed = 10,
        stLatePacket = 11,
        stJitterBufferInsertionFailed = 12,
        stPresenceUnreadable = 13,
        stGeneralError = 14,
        stQuietlyIgnored = 16,
        stNoInboundProcessor = 17
    };

    struct Settings
    {
        std::string id;
        GroupType_t type = gtAudio;
        bool disablePacketEvents = false;
        bool allowLoopback = false;
        uint16_t blobRtpPayloadType = 66;
        bool ignoreAudioTraffic = false;
        // RTP payload type of RFC 4733 telephone events; 0 takes none.
        int32_t rfc4733RtpPayloadId = 0;
        // Application RTP payload types (the group's set, changed on the same queue).
        const std::set<uint16_t>* rtpHandlers = nullptr;
        // The group, as the traffic log names it.
        const void* owner = nullptr;
        // Streams the group sends for bridged talkers, which come back like its own transmission.
        std::function<bool(uint32_t ssrc)> sendsAs = {};
        // Where talker audio goes (audio groups); without it talker audio is not taken.
        InboundTalkerTable* talkers = nullptr;
        // Whether the group has bridge partners, and the hand-over of a clear datagram to them.
        // What a group forwards: raw datagrams, everything of a bridged presence group, and of
        // an audio group RTCP, application RTP, blobs and telephone events (talker audio goes
        // decoded, through its own path).
        std::function<bool()> bridged = {};
        std::function<void(const uint8_t* bytes, size_t size)> forward = {};
    };

    GroupReceiver(Settings settings, _TavricNodeId_t ownNodeId, GroupEncryption* encryption,
                  IGroupReceiveEvents* events);

    // One datagram as received (encrypted when the group is). ownSsrc is the group's transmit
    // SSRC, whose datagrams are its own looped back.
    // context is the connection's (1 RTCP).
    Status_t process(const uint8_t* bytes, size_t size, uint32_t ownSsrc, uint64_t nowMs, unsigned long context = 0);
    // Health and traffic counters back to 0 (join).
    void resetCounters();
    // A datagram that arrived while the group was not connected: counted, not looked at.
    void countIgnored(size_t size);
    // Drops the RTCP names not refreshed for timeoutMs (housekeeping); their talkers lose the alias.
    void expireRtcpCnames(uint64_t nowMs, uint64_t timeoutMs);
    // Whether the last presence descriptor asked every node to announce itself; clears the request.
    bool takeAnnounceRequest();

    // RTCP names kept at most: any host that reaches the group's RTCP port can make one per SSRC.
    static constexpr size_t kMaxRtcpCnames = 1024;

    // The talker name an RTCP source gave for itself, zero-padded, and when it was last heard.
    struct _RtcpCnameCacheEntry_t
    {
        char cname[16];
        uint64_t lastSeenMs;
    };

    // Reads a compound RTCP datagram without touching it (peers get it forwarded as received):
    // false when a part is malformed; ssrc and cname from the last SDES part with a CNAME.
    static bool processRtcpPacket(const uint8_t* bytes, size_t size, uint32_t* ssrc, std::string* cname);

    PresenceNodeTable& nodes()
    {
        TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
        return _nodes;
    }
    const std::map<uint32_t, _RtcpCnameCacheEntry_t>& rtcpCnames() const
    {
        TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
        return _rtcpCnames;
    }
    const ConfigurationObjects::GroupHealthReport& health() const
    {
        TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
        return _health;
    }
    // The traffic counter of the receive side.
    uint64_t packets() const
    {
        TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
        return _packets;
    }
    uint64_t bytes() const
    {
        TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
        return _bytes;
    }
    // Datagrams refused with an error (every health counter but the quiet refusals).
    uint64_t errors() const
    {
        TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
        return _errors;
    }
    uint64_t errorLines() const
    {
        TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
        return _errorLines;
    }

private:
    // The clear datagram: logged when all traffic is, then taken apart by group type.
    Status_t takeClear(const uint8_t* bytes, size_t size, uint32_t ownSsrc, uint64_t nowMs, unsigned long context);
    Status_t demultiplex(const uint8_t* bytes, size_t size, uint32_t ownSsrc, uint64_t nowMs, unsigned long context);
    Status_t processPresence(const uint8_t* bytes, size_t size, uint64_t nowMs);
    Status_t processAudio(const uint8_t* bytes, size_t size, uint32_t ownSsrc, uint64_t nowMs, unsigned long context);
    // An audio group's RTP past the checks of its sender: application RTP, blobs, then (unless
    // audio is ignored) telephone events and talker audio.
    Status_t processMedia(const uint8_t* bytes, size_t size, uint64_t nowMs, unsigned long context);
    void noteRtcpCname(uint32_t ssrc, const std::string& cname, uint64_t nowMs);
    bool processAsHandledRtp(const uint8_t* bytes, size_t size);
    // A TX-begin notice becomes its talker's header (in _notice); false when it cannot.
    bool convertTxBeginNotice(const uint8_t* payload, size_t size);
    // The RTCP name cached for a source, empty when none.
    std::string_view rtcpCnameOf(uint32_t ssrc) const;
    // Telephone events go to the application as a blob of payload type 6.
    Status_t processTelephoneEvents(const uint8_t* bytes, size_t size);
    // True when the datagram was a blob: raised, or consumed because it is for another node.
    bool processAsBlob(const uint8_t* bytes, size_t size, uint64_t nowMs);
    void account(Status_t status, size_t size, uint64_t nowMs);
    void forward(const uint8_t* bytes, size_t size) const;

    Settings _settings;
    _TavricNodeId_t _ownNodeId;
    GroupEncryption* _encryption;
    IGroupReceiveEvents* _events;
    PresenceNodeTable _nodes;
    SmartBuffer<unsigned char> _clear;
    ConfigurationObjects::GroupHealthReport _health;
    uint64_t _lastHealthReportMs = 0;
    bool _healthReported = false;
    uint64_t _packets = 0;
    uint64_t _bytes = 0;
    uint64_t _errors = 0;
    uint64_t _errorLines = 0;
    bool _lastAnnounceOnReceive = false;
    std::map<uint32_t, _RtcpCnameCacheEntry_t> _rtcpCnames;
    LogRateLimiter _rtcpCnamesFullWarning;
    LogRateLimiter _emptyBlobWarning;
    RtpPacket _notice;
    QueueChecker _queueChecker;
};
