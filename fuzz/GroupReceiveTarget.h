#pragma once

// The group receive path as "engineMainQ" runs it, without threads or sockets: one input is the
// group's settings followed by datagrams, each with its own control byte and length.
//
//   input   := settings record*
//   settings: bits 0-1 group type (audio, presence, raw, presence), bit 2 no packet events,
//             bit 3 loopback allowed, bit 4 audio traffic ignored
//   record  := control length(2, big-endian) bytes
//   control : bit 0 from the RTCP connection, bit 1 handed over as is (not encrypted first on an
//             encrypted group), bits 2-7 seconds that pass before it arrives

#include <algorithm>
#include <set>
#include <vector>

#include "FuzzSupport.h"
#include "GroupEventChecks.h"
#include "shared/util/Utils.h"
#include "tavric/group/GroupEncryption.h"
#include "tavric/group/GroupReceiver.h"

namespace Fuzz
{
    inline GroupReceiver::GroupType_t groupTypeOf(uint8_t settings)
    {
        switch (settings & 0x03)
        {
        case 0: return GroupReceiver::gtAudio;
        case 2: return GroupReceiver::gtRaw;
        default: return GroupReceiver::gtPresence;
        }
    }

    inline void runGroupReceive(const uint8_t* data, size_t size, GroupEncryption& encryption)
    {
        constexpr uint32_t kOwnSsrc = 12345;
        InputReader input(data, size);
        const uint8_t settings = input.byte();

        _TavricNodeId_t ownNodeId{};
        FUZZ_CHECK(Utils::nodeIdFromString("{00112233-4455-6677-8899-aabbccddeeff}", &ownNodeId));
        const std::set<uint16_t> handlers{96, 100};
        CheckedGroupEvents events;
        GroupReceiver receiver(GroupReceiver::Settings{"fuzz", groupTypeOf(settings), (settings & 0x04) != 0,
                                                       (settings & 0x08) != 0, 66, (settings & 0x10) != 0, 101,
                                                       &handlers},
                               ownNodeId, &encryption, &events);

        uint64_t nowMs = 1000;
        SmartBuffer<unsigned char> wire;
        while (input.restSize() > 0)
        {
            const uint8_t control = input.byte();
            const size_t length = input.take(input.u16());
            std::vector<uint8_t> clear(input.rest(), input.rest() + length);
            for (size_t i = 0; i < length; ++i)
                input.byte();
            nowMs += uint64_t(control >> 2) * 1000;

            const uint8_t* bytes = clear.data();
            size_t wireSize = clear.size();
            if (encryption.isEncrypted() && (control & 0x02) == 0)
            {
                wireSize = encryption.encrypt(clear.data(), clear.size(), &wire);
                FUZZ_CHECK(wireSize > 0 || clear.empty());
                bytes = wire.data;
                events.expectBytesWithin(nullptr, clear.size());
            }
            else
            {
                events.expectBytesWithin(encryption.isEncrypted() ? nullptr : bytes, clear.size());
            }

            const auto status = receiver.process(bytes, wireSize, kOwnSsrc, nowMs, control & 0x01);
            FUZZ_CHECK(status >= GroupReceiver::stTaken && status <= GroupReceiver::stQuietlyIgnored);
            receiver.takeAnnounceRequest();
            receiver.expireRtcpCnames(nowMs, 45000);
            receiver.nodes().expire(nowMs);
            FUZZ_CHECK(receiver.nodes().size() == events.knownNodes());
        }
        receiver.nodes().clear();
        FUZZ_CHECK(events.knownNodes() == 0);
    }
}
