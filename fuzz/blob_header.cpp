// Blob headers as both group kinds carry them: a located payload lies inside its datagram and
// runs to its end, and a blob written again from what was read reads back the same.

#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "tavric/group/GroupBlob.h"

namespace
{
    // An empty payload still needs a non-null pointer, equal to data + size. The pointers refer to
    // the caller's buffer, so it must outlive the located blob.
    void checkWithin(const GroupBlob::Located& blob, const uint8_t* data, size_t size)
    {
        FUZZ_CHECK(blob.payload != nullptr);
        FUZZ_CHECK(blob.payload >= data && blob.payload + blob.payloadSize == data + size);
    }

    // The two blobs may lie in different buffers, so contents are compared, not pointers. The RTP
    // header is not covered here.
    void checkSameBlob(const GroupBlob::Located& a, const GroupBlob::Located& b)
    {
        FUZZ_CHECK(b.isBlob);
        FUZZ_CHECK(std::memcmp(&a.header, &b.header, sizeof(a.header)) == 0);
        FUZZ_CHECK(a.payloadSize == b.payloadSize);
        FUZZ_CHECK(a.payloadSize == 0 || std::memcmp(a.payload, b.payload, a.payloadSize) == 0);
    }

    // Compares the written texts, so only what serialize puts out counts.
    void checkInfoReadsBack(const ConfigurationObjects::BlobInfo& info)
    {
        ConfigurationObjects::BlobInfo read;
        FUZZ_CHECK(read.deserialize(info.serialize().c_str()));
        FUZZ_CHECK(read.serialize() == info.serialize());
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();

    const GroupBlob::Located presence = GroupBlob::locateInPresenceDatagram(data, size);
    if (presence.isBlob)
    {
        checkWithin(presence, data, size);
        // Nothing may sit between header and payload: a datagram of kHeaderSize + 5 bytes must
        // give a payloadSize of 5.
        FUZZ_CHECK(presence.payloadSize + GroupBlob::kHeaderSize == size);
        checkInfoReadsBack(GroupBlob::infoOf(presence, nullptr));
        const std::vector<uint8_t> again =
            GroupBlob::presenceDatagram(presence.header, presence.payload, presence.payloadSize);
        FUZZ_CHECK(again.size() == size && std::memcmp(again.data(), data, size) == 0);
    }

    _TavricBlobHeader_t header{};
    // Only a result of 2 counts as a blob header read, and the locator must agree on every input.
    const bool headerRead = RtpUtils::parseHeaderBlob(data, size, &header) == 2;
    const GroupBlob::Located audio = GroupBlob::locateInAudioDatagram(data, size);
    FUZZ_CHECK(audio.isBlob == headerRead);
    // Runs for datagrams without a blob too; a null payload pointer skips the check.
    if (const uint8_t* payload = RtpUtils::getPayloadPtr(data, size))
        FUZZ_CHECK(payload >= data && payload + RtpUtils::getPayloadSize(data, size) == data + size);
    if (audio.isBlob)
    {
        checkWithin(audio, data, size);
        const ConfigurationObjects::BlobInfo info = GroupBlob::infoOf(audio, data);
        checkInfoReadsBack(info);
        const std::vector<uint8_t> again =
            GroupBlob::audioDatagram(info.rtpHeader, audio.header, audio.payload, audio.payloadSize);
        // The rebuild gets the RTP header only through info, so the result is read again instead
        // of compared byte for byte as for presence.
        const GroupBlob::Located reread = GroupBlob::locateInAudioDatagram(again.data(), again.size());
        checkSameBlob(audio, reread);
        // Covers the RTP fields held in info, which checkSameBlob leaves out.
        FUZZ_CHECK(GroupBlob::infoOf(reread, again.data()).serialize() == info.serialize());
    }
    return 0;
}
