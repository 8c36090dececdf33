/*
 * Builds and reads blob datagrams, in which one packed header names the payload type, the source
 * node and the target node. Outbound, blob info is checked and turned into that header, which goes
 * in front of the payload on a presence group or into an RTP header extension on an audio group.
 * Inbound, the locate functions find header and payload, and infoOf turns their result into the
 * record for the application. A located payload points into the caller's datagram, so that buffer
 * must outlive it. Only OutboundParams keeps state between calls: the last parameter text and what
 * was read from it.
 */
#include "tavric/group/GroupBlob.h"

#include <cstring>

#include "shared/base/Logger.h"
#include "shared/util/Utils.h"

namespace GroupBlob
{
    bool makeHeader(const ConfigurationObjects::BlobInfo& info, const _TavricNodeId_t& source, _TavricBlobHeader_t* out)
    {
        // Zeroing first leaves the reserved byte 0 and, for a blob without a target, an all-zero
        // target id.
        std::memset(out, 0, sizeof(*out));
        out->version = kVersion;
        out->payloadType = uint8_t(info.payloadType);
        out->source = source;
        if (info.target.empty())
            return true;
        return Utils::nodeIdFromString(info.target.c_str(), &out->target);
    }

    ConfigurationObjects::RtpHeader rtpHeaderOf(const RtpHeader::View& header)
    {
        ConfigurationObjects::RtpHeader fields;
        fields.pt = header.payloadType();
        fields.marker = header.marker();
        fields.seq = header.sequence();
        fields.ts = header.timestamp();
        fields.ssrc = header.ssrc();
        return fields;
    }

    std::vector<uint8_t> presenceDatagram(const _TavricBlobHeader_t& header, const uint8_t* data, size_t size)
    {
        std::vector<uint8_t> out(kHeaderSize + size);
        std::memcpy(out.data(), &header, kHeaderSize);
        // An empty blob may come with a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (size != 0)
            std::memcpy(out.data() + kHeaderSize, data, size);
        return out;
    }

    std::vector<uint8_t> audioDatagram(const ConfigurationObjects::RtpHeader& rtp, const _TavricBlobHeader_t& header,
                                       const uint8_t* data, size_t size)
    {
        // The zero fill supplies the last extension byte: the header takes 35, but RTP counts
        // extensions in 4-byte words, 9 here. After 12 bytes of fixed header, 4 of extension
        // header and 36 of data, the payload starts at 52, so 100 payload bytes make a 152-byte
        // datagram.
        std::vector<uint8_t> out(kAudioPayloadOffset + size, 0);
        uint8_t* p = out.data();
        RtpHeader::writeFixed(p, uint8_t(rtp.pt), rtp.marker, rtp.seq, rtp.ts, rtp.ssrc);
        RtpHeader::writeExtensionHeader(p, kExtensionProfile, kExtensionWords);
        std::memcpy(p + RtpHeader::kFixedSize + RtpHeader::kExtensionHeaderSize, &header, kHeaderSize);
        if (size != 0)
            std::memcpy(p + kAudioPayloadOffset, data, size);
        return out;
    }

    Located locateInPresenceDatagram(const uint8_t* bytes, size_t size)
    {
        Located blob;
        // The size is tested before the version byte is read. A datagram of exactly 35 bytes is
        // still a blob, with an empty payload.
        if (bytes == nullptr || size < kHeaderSize || bytes[0] != kVersion)
            return blob;
        blob.isBlob = true;
        std::memcpy(&blob.header, bytes, kHeaderSize);
        blob.payload = bytes + kHeaderSize;
        blob.payloadSize = size - kHeaderSize;
        return blob;
    }

    Located locateInAudioDatagram(const uint8_t* bytes, size_t size)
    {
        Located blob;
        if (RtpUtils::parseHeaderBlob(bytes, size, &blob.header) != 2)
            return blob;
        blob.isBlob = true;
        // The offset comes from the datagram's own header lengths, not from kAudioPayloadOffset,
        // because CSRC entries would shift the payload.
        blob.payload = RtpUtils::getPayloadPtr(bytes, size);
        blob.payloadSize = RtpUtils::getPayloadSize(bytes, size);
        return blob;
    }

    ConfigurationObjects::BlobInfo infoOf(const Located& blob, const uint8_t* rtpDatagram)
    {
        ConfigurationObjects::BlobInfo info;
        info.size = blob.payloadSize;
        info.payloadType = blob.header.payloadType;
        Utils::stringFromNodeId(&blob.header.source, &info.source);
        Utils::stringFromNodeId(&blob.header.target, &info.target);
        // Only fixed fields are read, so the view ends there; a non-null datagram must hold at
        // least that many bytes.
        if (rtpDatagram != nullptr)
            info.rtpHeader = rtpHeaderOf(RtpHeader::View(rtpDatagram, RtpHeader::kFixedSize));
        return info;
    }
}

namespace RtpUtils
{
    int parseHeaderBlob(const uint8_t* bytes, size_t size, _TavricBlobHeader_t* out)
    {
        const RtpHeader::View header(bytes, size);
        // Bounds come before content: without CSRC entries 12 + 4 + 36 = 52 bytes are needed, with
        // one entry 56. A refused datagram leaves out untouched.
        if (!header.extensionHeaderFits() ||
            size < header.extensionOffset() + RtpHeader::kExtensionHeaderSize + 4 * size_t(GroupBlob::kExtensionWords))
            return 0;
        if (header.extensionProfile() != GroupBlob::kExtensionProfile ||
            header.extensionWords() != GroupBlob::kExtensionWords || header.extensionData()[0] != GroupBlob::kVersion)
            return 0;
        std::memcpy(out, header.extensionData(), GroupBlob::kHeaderSize);
        return 2;
    }

    const uint8_t* getPayloadPtr(const uint8_t* bytes, size_t size)
    {
        const size_t header = RtpHeader::View(bytes, size).lengthWithin();
        // A length of 0 marks a header that does not fit. A datagram ending right after its header
        // gives a non-null pointer and size 0.
        return header == 0 ? nullptr : bytes + header;
    }

    size_t getPayloadSize(const uint8_t* bytes, size_t size)
    {
        const size_t header = RtpHeader::View(bytes, size).lengthWithin();
        return header == 0 ? 0 : size - header;
    }
}

namespace GroupBlob
{
    bool encodeOutbound(bool audioGroup, const char* blobInfoJson, const uint8_t* data, size_t size,
                        const _TavricNodeId_t& source, std::vector<uint8_t>* out, std::string* error)
    {
        ConfigurationObjects::BlobInfo info;
        // Unreadable text does not stop the send here; the cleared info still has to pass the
        // checks of the other overload.
        if (!info.deserialize(blobInfoJson))
            info.clear();
        return encodeOutbound(audioGroup, info, data, size, source, out, error);
    }

    // Writes out only on success and error only on failure.
    bool encodeOutbound(bool audioGroup, const ConfigurationObjects::BlobInfo& info, const uint8_t* data, size_t size,
                        const _TavricNodeId_t& source, std::vector<uint8_t>* out, std::string* error)
    {
        _TavricBlobHeader_t header{};
        if (!makeHeader(info, source, &header))
        {
            *error = "failed to send blob - target is not a node id";
            return false;
        }
        // A timeout of 0 or less means no transaction, so target and transaction ID may then be
        // empty.
        if (info.txnTimeoutSecs > 0)
        {
            if (info.target.empty())
            {
                *error = "failed to send blob - transaction in effect but no target";
                return false;
            }
            if (info.txnId.empty())
            {
                *error = "failed to send blob - transaction in effect but no transaction ID";
                return false;
            }
        }
        if (!audioGroup)
        {
            *out = presenceDatagram(header, data, size);
            return true;
        }
        // Tested only here because a presence datagram has no RTP header to put the type in.
        if (info.rtpHeader.pt < 0)
        {
            *error = "invalid payload type";
            return false;
        }
        *out = audioDatagram(info.rtpHeader, header, data, size);
        return true;
    }

    namespace
    {
        void warnParamsNotJson() { TAVRIC_LOGW("Group", "Failed to parse pszJsonParams as JSON: %s", "not JSON"); }
    }

    std::string wrapJsonParams(const char* params)
    {
        ConfigurationObjects::Json value;
        // Null or empty text counts as no parameters and gives null without a warning.
        if (params == nullptr || *params == '\0' || !ConfigurationObjects::Rules::parse(params, value))
        {
            if (params != nullptr && *params != '\0')
                warnParamsNotJson();
            value = nullptr;
        }
        return ConfigurationObjects::Rules::dump(ConfigurationObjects::Json{{"params", value}}, -1);
    }

    void OutboundParams::update(const char* blobInfoJson)
    {
        const char* text = blobInfoJson != nullptr ? blobInfoJson : "";
        // Without _valid, a first call with null or empty text would match the initial empty _text
        // and leave _detail unbuilt.
        if (_valid && _text == text)
        {
            // The same text warns each time it is sent, as a new one would.
            if (!_parsable && *text != '\0')
                warnParamsNotJson();
            return;
        }
        _text = text;
        _detail = wrapJsonParams(blobInfoJson);
        _parsable = _info.deserialize(blobInfoJson);
        if (!_parsable)
            _info.clear();
        _valid = true;
    }
}
