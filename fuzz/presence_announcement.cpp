// Presence announcements: each datagram read as a descriptor by the node table, which must raise
// every node once before it rediscovers or forgets it; a readable descriptor writes and reads
// back to the same text.
//
//   input  := record*
//   record := seconds-that-pass(1) length(2, big-endian) bytes

#include <algorithm>
#include <string>

#include "FuzzSupport.h"
#include "GroupEventChecks.h"
#include "tavric/group/PresenceNodeTable.h"

namespace
{
    void checkRoundTrip(const uint8_t* bytes, size_t size)
    {
        const std::string text(reinterpret_cast<const char*>(bytes), size);
        ConfigurationObjects::PresenceDescriptor first;
        if (!first.deserialize(text.c_str()))
            return;
        const std::string written = first.serialize();
        ConfigurationObjects::PresenceDescriptor second;
        FUZZ_CHECK(second.deserialize(written.c_str()));
        FUZZ_CHECK(second.serialize() == written);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    Fuzz::onEngineQueue([&] {
        Fuzz::InputReader input(data, size);
        Fuzz::CheckedGroupEvents events;
        PresenceNodeTable table("fuzz", &events);
        table.reportSelf("{00112233-4455-6677-8899-aabbccddeeff}",
                         R"({"identity":{"nodeId":"{00112233-4455-6677-8899-aabbccddeeff}"},"self":true})");
        uint64_t nowMs = 1000;
        while (input.restSize() > 0)
        {
            nowMs += uint64_t(input.byte()) * 1000;
            const size_t length = input.take(input.u16());
            const uint8_t* bytes = input.rest();
            for (size_t i = 0; i < length; ++i)
                input.byte();
            checkRoundTrip(bytes, length);
            table.receive(bytes, length, nowMs);
            table.expire(nowMs);
            FUZZ_CHECK(table.contains("{00112233-4455-6677-8899-aabbccddeeff}"));
            FUZZ_CHECK(table.size() == events.knownNodes());
        }
        table.clear();
        FUZZ_CHECK(table.size() == 0 && events.knownNodes() == 0);
    });
    return 0;
}
