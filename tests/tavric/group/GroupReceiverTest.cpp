/*
 * Feeds hand-built datagrams to a GroupReceiver and checks the returned status, the raised events,
 * the health counters, the log lines and the bytes passed to bridge partners. Small builders
 * produce blob, presence, RTP and RTCP bytes; ReceiverFixture wires a receiver to an event
 * recorder and an encryption object, and encrypts what it feeds when the group has a password.
 * Time is a plain millisecond argument, so expiry and once-a-second limits are tested without
 * sleeping. The exception is the standard output test, which swaps the process's descriptor 1 for
 * a full pipe and measures real time.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "configuration/records/PresenceDescriptor.h"
#include "shared/ExecutorTestSupport.h"
#include "shared/LogLines.h"
#include "shared/RecordingLogger.h"
#include "shared/logging/StandardOutputWriter.h"
#include "shared/util/Utils.h"
#include "tavric/group/GroupBlob.h"
#include "tavric/group/GroupEncryption.h"
#include "tavric/group/GroupReceiver.h"
#include "tavric/group/IGroupReceiveEvents.h"

namespace
{
    const char* const kOwn = "{00112233-4455-6677-8899-aabbccddeeff}";
    // The peer in these tests: blob() names it as the sender, and most presence texts announce it.
    const char* const kOther = "{ffeeddcc-bbaa-9988-7766-554433221100}";
    const char* const kReceiverPassword = "8EF33886AB48537BF091FBBF095A0F71";
    // What a received blob reports as its target when blob() was given an empty one, meaning it is
    // for every node.
    const std::string kNullGuid = "{00000000-0000-0000-0000-000000000000}";

    // One callback as it was raised. The string name selects it in count(); text holds the JSON
    // and bytes the payload, and either stays empty when the callback has none.
    struct RecordedEvent
    {
        std::string name;
        std::string text;
        std::string bytes;
    };

    // Appends each callback to one list in arrival order, so a test can check order and content as
    // well as counts. There is no lock, so callbacks and checks have to run on the same thread.
    class ReceiverEvents : public IGroupReceiveEvents
    {
    public:
        std::vector<RecordedEvent> events;

        void onGroupBlobReceived(const char*, ConfigurationObjects::BlobInfo info, const uint8_t* bytes, size_t size,
                                 const char*) override
        {
            // The payload is copied with its explicit size, so zero bytes inside it survive and
            // the event outlives the receive buffer.
            events.push_back({"blob", info.serialize(), std::string(reinterpret_cast<const char*>(bytes), size)});
        }
        void onGroupRtpReceived(const char*, const char* header, const uint8_t* bytes, size_t size,
                                const char*) override
        {
            events.push_back({"rtp", header, std::string(reinterpret_cast<const char*>(bytes), size)});
        }
        void onGroupRawReceived(const char*, const uint8_t* bytes, size_t size, const char*) override
        {
            events.push_back({"raw", "", std::string(reinterpret_cast<const char*>(bytes), size)});
        }
        void onGroupNodeDiscovered(const char*, const char* json, const char*) override
        {
            events.push_back({"discovered", json, ""});
        }
        void onGroupNodeRediscovered(const char*, const char* json, const char*) override
        {
            events.push_back({"rediscovered", json, ""});
        }
        void onGroupNodeUndiscovered(const char*, const char* json, const char*) override
        {
            events.push_back({"undiscovered", json, ""});
        }
        void onGroupHealthReport(const char*, const char* json, const char*) override
        {
            events.push_back({"health", json, ""});
        }
        void onGroupRxStarted(const char*, const char*) override { events.push_back({"rxStarted", "", ""}); }
        void onGroupRxEnded(const char*, const char*) override { events.push_back({"rxEnded", "", ""}); }
        void onGroupRxSpeakersChanged(const char*, const char* json, const char*) override
        {
            // A std::string cannot be built from a null pointer, so a null speaker list is
            // recorded as empty text.
            events.push_back({"speakers", json != nullptr ? json : "", ""});
        }

        size_t count(const std::string& name) const
        {
            size_t n = 0;
            for (const auto& e : events)
                n += e.name == name ? 1 : 0;
            return n;
        }
    };

    // A text that does not parse fails the calling test but does not stop it, because EXPECT_TRUE
    // is not fatal; the helper still returns an id.
    _TavricNodeId_t nodeId(const char* text)
    {
        _TavricNodeId_t id{};
        EXPECT_TRUE(Utils::nodeIdFromString(text, &id));
        return id;
    }

    // Builds a clear blob datagram sent by kOther. The audio form puts an RTP header with payload
    // type 66 and SSRC 77 in front; the presence form passes no RTP header on, so those two values
    // do not reach the receiver.
    std::vector<uint8_t> blob(bool audio, const char* target, const std::string& payload)
    {
        ConfigurationObjects::BlobInfo info;
        info.payloadType = 2;
        info.target = target;
        info.rtpHeader.pt = 66;
        info.rtpHeader.ssrc = 77;
        _TavricBlobHeader_t header{};
        // The same info is used for the blob header and the RTP header, so the payload type and
        // SSRC set above must be in place before either is built.
        EXPECT_TRUE(GroupBlob::makeHeader(info, nodeId(kOther), &header));
        const auto* data = reinterpret_cast<const uint8_t*>(payload.data());
        return audio ? GroupBlob::audioDatagram(info.rtpHeader, header, data, payload.size())
                     : GroupBlob::presenceDatagram(header, data, payload.size());
    }

    std::vector<uint8_t> receivedBytesOf(const std::string& text)
    {
        return std::vector<uint8_t>(text.begin(), text.end());
    }

    // Everything one receiver needs, with its own state, so each test or table row starts from
    // zero counters and empty tables. The receiver and its callbacks hold pointers into this
    // object, so it must not be copied or moved.
    struct ReceiverFixture
    {
        // The receiver is given the address of this set, so a test can register a payload type
        // after construction and have it apply to the next datagram.
        std::set<uint16_t> handlers;
        ReceiverEvents events;
        GroupEncryption encryption;
        // What the group hands its bridge partners, and whether it has any.
        std::vector<std::vector<uint8_t>> forwarded;
        // Read through the bridged callback when the receiver asks, so a test may set it after
        // construction.
        bool partners = false;
        // Declared last because members are built in declaration order and the receiver takes
        // pointers to the ones above. On destruction it goes first, while they still exist.
        GroupReceiver receiver;

        ReceiverFixture(GroupReceiver::GroupType_t type, bool encrypted)
            : receiver(settings(type), nodeId(kOwn), &encryption, &events)
        {
            // Runs after the receiver already has the pointer to the encryption object, but before
            // a test can feed anything. An empty password gives the unencrypted case that feed()
            // tests for.
            EXPECT_TRUE(encryption.setup(encrypted ? kReceiverPassword : "", false, nullptr, nullptr));
        }

        GroupReceiver::Settings settings(GroupReceiver::GroupType_t type)
        {
            // Payload type 66 is the one blob() writes, and 101 is the one the telephone event
            // datagrams use; changing either here means changing those datagrams too.
            GroupReceiver::Settings s{"g1", type, false, false, 66, false, 101, &handlers};
            s.bridged = [this] { return partners; };
            s.forward = [this](const uint8_t* bytes, size_t size) { forwarded.emplace_back(bytes, bytes + size); };
            return s;
        }

        // Delivers clear bytes the way the group would receive them: as they are without a
        // password, otherwise encrypted with the fixture's own key. Tests that need bytes the key
        // does not fit call receiver.process() directly.
        GroupReceiver::Status_t feed(const std::vector<uint8_t>& clear, uint64_t nowMs = 1000)
        {
            // 12345 is passed as the local SSRC. The tests that expect a datagram to be ignored as
            // the node's own write this same number into its header.
            if (!encryption.isEncrypted())
                return receiver.process(clear.data(), clear.size(), 12345, nowMs);
            // The encrypted size differs from the clear size, so the size returned by encrypt()
            // must be the one handed on.
            SmartBuffer<unsigned char> wire;
            const size_t size = encryption.encrypt(clear.data(), clear.size(), &wire);
            return receiver.process(wire.data, size, 12345, nowMs);
        }
    };
}

TEST_ON_QUEUE(GroupReceiverTest, BlobsAreRaisedForThisNodeAndEveryNodeOnly, "engineMainQ")
{
    // Four combinations: both datagram forms, each with and without encryption, must give the same
    // result apart from the RTP fields.
    for (bool audio : {true, false})
        for (bool encrypted : {false, true})
        {
            ReceiverFixture f(audio ? GroupReceiver::gtAudio : GroupReceiver::gtPresence, encrypted);
            EXPECT_EQ(f.feed(blob(audio, "", "all")), GroupReceiver::stTaken);
            EXPECT_EQ(f.feed(blob(audio, kOwn, "mine")), GroupReceiver::stTaken);
            // A blob for another node is still consumed and reports stTaken, so the status alone
            // does not show whether it was raised; the event count of two does.
            EXPECT_EQ(f.feed(blob(audio, kOther, "theirs")), GroupReceiver::stTaken);
            // Fatal on purpose: the lines below index the first two events.
            ASSERT_EQ(f.events.events.size(), 2u);
            EXPECT_EQ(f.events.events[0].bytes, "all");
            EXPECT_EQ(f.events.events[1].bytes, "mine");

            ConfigurationObjects::BlobInfo info;
            ASSERT_TRUE(info.deserialize(f.events.events[0].text.c_str()));
            EXPECT_EQ(info.target, kNullGuid);
            EXPECT_EQ(info.source, kOther);
            EXPECT_EQ(info.payloadType, 2u);
            // The size counts payload bytes without headers; "all" is 3.
            EXPECT_EQ(info.size, 3u);
            // A presence blob has no RTP header to report, which shows as payload type -1 and SSRC
            // 0.
            EXPECT_EQ(info.rtpHeader.pt, audio ? 66 : -1);
            EXPECT_EQ(info.rtpHeader.ssrc, audio ? 77u : 0u);
        }
}

TEST_ON_QUEUE(GroupReceiverTest, EmptyPresenceBlobRaisesNothing, "engineMainQ")
{
    ReceiverFixture f(GroupReceiver::gtPresence, false);
    EXPECT_EQ(f.feed(blob(false, "", "")), GroupReceiver::stTaken);
    EXPECT_TRUE(f.events.events.empty());
}

TEST_ON_QUEUE(GroupReceiverTest, MalformedDatagramsAreCountedNeverRead, "engineMainQ")
{
    struct Row
    {
        const char* name;
        std::vector<uint8_t> bytes;
        GroupReceiver::Status_t status;
    };
    auto versionOne = blob(true, "", "x");
    // The top two bits of the first byte are the RTP version: 0x50 is 01 01 0000, version 1 with
    // the extension bit still set.
    versionOne[0] = 0x50;
    auto withCsrc = blob(true, "", "x");
    // 0x91 keeps version 2 and the extension bit but gives a contributing source count of 1, which
    // this receiver refuses.
    withCsrc[0] = 0x91;
    std::vector<uint8_t> extensionIn14(14, 0);
    // 0x90 announces an extension, whose 4-byte header would follow the 12-byte RTP header. That
    // needs 16 bytes and only 14 are there.
    extensionIn14[0] = 0x90;
    auto lengthPastEnd = blob(true, "", "x");
    // Byte 15 is the low byte of the extension length, counted in 4-byte words. 0x40 claims at
    // least 64 words, or 256 bytes, after the extension header.
    lengthPastEnd[15] = 0x40;
    auto ownSsrc = blob(true, "", "x");
    // 0x3039 is 12345 in the big-endian SSRC field, the local SSRC given to process() below. The
    // datagram is well formed, so it must be ignored without counting as an error.
    ownSsrc[8] = 0, ownSsrc[9] = 0, ownSsrc[10] = 0x30, ownSsrc[11] = 0x39;
    const std::vector<Row> rows{
        {"11 bytes", std::vector<uint8_t>(11, 0x80), GroupReceiver::stNotRtp},
        {"version 1", versionOne, GroupReceiver::stNotRtp},
        {"CC 1", withCsrc, GroupReceiver::stNotRtp},
        {"extension bit in 14 bytes", extensionIn14, GroupReceiver::stNotRtp},
        {"length word past the end", lengthPastEnd, GroupReceiver::stNotRtp},
        {"own SSRC", ownSsrc, GroupReceiver::stQuietlyIgnored},
    };
    for (const auto& row : rows)
    {
        ReceiverFixture f(GroupReceiver::gtAudio, false);
        // An exact-size heap copy, so a read past the end shows under ASan.
        std::vector<uint8_t> exact(row.bytes);
        exact.shrink_to_fit();
        EXPECT_EQ(f.receiver.process(exact.data(), exact.size(), 12345, 1000), row.status) << row.name;
        EXPECT_EQ(f.events.count("blob"), 0u) << row.name;
        // One bad datagram adds one to this counter and one to the error total; the ignored one
        // leaves both at zero.
        EXPECT_EQ(f.receiver.health().notRtpErrors, row.status == GroupReceiver::stNotRtp ? 1u : 0u) << row.name;
        EXPECT_EQ(f.receiver.errors(), row.status == GroupReceiver::stNotRtp ? 1u : 0u) << row.name;
    }
}

TEST_ON_QUEUE(GroupReceiverTest, UndecryptableAndWrongKeyDatagramsCountAsDecryptionErrors, "engineMainQ")
{
    ReceiverFixture f(GroupReceiver::gtPresence, true);
    const auto clear = blob(false, "", "x");
    // Clear bytes go straight to a receiver that expects encrypted ones, bypassing feed().
    EXPECT_EQ(f.receiver.process(clear.data(), clear.size(), 0, 1000), GroupReceiver::stDecryptionFailed);

    GroupEncryption wrong;
    ASSERT_TRUE(wrong.setup("00112233445566778899AABBCCDDEEFF", false, nullptr, nullptr));
    SmartBuffer<unsigned char> wire;
    const size_t size = wrong.encrypt(clear.data(), clear.size(), &wire);
    const auto status = f.receiver.process(wire.data, size, 0, 1000);
    // Decrypting with another key may fail outright or yield garbage that fails as presence, so
    // the test excludes success instead of naming one status.
    EXPECT_NE(status, GroupReceiver::stTaken);
    EXPECT_EQ(f.events.count("blob"), 0u);
    // The sum covers both outcomes: the clear datagram and the wrongly keyed one must each have
    // added to one of the two counters.
    EXPECT_GE(f.receiver.health().decryptionErrors + f.receiver.health().presenceDeserializationFailures, 2u);
}

TEST_ON_QUEUE(GroupReceiverTest, ThousandBadDatagramsGiveOneErrorLineAndOneReport, "engineMainQ")
{
    ReceiverFixture f(GroupReceiver::gtAudio, false);
    const std::vector<uint8_t> bad(11, 0x80);
    // The times run from 1000 to 1999 ms, so all thousand fall inside one second. Each is counted,
    // but they share one log line and one health report.
    for (int i = 0; i < 1000; ++i)
        f.receiver.process(bad.data(), bad.size(), 0, 1000 + uint64_t(i));
    EXPECT_EQ(f.receiver.health().notRtpErrors, 1000u);
    EXPECT_EQ(f.receiver.errorLines(), 1u);
    EXPECT_EQ(f.events.count("health"), 1u);
    // At 31000 ms, 30 s after the first bad datagram, one more is enough to raise a second report.
    f.receiver.process(bad.data(), bad.size(), 0, 1000 + 30000);
    EXPECT_EQ(f.events.count("health"), 2u);
}

TEST_ON_QUEUE(GroupReceiverTest, RawGroupHandsEveryDatagramOn, "engineMainQ")
{
    ReceiverFixture f(GroupReceiver::gtRaw, true);
    // The bytes have no header of any kind, so in a raw group only decryption stands between the
    // wire and the application.
    EXPECT_EQ(f.feed(receivedBytesOf("opaque")), GroupReceiver::stTaken);
    ASSERT_EQ(f.events.count("raw"), 1u);
    EXPECT_EQ(f.events.events[0].bytes, "opaque");
}

namespace
{
    // Writes a compact descriptor with its keys in alphabetical order. The node text is inserted
    // without escaping, so it must not contain quotes or backslashes.
    std::string presence(const char* node, uint32_t ts, uint32_t nextUpdate, bool announce)
    {
        return std::string(R"({"announceOnReceive":)") + (announce ? "true" : "false") + R"(,"identity":{"nodeId":")" +
               node + R"("},"nextUpdate":)" + std::to_string(nextUpdate) + R"(,"ts":)" + std::to_string(ts) + "}";
    }

    // Presence text is sent with a terminating zero, which counts towards the datagram size: "{not
    // json" has 9 characters and is logged as 10 bytes.
    std::vector<uint8_t> withZero(const std::string& text)
    {
        auto v = receivedBytesOf(text);
        v.push_back(0);
        return v;
    }
}

TEST_ON_QUEUE(GroupReceiverTest, PresenceDiscoveryRediscoveryDepartureAndExpiry, "engineMainQ")
{
    ReceiverFixture f(GroupReceiver::gtPresence, true);
    EXPECT_EQ(f.feed(withZero(presence(kOther, 100, 150, true)), 1000), GroupReceiver::stTaken);
    EXPECT_TRUE(f.receiver.takeAnnounceRequest());
    // Taking the request clears it, so one announcement with announceOnReceive set leads to one
    // answer.
    EXPECT_FALSE(f.receiver.takeAnnounceRequest());
    // The same node is known now, so this raises rediscovered, and it restarts the expiry time
    // from 2000 ms.
    EXPECT_EQ(f.feed(withZero(presence(kOther, 110, 160, false)), 2000), GroupReceiver::stTaken);
    EXPECT_EQ(f.events.count("discovered"), 1u);
    EXPECT_EQ(f.events.count("rediscovered"), 1u);

    // 50 s window: forgotten 75 s after the last announcement, not before.
    f.receiver.nodes().expire(2000 + 74999);
    EXPECT_EQ(f.events.count("undiscovered"), 0u);
    // The window is nextUpdate minus ts, 160 - 110 = 50 s, and a node is kept for one and a half
    // windows. 75000 ms after the refresh at 2000 the limit is reached, and reaching it is enough.
    f.receiver.nodes().expire(2000 + 75000);
    EXPECT_EQ(f.events.count("undiscovered"), 1u);
    EXPECT_EQ(f.receiver.nodes().size(), 0u);

    EXPECT_EQ(f.feed(withZero(presence(kOther, 200, 250, false)), 3000), GroupReceiver::stTaken);
    // A nextUpdate equal to ts leaves no window at all and is taken as a departure: the node is
    // dropped at once, without waiting for expire().
    EXPECT_EQ(f.feed(withZero(presence(kOther, 260, 260, false)), 3500), GroupReceiver::stTaken);
    EXPECT_EQ(f.events.count("undiscovered"), 2u);
    EXPECT_EQ(f.receiver.nodes().size(), 0u);
}

TEST_ON_QUEUE(GroupReceiverTest, OwnNodeNeverExpiresAndUnreadablePresenceIsCounted, "engineMainQ")
{
    ReceiverFixture f(GroupReceiver::gtPresence, false);
    // The own node is rediscovered only when its text changes.
    f.receiver.nodes().reportSelf(kOwn, R"({"self":true})");
    f.receiver.nodes().reportSelf(kOwn, R"({"self":true})");
    EXPECT_EQ(f.events.count("discovered"), 1u);
    EXPECT_EQ(f.events.count("rediscovered"), 0u);
    f.receiver.nodes().reportSelf(kOwn, R"({"self":true,"comment":"x"})");
    EXPECT_EQ(f.events.count("rediscovered"), 1u);
    // Practically the largest time there is, so a node with an expiry time of any kind would be
    // dropped here.
    f.receiver.nodes().expire(UINT64_MAX - 1);
    EXPECT_EQ(f.receiver.nodes().size(), 1u);

    EXPECT_EQ(f.feed(withZero("{not json"), 1000), GroupReceiver::stPresenceUnreadable);
    // An empty datagram is counted as unreadable as well, giving two failures with the broken JSON
    // before it.
    EXPECT_EQ(f.feed({}, 1000), GroupReceiver::stPresenceUnreadable);
    EXPECT_EQ(f.receiver.health().presenceDeserializationFailures, 2u);
}

// A peer's descriptor is never "self", whatever it claims; its text is otherwise passed on.
TEST_ON_QUEUE(GroupReceiverTest, PeerClaimingSelfIsReportedAsAPeer, "engineMainQ")
{
    ReceiverFixture f(GroupReceiver::gtPresence, false);
    std::string claim = presence(kOther, 100, 150, false);
    // Position 1 is just after the opening brace, so the claim becomes the first key and the text
    // stays valid JSON.
    claim.insert(1, R"("self":true,)");
    EXPECT_EQ(f.feed(withZero(claim), 1000), GroupReceiver::stTaken);
    ASSERT_EQ(f.events.count("discovered"), 1u);
    ConfigurationObjects::PresenceDescriptor reported;
    ASSERT_TRUE(reported.deserialize(f.events.events.back().text.c_str()));
    // The text is parsed again here because the receiver must alter it for such a peer, so a byte
    // comparison would not do.
    EXPECT_FALSE(reported.self);
    EXPECT_EQ(reported.identity.nodeId, kOther);

    const std::string plain = presence(kOther, 110, 160, false);
    EXPECT_EQ(f.feed(withZero(plain), 2000), GroupReceiver::stTaken);
    // Without the claim the text arrives byte for byte, with the terminating zero of the datagram
    // removed.
    EXPECT_EQ(f.events.events.back().text, plain);
}

// Anyone who reaches the group can announce new node ids: the table stops at its bound with one
// line a second, known nodes still refresh, and an expired node makes room.
TEST_ON_QUEUE(GroupReceiverTest, PresenceNodesFromAFloodOfIdsStopAtTheBound, "engineMainQ")
{
    RecordingLogger logger;
    ReceiverFixture f(GroupReceiver::gtPresence, false);
    const size_t bound = PresenceNodeTable::kMaxNodes;
    // Makes a distinct, well-formed id per index by writing it as 12 hex digits in the last group.
    // It hides the file's nodeId() inside this test.
    auto nodeId = [](size_t i) {
        char id[64];
        std::snprintf(id, sizeof(id), "{00000000-0000-4000-8000-%012zx}", i);
        return std::string(id);
    };
    // All arrive at the same millisecond, so the 500 refused nodes share one warning, and all
    // accepted ones later expire together.
    for (size_t i = 0; i < bound + 500; ++i)
        f.feed(withZero(presence(nodeId(i).c_str(), 100, 150, false)), 1000);
    EXPECT_EQ(f.receiver.nodes().size(), bound);
    EXPECT_EQ(f.events.count("discovered"), bound);
    EXPECT_EQ(findLines(logger, "W/Group", "nodes, at most").size(), 1u);

    // Node 0 was accepted before the table filled, so it must refresh even while new ids are
    // refused. Its expiry moves to 1500 + 75000 = 76500 ms, past the 76000 used below.
    f.feed(withZero(presence(nodeId(0).c_str(), 110, 160, false)), 1500);
    EXPECT_EQ(f.events.count("rediscovered"), 1u);
    f.receiver.nodes().expire(1000 + 75000); // all but node 0, refreshed later, expire
    EXPECT_EQ(f.receiver.nodes().size(), 1u);
    EXPECT_EQ(f.events.count("undiscovered"), bound - 1);
    EXPECT_EQ(findLines(logger, "W/Group", "has disappeared").size(), 1u) << "they lapse together: one line";
    // This id was among those refused above; now that the table has room, the same id is accepted.
    f.feed(withZero(presence(nodeId(bound + 1).c_str(), 200, 250, false)), 80000);
    EXPECT_TRUE(f.receiver.nodes().contains(nodeId(bound + 1)));
}

// Anyone who reaches the group can send unreadable descriptors: one warning a second at most,
// then the count of those not logged.
TEST_ON_QUEUE(GroupReceiverTest, UnreadablePresenceWarnsOnceASecond, "engineMainQ")
{
    RecordingLogger logger;
    ReceiverFixture f(GroupReceiver::gtPresence, false);
    // 20 datagrams, from 1000 to 2900 ms in steps of 100. Lines appear at 1000 and 2000; the
    // second reports the 9 from 1100 to 1900.
    for (uint64_t now = 1000; now < 3000; now += 100)
        f.feed(withZero("{not json"), now);
    const auto lines = findLines(logger, "W/Group", "not a valid presence descriptor");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "W/Group: not a valid presence descriptor - 10 bytes");
    EXPECT_EQ(lines[1], "W/Group: not a valid presence descriptor - 10 bytes (9 more since the last line)");
    // The limit applies to the log alone: every datagram is still counted.
    EXPECT_EQ(f.receiver.health().presenceDeserializationFailures, 20u);
}

// Anyone who reaches the group can send blobs without payload: consumed, and warned of once a second.
TEST_ON_QUEUE(GroupReceiverTest, EmptyBlobsWarnOnceASecond, "engineMainQ")
{
    for (bool audio : {true, false})
    {
        RecordingLogger logger;
        ReceiverFixture f(audio ? GroupReceiver::gtAudio : GroupReceiver::gtPresence, false);
        for (uint64_t now = 1000; now < 3000; now += 100)
            EXPECT_EQ(f.feed(blob(audio, "", ""), now), GroupReceiver::stTaken);
        const auto lines = findLines(logger, "W/Group", "no blob bytes in processAsBlob");
        ASSERT_EQ(lines.size(), 2u) << (audio ? "audio" : "presence");
        // The same 20 send times as for unreadable presence, so the second line must again account
        // for 9.
        EXPECT_NE(lines[1].find("(9 more since the last line)"), std::string::npos) << lines[1];
        EXPECT_TRUE(f.events.events.empty());
    }
}

namespace
{
    // An RTP datagram of payload type pt carrying payload, with no extension.
    std::vector<uint8_t> rtp(uint8_t pt, const std::vector<uint8_t>& payload)
    {
        // Version 2 without extension or contributing sources, sequence number 7, timestamp 256
        // and SSRC 0x63, which is 99.
        std::vector<uint8_t> d{0x80, pt, 0x00, 0x07, 0, 0, 0x01, 0x00, 0, 0, 0x00, 0x63};
        d.insert(d.end(), payload.begin(), payload.end());
        return d;
    }
}

TEST_ON_QUEUE(GroupReceiverTest, TelephoneEventsAndApplicationRtpReachTheApplication, "engineMainQ")
{
    ReceiverFixture f(GroupReceiver::gtAudio, false);
    // Event 11 ('#'), end of event, volume 10, duration 800; a trailing partial event is left out.
    EXPECT_EQ(f.feed(rtp(101, {11, 0x8A, 0x03, 0x20, 0x05})), GroupReceiver::stTaken);
    ASSERT_EQ(f.events.count("blob"), 1u);
    // 0x8A holds the end bit 0x80, a clear reserved bit 0x40 and volume 10; 0x0320 is the duration
    // 800. An event takes 4 bytes, so the fifth payload byte cannot form another.
    EXPECT_EQ(f.events.events[0].bytes, R"([{"duration":800,"end":true,"id":11,"reserved":0,"volume":10}])");
    ConfigurationObjects::BlobInfo info;
    ASSERT_TRUE(info.deserialize(f.events.events[0].text.c_str()));
    // The event list is delivered as a blob whose payload type tells it apart from blobs sent by
    // peers, which use 2 here.
    EXPECT_EQ(info.payloadType, 6u);
    EXPECT_EQ(info.rtpHeader.pt, 101);
    EXPECT_EQ(info.rtpHeader.ssrc, 99u);

    // A registered payload type goes to the application even when it carries a blob extension.
    auto blobAs96 = blob(true, "", "x");
    // Byte 1 holds the marker bit and the payload type, so writing 96 also keeps the marker clear.
    blobAs96[1] = 96;
    f.handlers.insert(96);
    EXPECT_EQ(f.feed(blobAs96), GroupReceiver::stTaken);
    ASSERT_EQ(f.events.count("rtp"), 1u);
    // The blob extension is skipped before the hand-over: the application gets the payload alone.
    EXPECT_EQ(f.events.events.back().bytes, "x");
    EXPECT_EQ(f.events.events.back().text, R"({"marker":false,"pt":96,"seq":0,"ssrc":77,"ts":0})");
}

namespace
{
    // Standard output replaced by a pipe that is full and that nobody reads until drain() is
    // called, or 3 s pass (stuck()); restored on destruction. Nothing may print meanwhile.
    class UndrainedStandardOutput
    {
    public:
        // Fills the pipe first, then puts it in place of descriptor 1, then starts the rescue
        // thread, so nobody can read or print before the output is blocked.
        UndrainedStandardOutput()
        {
            EXPECT_EQ(0, pipe(_pipe));
            // Non-blocking while filling, so the loop ends when the pipe takes no more; a blocking
            // write would hang here with no reader.
            fcntl(_pipe[1], F_SETFL, O_NONBLOCK);
            const std::vector<char> filler(4096, 'x');
            while (write(_pipe[1], filler.data(), filler.size()) > 0)
            {}
            // Back to blocking: a later write to standard output must really hold its caller, or
            // the test would prove nothing.
            fcntl(_pipe[1], F_SETFL, 0);
            // Text already buffered is sent to the real output before the descriptor changes;
            // otherwise it would end up in the pipe.
            std::fflush(stdout);
            _saved = dup(1);
            dup2(_pipe[1], 1);
            _rescue = std::thread([this] {
                std::unique_lock<std::mutex> guard(_lock);
                // wait_for returns the predicate's value, so this becomes true when 3 s pass
                // without drain(). Draining then starts anyway, which frees a blocked writer and
                // lets the test fail instead of hang.
                _stuck = !_changed.wait_for(guard, std::chrono::seconds(3), [this] { return _draining; });
                // drainUntilDone() takes the same mutex itself, so it has to be released first.
                guard.unlock();
                drainUntilDone();
            });
        }
        ~UndrainedStandardOutput()
        {
            // Wakes the rescue thread if the test has not done so; calling it a second time
            // changes nothing.
            drain();
            {
                std::lock_guard<std::mutex> guard(_lock);
                _done = true;
            }
            // The thread still reads from the pipe, so it must have ended before the descriptors
            // are closed below.
            _rescue.join();
            // Anything still buffered belongs to the replaced output and is flushed into the
            // emptied pipe before the real one returns.
            std::fflush(stdout);
            dup2(_saved, 1);
            close(_saved);
            close(_pipe[0]);
            close(_pipe[1]);
        }
        void drain()
        {
            std::lock_guard<std::mutex> guard(_lock);
            _draining = true;
            _changed.notify_all();
        }
        // Whether a write held up its caller until the rescue drained the pipe.
        bool stuck()
        {
            std::lock_guard<std::mutex> guard(_lock);
            return _stuck;
        }
        // The lines read since draining began, waiting up to 10 s for that many.
        size_t waitForLines(size_t count, const std::string& prefix)
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            std::unique_lock<std::mutex> guard(_lock);
            _changed.wait_until(guard, deadline, [&] { return linesWith(prefix) >= count; });
            return linesWith(prefix);
        }

    private:
        // Counts complete lines only: a prefix without a newline after it is still arriving. The
        // prefix is searched for anywhere, since the first line directly follows the filler, which
        // has no newline. The caller must hold _lock.
        size_t linesWith(const std::string& prefix) const
        {
            size_t n = 0;
            for (size_t at = _read.find(prefix); at != std::string::npos; at = _read.find(prefix, at + 1))
                n += _read.find('\n', at) != std::string::npos ? 1 : 0;
            return n;
        }
        void drainUntilDone()
        {
            // The object keeps the write end open, so end of file would not come; non-blocking
            // reads let the loop look at _done instead.
            fcntl(_pipe[0], F_SETFL, O_NONBLOCK);
            char buffer[4096];
            for (;;)
            {
                // Read without the lock, so waiting callers are not held up; only the shared text
                // and flags need it.
                const ssize_t got = read(_pipe[0], buffer, sizeof(buffer));
                std::lock_guard<std::mutex> guard(_lock);
                if (got > 0)
                {
                    _read.append(buffer, static_cast<size_t>(got));
                    _changed.notify_all();
                    continue;
                }
                // Checked only after a read found nothing, so bytes already in the pipe are
                // collected before the thread ends.
                if (_done)
                    return;
                // Waits on the mutex itself, which the guard holds: it is released during the wait
                // and held again afterwards, so the guard's ownership stays correct.
                _changed.wait_for(_lock, std::chrono::milliseconds(5));
            }
        }

        int _pipe[2] = {-1, -1};
        int _saved = -1;
        std::mutex _lock;
        // The _any form is needed because one wait passes the plain mutex instead of a
        // unique_lock.
        std::condition_variable_any _changed;
        bool _draining = false;
        bool _stuck = false;
        bool _done = false;
        std::string _read;
        std::thread _rescue;
    };
}

// Any peer can send telephone events, and each list is printed to standard output. An output
// that takes nothing must not hold up the receive queue: the application gets every list at once,
// the printed lines wait for the output, and those beyond what may wait are dropped and counted.
TEST_ON_QUEUE(GroupReceiverTest, TelephoneEventsNeverWaitForStandardOutput, "engineMainQ")
{
    RecordingLogger logger;
    ReceiverFixture f(GroupReceiver::gtAudio, false);
    const std::vector<uint8_t> events = rtp(101, {11, 0x8A, 0x03, 0x20});
    // The writer is shared by the whole process, so lines dropped by earlier tests are subtracted.
    const uint64_t droppedBefore = StandardOutputWriter::instance().droppedLines();
    constexpr size_t kLists = 1000;
    // The results live outside the block below so that the checks run after standard output is
    // restored; a failure message printed into the full pipe would itself block.
    std::chrono::steady_clock::duration took{};
    size_t printed = 0;
    uint64_t dropped = 0;
    bool stuck = false;
    {
        UndrainedStandardOutput output;
        const auto began = std::chrono::steady_clock::now();
        for (size_t i = 0; i < kLists; ++i)
            f.feed(events);
        took = std::chrono::steady_clock::now() - began;
        // Read before drain(), so it tells whether feeding alone exceeded the 3 s limit.
        stuck = output.stuck();
        output.drain();
        // All lists have been fed by now, so the count no longer grows and tells how many lines to
        // wait for.
        dropped = StandardOutputWriter::instance().droppedLines() - droppedBefore;
        printed = output.waitForLines(kLists - dropped, "rfc4733EventsJson: [{\"duration\":800,\"end\":true,\"id\":11");
    }
    EXPECT_FALSE(stuck);
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(kLists, f.events.count("blob"));
    // What waited (and the line being written) is printed in full once the output drains; the
    // rest was counted.
    EXPECT_GE(dropped, kLists - StandardOutputWriter::kMaxQueuedLines - 1);
    EXPECT_EQ(kLists - dropped, printed);
    EXPECT_GT(printed, 0u);
    EXPECT_EQ(1u, logger.linesStartingWith("W/StandardOutputWriter: standard output is not taking lines").size());
}

namespace
{
    // Passed as the context argument of process() to mark a datagram as RTCP; the default used
    // elsewhere treats it as group data.
    constexpr unsigned long kRtcpContext = 1;

    // An RTCP length field counts 4-byte words minus one: 6 means 28 bytes, here 4 of header, 4 of
    // SSRC and 20 of recognisable filler.
    std::vector<uint8_t> senderReport(uint32_t ssrc)
    {
        std::vector<uint8_t> part{0x80, 200, 0, 6};
        for (int shift = 24; shift >= 0; shift -= 8)
            part.push_back(uint8_t(ssrc >> shift));
        for (uint8_t i = 0; i < 20; ++i)
            part.push_back(uint8_t(0xA0 + i));
        return part;
    }

    // Builds a source description part with one CNAME item. The item length is a single byte, so
    // names must stay within 255 bytes.
    std::vector<uint8_t> cnamePart(uint32_t ssrc, const std::string& cname)
    {
        std::vector<uint8_t> part{0x81, 202, 0, 0};
        for (int shift = 24; shift >= 0; shift -= 8)
            part.push_back(uint8_t(ssrc >> shift));
        part.push_back(1);
        part.push_back(uint8_t(cname.size()));
        part.insert(part.end(), cname.begin(), cname.end());
        // At least one zero must end the item list, even when the size is already a multiple of 4,
        // hence do-while. "node-9" gives 16 bytes, grows to 20 and gets a length field of 4.
        do
            part.push_back(0);
        while (part.size() % 4 != 0);
        part[3] = uint8_t(part.size() / 4 - 1);
        return part;
    }

    std::vector<uint8_t> joined(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    // Returns the whole fixed field with its zeros, so leftovers of an older, longer name would
    // show. An SSRC that is not cached makes at() throw.
    std::string cachedCname(const GroupReceiver& receiver, uint32_t ssrc)
    {
        const auto& entry = receiver.rtcpCnames().at(ssrc);
        return std::string(entry.cname, sizeof(entry.cname));
    }

    // Takes names of at most 16 characters; a longer one would wrap the unsigned subtraction.
    std::string padded(const std::string& text) { return text + std::string(16 - text.size(), '\0'); }
}

TEST_ON_QUEUE(GroupReceiverTest, RtcpCompoundIsReadWithoutChangingItsBytes, "engineMainQ")
{
    ReceiverFixture f(GroupReceiver::gtAudio, false);
    const auto compound = joined(senderReport(0x01020304), cnamePart(0x01020304, "UNIT-12@north"));
    const auto received = compound;
    EXPECT_EQ(f.receiver.process(received.data(), received.size(), 12345, 1000, kRtcpContext), GroupReceiver::stTaken);
    // The receiver takes a const pointer, and this confirms that parsing left the bytes behind it
    // alone.
    EXPECT_EQ(received, compound);
    EXPECT_EQ(cachedCname(f.receiver, 0x01020304), padded("UNIT-12@north"));
    EXPECT_EQ(f.receiver.rtcpCnames().at(0x01020304).lastSeenMs, 1000u);
    EXPECT_EQ(f.events.events.size(), 0u);

    // Reports from a node that also receives carry report blocks: a count in the first byte.
    auto reporting = senderReport(0x0A0B0C0D);
    // 0x81 is version 2 with one report block. A block is 24 bytes, so the report grows from 28 to
    // 52 bytes and its length field to 52 / 4 - 1 = 12.
    reporting[0] = 0x81;
    reporting[3] = 12;
    reporting.insert(reporting.end(), 24, 0x5A);
    const auto withBlock = joined(reporting, cnamePart(0x0A0B0C0D, "UNIT-7@south"));
    EXPECT_EQ(f.receiver.process(withBlock.data(), withBlock.size(), 12345, 1000, kRtcpContext),
              GroupReceiver::stTaken);
    EXPECT_EQ(cachedCname(f.receiver, 0x0A0B0C0D), padded("UNIT-7@south"));
    // An empty receiver report alone is 8 bytes.
    const std::vector<uint8_t> emptyReceiverReport{0x80, 201, 0, 1, 0, 0, 0, 5};
    EXPECT_EQ(f.receiver.process(emptyReceiverReport.data(), emptyReceiverReport.size(), 12345, 1000, kRtcpContext),
              GroupReceiver::stTaken);
    EXPECT_EQ(f.receiver.health().notRtpErrors, 0u);

    // A name longer than 16 bytes is kept to its first 16.
    const auto longName = joined(senderReport(7), cnamePart(7, "a-very-long-cname@site"));
    EXPECT_EQ(f.receiver.process(longName.data(), longName.size(), 12345, 1000, kRtcpContext), GroupReceiver::stTaken);
    // All 16 bytes are used here, so the cached field has no terminating zero and must be read by
    // its size.
    EXPECT_EQ(cachedCname(f.receiver, 7), "a-very-long-cnam");
}

TEST_ON_QUEUE(GroupReceiverTest, RtcpCnameChangesUpdateTheCacheAndRepeatsOnlyRefreshIt, "engineMainQ")
{
    ReceiverFixture f(GroupReceiver::gtAudio, false);
    auto send = [&f](const std::string& cname, uint64_t nowMs) {
        const auto compound = joined(senderReport(42), cnamePart(42, cname));
        return f.receiver.process(compound.data(), compound.size(), 12345, nowMs, kRtcpContext);
    };
    struct Row
    {
        const char* cname;
        uint64_t nowMs;
    };
    // "alph" shares a prefix with "alpha": still a change.
    for (const Row& row : {Row{"alpha", 1000}, Row{"alpha", 2000}, Row{"beta", 3000}, Row{"alph", 4000}})
    {
        EXPECT_EQ(send(row.cname, row.nowMs), GroupReceiver::stTaken) << row.cname;
        // "beta" is one letter shorter than the "alpha" it replaces, so comparing all 16 bytes
        // would reveal a stale last letter.
        EXPECT_EQ(cachedCname(f.receiver, 42), padded(row.cname)) << row.cname;
        EXPECT_EQ(f.receiver.rtcpCnames().at(42).lastSeenMs, row.nowMs) << row.cname;
    }
    EXPECT_EQ(f.receiver.rtcpCnames().size(), 1u);

    // The last report came at 4000 ms. An entry idle for 44999 ms stays; at exactly 45000 it goes.
    f.receiver.expireRtcpCnames(4000 + 44999, 45000);
    EXPECT_EQ(f.receiver.rtcpCnames().size(), 1u);
    f.receiver.expireRtcpCnames(4000 + 45000, 45000);
    EXPECT_TRUE(f.receiver.rtcpCnames().empty());
}

TEST_ON_QUEUE(GroupReceiverTest, MalformedRtcpIsRefusedWithoutReadingPastItsParts, "engineMainQ")
{
    struct Row
    {
        const char* name;
        std::vector<uint8_t> bytes;
        GroupReceiver::Status_t status;
        bool parses;
    };
    const auto sr = senderReport(9);
    const auto sdes = cnamePart(9, "node-9");
    auto itemPastPart = sdes;
    // Byte 9 is the item's text length and the text starts at 10. A length of 11 would end at 21,
    // one past the 20 bytes of the part.
    itemPastPart[9] = 11; // the text runs past its part
    auto lengthPastEnd = sdes;
    // The part then claims 24 bytes where 20 remain.
    lengthPastEnd[3] += 1;
    auto versionOne = sdes;
    versionOne[0] = 0x41;
    // The status and the parse result differ on purpose: once the first part looks like RTCP, the
    // datagram is taken even if a later part is broken. Only a bad first part gives stNotRtp.
    const std::vector<Row> rows{
        {"SDES part of 4 bytes", joined(sr, {0x81, 202, 0, 0}), GroupReceiver::stTaken, false},
        {"SDES part of 8 bytes", joined(sr, {0x81, 202, 0, 1, 0, 0, 0, 9}), GroupReceiver::stTaken, false},
        {"SDES item longer than its part", joined(sr, itemPastPart), GroupReceiver::stTaken, false},
        {"length past the end", joined(sr, lengthPastEnd), GroupReceiver::stTaken, false},
        {"version 1 after a good part", joined(sr, versionOne), GroupReceiver::stTaken, false},
        {"bad part after a good CNAME", joined(joined(sr, sdes), {0x40, 201, 0, 0}), GroupReceiver::stTaken, false},
        {"version 1 first", versionOne, GroupReceiver::stNotRtp, false},
        {"a lone SR", sr, GroupReceiver::stTaken, true},
    };
    for (const auto& row : rows)
    {
        ReceiverFixture f(GroupReceiver::gtAudio, false);
        // An exact-size heap copy, so a read past the end shows under ASan.
        std::vector<uint8_t> exact(row.bytes);
        exact.shrink_to_fit();
        uint32_t ssrc = 0;
        std::string cname;
        EXPECT_EQ(GroupReceiver::processRtcpPacket(exact.data(), exact.size(), &ssrc, &cname), row.parses) << row.name;
        EXPECT_EQ(f.receiver.process(exact.data(), exact.size(), 12345, 1000, kRtcpContext), row.status) << row.name;
        EXPECT_EQ(exact, row.bytes) << row.name;
        // Holds for every row: a CNAME read before a broken part must not be cached, and a lone
        // sender report carries none.
        EXPECT_TRUE(f.receiver.rtcpCnames().empty()) << row.name;
        EXPECT_EQ(f.receiver.health().notRtpErrors, row.status == GroupReceiver::stNotRtp ? 1u : 0u) << row.name;
        EXPECT_EQ(f.receiver.health().generalErrors, 0u) << row.name;
    }
}

namespace
{
    // Writes the SSRC big-endian into bytes 8 to 11 of an RTP header; the datagram must have at
    // least 12 bytes.
    std::vector<uint8_t> withSsrc(std::vector<uint8_t> datagram, uint32_t ssrc)
    {
        for (int i = 0; i < 4; ++i)
            datagram[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
        return datagram;
    }
}

TEST_ON_QUEUE(GroupReceiverTest, BridgedGroupsPassOnTheirDataButNotTalkerAudio, "engineMainQ")
{
    struct Row
    {
        const char* name;
        GroupReceiver::GroupType_t type;
        bool partners;
        std::vector<uint8_t> clear;
        unsigned long context;
        bool forwarded;
        const char* event; // raised as well, or null
    };
    auto appRtp = rtp(96, {1, 2, 3});
    auto malformedRtcp = cnamePart(9, "node-9");
    malformedRtcp[3] += 1;
    std::vector<uint8_t> notRtp(11, 0x80);
    // Forwarding and raising are independent: bridged presence is passed on without an event, a
    // blob gets both, and talker audio or the node's own blob gets neither here. Unreadable RTCP
    // is still passed on.
    const std::vector<Row> rows{
        {"raw", GroupReceiver::gtRaw, true, receivedBytesOf("opaque"), 0, true, "raw"},
        {"bridged presence", GroupReceiver::gtPresence, true, blob(false, "", "p"), 0, true, nullptr},
        {"unbridged presence", GroupReceiver::gtPresence, false, blob(false, "", "p"), 0, false, "blob"},
        {"RTCP", GroupReceiver::gtAudio, true, joined(senderReport(9), cnamePart(9, "node-9")), kRtcpContext, true,
         nullptr},
        {"unreadable RTCP", GroupReceiver::gtAudio, true, malformedRtcp, kRtcpContext, true, nullptr},
        {"application RTP", GroupReceiver::gtAudio, true, appRtp, 0, true, "rtp"},
        {"blob", GroupReceiver::gtAudio, true, blob(true, "", "a"), 0, true, "blob"},
        {"blob for another node", GroupReceiver::gtAudio, true, blob(true, kOther, "a"), 0, true, nullptr},
        {"telephone event", GroupReceiver::gtAudio, true, rtp(101, {11, 0x8A, 0x03, 0x20}), 0, true, "blob"},
        {"talker audio", GroupReceiver::gtAudio, true, rtp(0, std::vector<uint8_t>(160, 0xFF)), 0, false, nullptr},
        {"own blob", GroupReceiver::gtAudio, true, withSsrc(blob(true, "", "a"), 12345), 0, false, nullptr},
        {"not RTP", GroupReceiver::gtAudio, true, notRtp, 0, false, nullptr},
    };
    for (const auto& row : rows)
    {
        ReceiverFixture f(row.type, true);
        f.handlers.insert(96);
        f.partners = row.partners;
        SmartBuffer<unsigned char> wire;
        // Every row is encrypted, including RTCP, so a match with the clear bytes below also
        // proves that decryption comes before forwarding.
        const size_t size = f.encryption.encrypt(row.clear.data(), row.clear.size(), &wire);
        f.receiver.process(wire.data, size, 12345, 1000, row.context);
        // Partners get the clear bytes, which each encrypts with its own key.
        EXPECT_EQ(f.forwarded,
                  row.forwarded ? std::vector<std::vector<uint8_t>>{row.clear} : std::vector<std::vector<uint8_t>>{})
            << row.name;
        // Summing the kinds catches an unexpected event of another kind; the check below then
        // names the one expected.
        EXPECT_EQ(f.events.count("discovered") + f.events.count("blob") + f.events.count("rtp") + f.events.count("raw"),
                  row.event != nullptr ? 1u : 0u)
            << row.name;
        if (row.event != nullptr)
        {
            EXPECT_EQ(f.events.count(row.event), 1u) << row.name;
        }
    }
}
