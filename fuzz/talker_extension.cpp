// The talker extension (profile 0x0778) of RTP datagrams: the reader never goes past the declared
// extension or the datagram, and what it read written again reads back the same.

#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "tavric/rtp/RtpPacket.h"

namespace
{
    using Parsed = RtpUtils::_ExtendedParsedTavricRtpHeaderExtension_t;

    // An RTP datagram carrying only the extension data given.
    std::vector<uint8_t> datagramWith(const uint8_t* extension, size_t size)
    {
        const size_t words = (size + 3) / 4;
        std::vector<uint8_t> datagram(RtpPacket::kHeaderSize + 4 + 4 * words, 0);
        datagram[0] = 0x90;
        datagram[12] = RtpUtils::kTalkerExtensionProfile >> 8;
        datagram[13] = RtpUtils::kTalkerExtensionProfile & 0xFF;
        datagram[15] = static_cast<uint8_t>(words);
        std::memcpy(datagram.data() + 16, extension, size);
        return datagram;
    }

    bool printable(const _TavricAlias_t& alias)
    {
        for (uint8_t c : alias.bytes)
            if (c < 0x20 || c > 0x7E)
                return false;
        return true;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    // An exact-size copy, so reading one byte past the datagram is caught.
    const std::vector<uint8_t> datagram(data, data + size);
    Parsed parsed;
    RtpUtils::parseTavricHeader(datagram.data(), datagram.size(), &parsed);
    if (parsed.valid != 1)
        return 0;

    uint8_t extension[RtpUtils::kTalkerExtensionBufferSize] = {};
    const size_t length =
        RtpUtils::buildTavricHeader(parsed.flags, parsed.priority, parsed.xtnFlags, extension, &parsed.alias,
                                    &parsed.nodeId, parsed.subchannelTag, parsed.transmissionId);
    FUZZ_CHECK(length >= 4 && length <= RtpUtils::kMaxTalkerExtensionSize);
    const std::vector<uint8_t> again = datagramWith(extension, length);
    Parsed reread;
    RtpUtils::parseTavricHeader(again.data(), again.size(), &reread);
    FUZZ_CHECK(reread.valid == 1);
    FUZZ_CHECK(reread.flags == parsed.flags && reread.priority == parsed.priority);
    FUZZ_CHECK(reread.xtnFlags == parsed.xtnFlags);
    FUZZ_CHECK(std::memcmp(&reread.nodeId, &parsed.nodeId, sizeof(parsed.nodeId)) == 0);
    FUZZ_CHECK(reread.subchannelTag == parsed.subchannelTag);
    FUZZ_CHECK(reread.transmissionId == parsed.transmissionId);
    if (printable(parsed.alias) && !parsed.specializerPresent)
        FUZZ_CHECK(std::memcmp(&reread.alias, &parsed.alias, sizeof(parsed.alias)) == 0);
    return 0;
}
