#include "tavric/group/GroupBlob.h"

#include <cstring>

#include "shared/base/Logger.h"
#include "shared/util/Utils.h"

namespace
{
    uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

    uint32_t readU32(const uint8_t* p)
    {
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    }

    void writeU16(uint8_t* p, uint16_t v)
    {
        p[0] = uint8_t(v >> 8);
        p[1] = uint8_t(v);
    }

    void writeU32(uint8_t* p, uint32_t v)
    {
        p[0] = uint8_t(v >> 24);
        p[1] = uint8_t(v >> 16);
        p[2] = uint8_t(v >> 8);
        p[3] = uint8_t(v);
    }

    // Header length as the datagram declares it (CSRCs, extension); 0 when it does not fit.
    size_t declaredRtpHeaderLength(const uint8_t* bytes, size_t size)
    {
        if (bytes == nullptr || size < GroupBlob::kRtpHeaderSize)
            return 0;
        size_t length = GroupBlob::kRtpHeaderSize + 4 * size_t(bytes[0] & 0x0F);
        if ((bytes[0] & 0x10) != 0)
        {
            if (size < length + 4)
                return 0;
            length += 4 + 4 * size_t(readU16(bytes + length + 2));
        }
        return length <= size ? length : 0;
    }
}

namespace GroupBlob
{
    bool makeHeader(const ConfigurationObjects::BlobInfo& info, const _TavricNodeId_t& source, _TavricBlobHeader_t* out)
    {
        std::memset(out, 0, sizeof(*out));
        out->version = kVersion;
        out->payloadType = uint8_t(info.payloadType);
        out->source = source;
        if (info.target.empty())
            return true;
        return Utils::nodeIdFromString(info.target.c_str(), &out->target);
    }

    std::vector<uint8_t> presenceDatagram(const _TavricBlobHeader_t& header, const uint8_t* data, size_t size)
    {
        std::vector<uint8_t> out(kHeaderSize + size);
        std::memcpy(out.data(), &header, kHeaderSize);
        if (size != 0)
            std::memcpy(out.data() + kHeaderSize, data, size);
        return out;
    }

    std::vector<uint8_t> audioDatagram(const ConfigurationObjects::RtpHeader& rtp, const _TavricBlobHeader_t& header,
                                       const uint8_t* data, size_t size)
    {
        std::vector<uint8_t> out(kAudioPayloadOffset + size, 0);
        uint8_t* p = out.data();
        p[0] = 0x90;
        p[1] = uint8_t((rtp.pt & 0x7F) | (rtp.marker ? 0x80 : 0));
        writeU16(p + 2, rtp.seq);
        writeU32(p + 4, rtp.ts);
        writeU32(p + 8, rtp.ssrc);
        writeU16(p + 12, kExtensionProfile);
        writeU16(p + 14, kExtensionWords);
        std::memcpy(p + 16, &header, kHeaderSize);
        if (size != 0)
            std::memcpy(p + kAudioPayloadOffset, data, size);
        return out;
    }

    Located locateInPresenceDatagram(const uint8_t* bytes, size_t size)
    {
        Located blob;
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
        if (rtpDatagram != nullptr)
        {
            info.rtpHeader.pt = rtpDatagram[1] & 0x7F;
            info.rtpHeader.marker = (rtpDatagram[1] & 0x80) != 0;
            info.rtpHeader.seq = readU16(rtpDatagram + 2);
            info.rtpHeader.ts = readU32(rtpDatagram + 4);
            info.rtpHeader.ssrc = readU32(rtpDatagram + 8);
        }
        return info;
    }
}

namespace RtpUtils
{
    int parseHeaderBlob(const uint8_t* bytes, size_t size, _TavricBlobHeader_t* out)
    {
        if (bytes == nullptr || size < GroupBlob::kRtpHeaderSize || (bytes[0] & 0x10) == 0)
            return 0;
        const size_t extension = GroupBlob::kRtpHeaderSize + 4 * size_t(bytes[0] & 0x0F);
        if (size < extension + 4 + 4 * size_t(GroupBlob::kExtensionWords))
            return 0;
        const uint8_t* e = bytes + extension;
        if (readU16(e) != GroupBlob::kExtensionProfile || readU16(e + 2) != GroupBlob::kExtensionWords ||
            e[4] != GroupBlob::kVersion)
            return 0;
        std::memcpy(out, e + 4, GroupBlob::kHeaderSize);
        return 2;
    }

    const uint8_t* getPayloadPtr(const uint8_t* bytes, size_t size)
    {
        const size_t header = declaredRtpHeaderLength(bytes, size);
        return header == 0 ? nullptr : bytes + header;
    }

    size_t getPayloadSize(const uint8_t* bytes, size_t size)
    {
        const size_t header = declaredRtpHeaderLength(bytes, size);
        return header == 0 ? 0 : size - header;
    }
}

namespace GroupBlob
{
    bool encodeOutbound(bool audioGroup, const char* blobInfoJson, const uint8_t* data, size_t size,
                        const _TavricNodeId_t& source, std::vector<uint8_t>* out, std::string* error)
    {
        ConfigurationObjects::BlobInfo info;
        if (!info.deserialize(blobInfoJson))
            info.clear();
        return encodeOutbound(audioGroup, info, data, size, source, out, error);
    }

    bool encodeOutbound(bool audioGroup, const ConfigurationObjects::BlobInfo& info, const uint8_t* data, size_t size,
                        const _TavricNodeId_t& source, std::vector<uint8_t>* out, std::string* error)
    {
        _TavricBlobHeader_t header{};
        if (!makeHeader(info, source, &header))
        {
            *error = "failed to send blob - target is not a node id";
            return false;
        }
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
