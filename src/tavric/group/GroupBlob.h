#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "configuration/records/BlobInfo.h"
#include "shared/base/TavricIds.h"
#include "tavric/rtp/RtpHeader.h"

// The blob header every blob carries: in front of the datagram on a presence group, as an RTP
// header extension on an audio group.
#pragma pack(push, 1)
struct _TavricBlobHeader_t
{
    uint8_t version;
    uint8_t reserved;
    uint8_t payloadType;
    _TavricNodeId_t source;
    _TavricNodeId_t target;
};
#pragma pack(pop)
static_assert(sizeof(_TavricBlobHeader_t) == 35);

namespace GroupBlob
{
    constexpr size_t kHeaderSize = sizeof(_TavricBlobHeader_t);
    constexpr uint8_t kVersion = 1;
    // Blob payload types the engine itself uses.
    constexpr uint8_t kJsonPayloadType = 2;
    constexpr uint8_t kRfc4733PayloadType = 6;
    constexpr uint8_t kTxBeginNoticePayloadType = 42;
    constexpr uint16_t kExtensionProfile = 0x0779;
    // 36 data bytes: the header and one zero byte.
    constexpr uint16_t kExtensionWords = 9;
    // RTP header, extension header, extension data.
    constexpr size_t kAudioPayloadOffset =
        RtpHeader::kFixedSize + RtpHeader::kExtensionHeaderSize + 4 * kExtensionWords;

    // The header of a blob this node sends. False when the target text is set but is no node id.
    bool makeHeader(const ConfigurationObjects::BlobInfo& info, const _TavricNodeId_t& source,
                    _TavricBlobHeader_t* out);

    // The fields of an RTP header as the application sees them.
    ConfigurationObjects::RtpHeader rtpHeaderOf(const RtpHeader::View& header);

    // A presence-group blob datagram: the header followed by the payload.
    std::vector<uint8_t> presenceDatagram(const _TavricBlobHeader_t& header, const uint8_t* data, size_t size);

    // An audio-group blob datagram: an RTP packet with the header as its profile 0x0779 extension.
    std::vector<uint8_t> audioDatagram(const ConfigurationObjects::RtpHeader& rtp, const _TavricBlobHeader_t& header,
                                       const uint8_t* data, size_t size);

    // Where a received blob lies within its datagram.
    struct Located
    {
        bool isBlob = false;
        _TavricBlobHeader_t header{};
        const uint8_t* payload = nullptr;
        size_t payloadSize = 0;
    };

    // A presence-group datagram read as a blob; not a blob when shorter than the header or of
    // another version (a presence descriptor starts with '{').
    Located locateInPresenceDatagram(const uint8_t* bytes, size_t size);
    // An audio-group RTP datagram read as a blob: extension profile 0x0779, 9 words, version 1.
    Located locateInAudioDatagram(const uint8_t* bytes, size_t size);

    // The information raised with a received blob; an audio group adds the RTP header fields.
    ConfigurationObjects::BlobInfo infoOf(const Located& blob, const uint8_t* rtpDatagram);
}

namespace RtpUtils
{
    // 2 when the RTP datagram carries a blob header (copied into out), else 0.
    int parseHeaderBlob(const uint8_t* bytes, size_t size, _TavricBlobHeader_t* out);
    // The payload after the header, its CSRC list and its extension; null when the datagram is
    // shorter than its header declares.
    const uint8_t* getPayloadPtr(const uint8_t* bytes, size_t size);
    size_t getPayloadSize(const uint8_t* bytes, size_t size);
}

namespace GroupBlob
{
    // The clear datagram of a blob this node sends (the checks of sendBlob before a packet is
    // taken). False with the reason, as logged, in error.
    bool encodeOutbound(bool audioGroup, const char* blobInfoJson, const uint8_t* data, size_t size,
                        const _TavricNodeId_t& source, std::vector<uint8_t>* out, std::string* error);
    // The same from blob info already read (an unreadable text reads as cleared blob info).
    bool encodeOutbound(bool audioGroup, const ConfigurationObjects::BlobInfo& info, const uint8_t* data, size_t size,
                        const _TavricNodeId_t& source, std::vector<uint8_t>* out, std::string* error);

    // {"params": X}: a caller's parameter text as JSON, or null (with a warning) when it is no JSON.
    std::string wrapJsonParams(const char* params);

    // A sender's blob info text, read, with the event detail that names it. Senders repeat one
    // text, so the last one is kept and read again only when the text changes.
    class OutboundParams
    {
    public:
        void update(const char* blobInfoJson);
        const ConfigurationObjects::BlobInfo& info() const { return _info; }
        const std::string& detail() const { return _detail; }

    private:
        bool _valid = false;
        bool _parsable = false;
        std::string _text;
        ConfigurationObjects::BlobInfo _info;
        std::string _detail;
    };
}
