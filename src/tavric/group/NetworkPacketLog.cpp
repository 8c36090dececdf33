/*
 * Turns one datagram into readable debug lines. The entry point sorts the bytes into plain RTP or
 * anything else and prints either the header's fields or just the size; a packet with a header
 * extension then goes to a helper that decodes the talker data into a second line. The level is
 * tested before any parsing, so the call costs little while debug logging is off. Only the level
 * is tested here, not g_logAllTraffic.
 */
#include "tavric/group/NetworkPacketLog.h"

#include <cstdio>

#include "shared/base/Logger.h"
#include "tavric/rtp/RtpHeader.h"
#include "tavric/rtp/RtpPacket.h"

std::atomic<bool> g_logAllTraffic{false};

namespace
{
    const char* const TAG = "Group";

    // Version 2 with no CSRCs: the padding and extension bits may be either.
    constexpr uint8_t kPlainRtpMask = 0xCF;

    // Each name passed in ends with a space, so the flags that are set run together inside the
    // brackets, as in "[emergency start ]", and the others leave nothing.
    const char* bit(unsigned value, unsigned mask, const char* name) { return (value & mask) != 0 ? name : ""; }

    void writeTalkerExtension(const void* owner, const char* id, const char* direction, const uint8_t* bytes,
                              size_t size)
    {
        RtpUtils::_ExtendedParsedTavricRtpHeaderExtension_t parsed;
        RtpUtils::parseTavricHeader(bytes, size, &parsed);
        // An extension the parser does not mark valid gets no second line.
        if (parsed.valid != 1)
            return;
        // Two hex digits a byte plus the final zero, room for 16 bytes. Every snprintf ends with a
        // zero that the next pair overwrites: byte 1 fills places 2 and 3 and puts its zero at 4.
        char nodeId[33];
        for (size_t i = 0; i < sizeof(parsed.nodeId.bytes); ++i)
            std::snprintf(nodeId + 2 * i, 3, "%02X", parsed.nodeId.bytes[i]);
        const unsigned flags = parsed.flags;
        const unsigned xtn = parsed.xtnFlags;
        // The precision in '%.16s' stops the print after 16 characters, so an alias that fills its
        // field needs no terminating zero.
        TAVRIC_LOGD(TAG,
                    "{%p} %s %s tavricHdrExt flags=0x%04X [%s%s%s%s%s%s%s] priority=%u xtnFlags=0x%02X [%s%s%s%s] "
                    "alias='%.16s' nodeId=%s subTag=0x%04X txId=0x%08X aliasSpc=%s spc=%u",
                    owner, id, direction, flags, bit(flags, RtpUtils::tfEmergency, "emergency "),
                    bit(flags, RtpUtils::tfEnd, "end "), bit(flags, RtpUtils::tfAuto, "auto "),
                    bit(flags, RtpUtils::tfStickyTid, "stickyTid "),
                    bit(flags, RtpUtils::tfTidInvalidated, "tidInvalidated "),
                    bit(flags, RtpUtils::tfRxMuteSpc, "rxMuteSpc "), bit(flags, RtpUtils::tfStart, "start "),
                    unsigned(parsed.priority), xtn, bit(xtn, RtpUtils::xfAlias, "alias "),
                    bit(xtn, RtpUtils::xfNodeId, "nodeId "), bit(xtn, RtpUtils::xfSubTag, "subTag "),
                    bit(xtn, RtpUtils::xfTxId, "txId "), reinterpret_cast<const char*>(parsed.alias.bytes), nodeId,
                    unsigned(parsed.subchannelTag), unsigned(parsed.transmissionId),
                    parsed.specializerPresent ? "true" : "false", unsigned(parsed.specializer));
    }
}

void NetworkPacketLog::write(const void* owner, const char* id, const char* direction, const uint8_t* bytes,
                             size_t size)
{
    if (!logLevelOn(ILogger::debug))
        return;
    const RtpHeader::View header(bytes, size);
    // A first byte of 0x90 (extension bit set) masks to 0x80 and passes; 0x81 (one CSRC) stays
    // 0x81 and is logged as a blob. An extension whose header length comes back as 0 also makes it
    // a blob.
    const bool rtp = header.hasFixedHeader() && (header.firstByte() & kPlainRtpMask) == RtpHeader::kVersion2 &&
                     (!header.hasExtension() || header.lengthWithin() != 0);
    if (!rtp)
    {
        TAVRIC_LOGD(TAG, "{%p} %s %s size=%zu (non-RTP/blob)", owner, id, direction, size);
        return;
    }
    // The payload figure is all that follows the header, so RTP padding is counted in it.
    TAVRIC_LOGD(TAG, "{%p} %s %s size=%zu ssrc=%u seq=%u ts=%u pt=%u marker=%d payload=%zu%s", owner, id, direction,
                size, unsigned(header.ssrc()), unsigned(header.sequence()), unsigned(header.timestamp()),
                unsigned(header.payloadType()), header.marker() ? 1 : 0, size - header.lengthWithin(),
                header.hasExtension() ? " hdrExt" : "");
    if (header.hasExtension())
        writeTalkerExtension(owner, id, direction, bytes, size);
}
