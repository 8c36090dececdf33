/*
 * Feeds hand-built datagrams straight into a group receiver, with no socket and no clock: the time
 * is an argument, so windows and rate limits are tested without waiting. Helpers build blob,
 * presence and RTP datagrams in the clear; the fixture encrypts them when its group is encrypted
 * and passes them to the receiver. The receiver raises its events into a recorder before the call
 * returns, so a test can compare the status, the recorded events and the health counters right
 * after each datagram.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "shared/Utils.h"
#include "tavric/GroupBlob.h"
#include "tavric/GroupEncryption.h"
#include "tavric/GroupReceiver.h"
#include "tavric/IGroupReceiveEvents.h"

namespace
{
// kOwn is the id the receiver is given as its own; kOther is the sender of the blobs and
// announcements built here.
const char* const kOwn = "{00112233-4455-6677-8899-aabbccddeeff}";
const char* const kOther = "{ffeeddcc-bbaa-9988-7766-554433221100}";
const char* const kPassword = "8EF33886AB48537BF091FBBF095A0F71";
// What an empty blob target reads as at the receiver.
const std::string kNullGuid = "{00000000-0000-0000-0000-000000000000}";

struct RecordedEvent
{
    std::string name;
    std::string text;
    std::string bytes;
};

// Keeps events in the order they were raised, under short names such as "blob" or "discovered". It
// needs no lock, as the receiver calls it on the test's own thread.
class RecordingEvents : public IGroupReceiveEvents
{
public:
    std::vector<RecordedEvent> events;

    void onGroupBlobReceived(const char*, const char* info, const uint8_t* bytes, size_t size, const char*) override
    {
        events.push_back({"blob", info, std::string(reinterpret_cast<const char*>(bytes), size)});
    }
    void onGroupRtpReceived(const char*, const char* header, const uint8_t* bytes, size_t size, const char*) override
    {
        events.push_back({"rtp", header, std::string(reinterpret_cast<const char*>(bytes), size)});
    }
    void onGroupRawReceived(const char*, const uint8_t* bytes, size_t size, const char*) override
    {
        events.push_back({"raw", "", std::string(reinterpret_cast<const char*>(bytes), size)});
    }
    void onGroupNodeDiscovered(const char*, const char* json, const char*) override { events.push_back({"discovered", json, ""}); }
    void onGroupNodeRediscovered(const char*, const char* json, const char*) override { events.push_back({"rediscovered", json, ""}); }
    void onGroupNodeUndiscovered(const char*, const char* json, const char*) override { events.push_back({"undiscovered", json, ""}); }
    void onGroupHealthReport(const char*, const char* json, const char*) override { events.push_back({"health", json, ""}); }

    size_t count(const std::string& name) const
    {
        size_t n = 0;
        for (const auto& e : events)
            n += e.name == name ? 1 : 0;
        return n;
    }
};

_TavricNodeId_t nodeId(const char* text)
{
    // The check is an EXPECT, since ASSERT cannot be used in a function that returns a value; on
    // failure the zeroed id is returned.
    _TavricNodeId_t id{};
    EXPECT_TRUE(Utils::nodeIdFromString(text, &id));
    return id;
}

// A clear datagram as kOther would send it. The RTP fields are filled in for both kinds, but only
// the audio datagram has an RTP header to hold them.
std::vector<uint8_t> blob(bool audio, const char* target, const std::string& payload)
{
    ConfigurationObjects::BlobInfo info;
    info.payloadType = 2;
    info.target = target;
    info.rtpHeader.pt = 66;
    info.rtpHeader.ssrc = 77;
    _TavricBlobHeader_t header{};
    EXPECT_TRUE(GroupBlob::makeHeader(info, nodeId(kOther), &header));
    const auto* data = reinterpret_cast<const uint8_t*>(payload.data());
    return audio ? GroupBlob::audioDatagram(info.rtpHeader, header, data, payload.size())
                 : GroupBlob::presenceDatagram(header, data, payload.size());
}

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The receiver is given pointers to the three members above it, so it must stay last: built after
// them and destroyed before them. As it holds the set of handlers by pointer, a test may register
// a payload type after construction.
struct Fixture
{
    std::set<uint16_t> handlers;
    RecordingEvents events;
    GroupEncryption encryption;
    GroupReceiver receiver;

    // 101 is the payload type under which the telephone event test sends. The password is set in
    // the body, after the receiver was built, but before the first datagram; an empty one leaves
    // the group unencrypted.
    Fixture(GroupReceiver::GroupType_t type, bool encrypted)
        : receiver(GroupReceiver::Settings{"g1", type, false, false, 66, false, 101, &handlers}, nodeId(kOwn), &encryption, &events)
    {
        EXPECT_TRUE(encryption.setup(encrypted ? kPassword : "", false, nullptr, nullptr));
    }

    // Passes 12345 as the receiver's own SSRC, which no helper here uses for a sender, so nothing
    // fed this way is dropped as the node's own.
    GroupReceiver::Status_t feed(const std::vector<uint8_t>& clear, uint64_t nowMs = 1000)
    {
        if (!encryption.isEncrypted())
            return receiver.process(clear.data(), clear.size(), 12345, nowMs);
        SmartBuffer<unsigned char> wire;
        // The encrypted size may differ from the clear one, so the returned size is the one to
        // process.
        const size_t size = encryption.encrypt(clear.data(), clear.size(), &wire);
        return receiver.process(wire.data, size, 12345, nowMs);
    }
};
}

TEST(GroupReceiverTest, BlobsAreRaisedForThisNodeAndEveryNodeOnly)
{
    for (bool audio : {true, false})
        for (bool encrypted : {false, true})
        {
            Fixture f(audio ? GroupReceiver::gtAudio : GroupReceiver::gtPresence, encrypted);
            EXPECT_EQ(f.feed(blob(audio, "", "all")), GroupReceiver::stTaken);
            EXPECT_EQ(f.feed(blob(audio, kOwn, "mine")), GroupReceiver::stTaken);
            // A blob for another node is still stTaken: it was well formed, just not for this
            // node. Only the number of events shows that it was held back.
            EXPECT_EQ(f.feed(blob(audio, kOther, "theirs")), GroupReceiver::stTaken);
            ASSERT_EQ(f.events.events.size(), 2u);
            EXPECT_EQ(f.events.events[0].bytes, "all");
            EXPECT_EQ(f.events.events[1].bytes, "mine");

            ConfigurationObjects::BlobInfo info;
            ASSERT_TRUE(info.deserialize(f.events.events[0].text.c_str()));
            EXPECT_EQ(info.target, kNullGuid);
            EXPECT_EQ(info.source, kOther);
            EXPECT_EQ(info.payloadType, 2u);
            EXPECT_EQ(info.size, 3u);
            // A presence datagram has no RTP header, so these fields keep -1 and 0 there, although
            // blob() set 66 and 77.
            EXPECT_EQ(info.rtpHeader.pt, audio ? 66 : -1);
            EXPECT_EQ(info.rtpHeader.ssrc, audio ? 77u : 0u);
        }
}

TEST(GroupReceiverTest, EmptyPresenceBlobRaisesNothing)
{
    Fixture f(GroupReceiver::gtPresence, false);
    EXPECT_EQ(f.feed(blob(false, "", "")), GroupReceiver::stTaken);
    EXPECT_TRUE(f.events.events.empty());
}

// The rows built from blob() change one thing in a valid audio datagram, so the status can be put
// down to that change.
TEST(GroupReceiverTest, MalformedDatagramsAreCountedNeverRead)
{
    struct Row
    {
        const char* name;
        std::vector<uint8_t> bytes;
        GroupReceiver::Status_t status;
    };
    auto versionOne = blob(true, "", "x");
    // The top two bits of the first byte are the RTP version: 0x50 is 01 01 0000 in binary, so
    // version 1 with the extension bit still set.
    versionOne[0] = 0x50;
    auto withCsrc = blob(true, "", "x");
    // 0x91 is version 2 with the extension bit, and a contributing source count of 1 in the low
    // four bits.
    withCsrc[0] = 0x91;
    std::vector<uint8_t> extensionIn14(14, 0);
    // The extension bit promises a 4-byte extension header after the 12-byte RTP header, which
    // needs 16 bytes where only 14 exist.
    extensionIn14[0] = 0x90;
    auto lengthPastEnd = blob(true, "", "x");
    // Byte 15 is the low byte of the extension's length, counted in 32-bit words: 0x40 claims at
    // least 64 words, or 256 bytes.
    lengthPastEnd[15] = 0x40;
    auto ownSsrc = blob(true, "", "x");
    // Bytes 8 to 11 hold the SSRC in network order: 0x00003039 is 12345, the own SSRC passed to
    // process below.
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
        // A new fixture for each row, so the error counter can only be 0 or 1. The node's own
        // datagram coming back is no error and leaves it at 0.
        Fixture f(GroupReceiver::gtAudio, false);
        // An exact-size heap copy, so a read past the end shows under ASan.
        std::vector<uint8_t> exact(row.bytes);
        exact.shrink_to_fit();
        EXPECT_EQ(f.receiver.process(exact.data(), exact.size(), 12345, 1000), row.status) << row.name;
        EXPECT_EQ(f.events.count("blob"), 0u) << row.name;
        EXPECT_EQ(f.receiver.health().notRtpErrors, row.status == GroupReceiver::stNotRtp ? 1u : 0u) << row.name;
    }
}

TEST(GroupReceiverTest, UndecryptableAndWrongKeyDatagramsCountAsDecryptionErrors)
{
    Fixture f(GroupReceiver::gtPresence, true);
    const auto clear = blob(false, "", "x");
    // Goes round feed, which would encrypt: clear bytes reach a group that expects encrypted ones.
    EXPECT_EQ(f.receiver.process(clear.data(), clear.size(), 0, 1000), GroupReceiver::stDecryptionFailed);

    GroupEncryption wrong;
    ASSERT_TRUE(wrong.setup("00112233445566778899AABBCCDDEEFF", false, nullptr, nullptr));
    SmartBuffer<unsigned char> wire;
    const size_t size = wrong.encrypt(clear.data(), clear.size(), &wire);
    // With the wrong key, decryption may fail outright or yield bytes that are no readable
    // presence. Either is accepted, so the last check adds up both counters: one for the clear
    // datagram and one for this.
    const auto status = f.receiver.process(wire.data, size, 0, 1000);
    EXPECT_NE(status, GroupReceiver::stTaken);
    EXPECT_EQ(f.events.count("blob"), 0u);
    EXPECT_GE(f.receiver.health().decryptionErrors + f.receiver.health().presenceDeserializationFailures, 2u);
}

TEST(GroupReceiverTest, ThousandBadDatagramsGiveOneErrorLineAndOneReport)
{
    Fixture f(GroupReceiver::gtAudio, false);
    const std::vector<uint8_t> bad(11, 0x80);
    // The datagrams arrive from 1000 to 1999 ms, all within one second. Each one is counted, but
    // only one error line and one health report come of them.
    for (int i = 0; i < 1000; ++i)
        f.receiver.process(bad.data(), bad.size(), 0, 1000 + uint64_t(i));
    EXPECT_EQ(f.receiver.health().notRtpErrors, 1000u);
    EXPECT_EQ(f.receiver.errorLines(), 1u);
    EXPECT_EQ(f.events.count("health"), 1u);
    // At 31000 ms, 30 s after the first bad datagram, a further one raises a second report:
    // reports are spaced out, not given once and for all.
    f.receiver.process(bad.data(), bad.size(), 0, 1000 + 30000);
    EXPECT_EQ(f.events.count("health"), 2u);
}

TEST(GroupReceiverTest, RawGroupHandsEveryDatagramOn)
{
    Fixture f(GroupReceiver::gtRaw, true);
    // Six bytes are fewer than an RTP header, yet they pass, as a raw group's content is not
    // parsed. It is still decrypted: the application gets the clear text.
    EXPECT_EQ(f.feed(bytesOf("opaque")), GroupReceiver::stTaken);
    ASSERT_EQ(f.events.count("raw"), 1u);
    EXPECT_EQ(f.events.events[0].bytes, "opaque");
}

namespace
{
// An announcement's JSON. Both times are in seconds and their difference is how long the
// announcement holds: 100 and 150 give a 50 s window, while equal times announce a departure.
std::string presence(const char* node, uint32_t ts, uint32_t nextUpdate, bool announce)
{
    return std::string(R"({"announceOnReceive":)") + (announce ? "true" : "false") + R"(,"identity":{"nodeId":")" +
           node + R"("},"nextUpdate":)" + std::to_string(nextUpdate) + R"(,"ts":)" + std::to_string(ts) + "}";
}

std::vector<uint8_t> withZero(const std::string& text)
{
    // Presence text travels with its terminating zero, which is added here because bytesOf leaves
    // it out.
    auto v = bytesOf(text);
    v.push_back(0);
    return v;
}
}

TEST(GroupReceiverTest, PresenceDiscoveryRediscoveryDepartureAndExpiry)
{
    Fixture f(GroupReceiver::gtPresence, true);
    EXPECT_EQ(f.feed(withZero(presence(kOther, 100, 150, true)), 1000), GroupReceiver::stTaken);
    // Taking the request clears it, so an announcement with announceOnReceive set asks for one
    // answer only; the second call finds nothing.
    EXPECT_TRUE(f.receiver.takeAnnounceRequest());
    EXPECT_FALSE(f.receiver.takeAnnounceRequest());
    EXPECT_EQ(f.feed(withZero(presence(kOther, 110, 160, false)), 2000), GroupReceiver::stTaken);
    EXPECT_EQ(f.events.count("discovered"), 1u);
    EXPECT_EQ(f.events.count("rediscovered"), 1u);

    // 50 s window: forgotten 75 s after the last announcement, not before.
    f.receiver.nodes().expire(2000 + 74999);
    EXPECT_EQ(f.events.count("undiscovered"), 0u);
    // The 75 s are one and a half times the 50 s window, counted from the local arrival at 2000 ms
    // and not from the sender's ts.
    f.receiver.nodes().expire(2000 + 75000);
    EXPECT_EQ(f.events.count("undiscovered"), 1u);
    EXPECT_EQ(f.receiver.nodes().size(), 0u);

    EXPECT_EQ(f.feed(withZero(presence(kOther, 200, 250, false)), 3000), GroupReceiver::stTaken);
    // ts equals nextUpdate, so this is a departure: the node is dropped at once, with no call to
    // expire. The count of 2 includes the expiry above.
    EXPECT_EQ(f.feed(withZero(presence(kOther, 260, 260, false)), 3500), GroupReceiver::stTaken);
    EXPECT_EQ(f.events.count("undiscovered"), 2u);
    EXPECT_EQ(f.receiver.nodes().size(), 0u);
}

TEST(GroupReceiverTest, OwnNodeNeverExpiresAndUnreadablePresenceIsCounted)
{
    Fixture f(GroupReceiver::gtPresence, false);
    // The own node follows the same pattern as others: the first report is a discovery, the next a
    // rediscovery.
    f.receiver.nodes().reportSelf(kOwn, R"({"self":true})");
    f.receiver.nodes().reportSelf(kOwn, R"({"self":true})");
    EXPECT_EQ(f.events.count("discovered"), 1u);
    EXPECT_EQ(f.events.count("rediscovered"), 1u);
    // A time far beyond any window; the one node left is the own one.
    f.receiver.nodes().expire(UINT64_MAX - 1);
    EXPECT_EQ(f.receiver.nodes().size(), 1u);

    EXPECT_EQ(f.feed(withZero("{not json"), 1000), GroupReceiver::stPresenceUnreadable);
    // An empty datagram counts as unreadable presence too, which makes the second of the two
    // failures below.
    EXPECT_EQ(f.feed({}, 1000), GroupReceiver::stPresenceUnreadable);
    EXPECT_EQ(f.receiver.health().presenceDeserializationFailures, 2u);
}

namespace
{
// An RTP datagram of payload type pt carrying payload, with no extension.
std::vector<uint8_t> rtp(uint8_t pt, const std::vector<uint8_t>& payload)
{
    // Version 2 without extension or contributing sources, sequence number 7, timestamp 256 and
    // SSRC 0x63, which is 99. A pt below 128 leaves the marker bit, the top bit of the second
    // byte, clear.
    std::vector<uint8_t> d{0x80, pt, 0x00, 0x07, 0, 0, 0x01, 0x00, 0, 0, 0x00, 0x63};
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}
}

TEST(GroupReceiverTest, TelephoneEventsAndApplicationRtpReachTheApplication)
{
    Fixture f(GroupReceiver::gtAudio, false);
    // Event 11 ('#'), end of event, volume 10, duration 800; a trailing partial event is left out.
    EXPECT_EQ(f.feed(rtp(101, {11, 0x8A, 0x03, 0x20, 0x05})), GroupReceiver::stTaken);
    ASSERT_EQ(f.events.count("blob"), 1u);
    // 0x8A is the end bit 0x80 plus volume 10, and 0x03 0x20 is 3 * 256 + 32 = 800. An event takes
    // four bytes, so the fifth, 0x05, starts one that never completes.
    EXPECT_EQ(f.events.events[0].bytes, R"([{"duration":800,"end":true,"id":11,"reserved":0,"volume":10}])");
    ConfigurationObjects::BlobInfo info;
    ASSERT_TRUE(info.deserialize(f.events.events[0].text.c_str()));
    EXPECT_EQ(info.payloadType, 6u);
    EXPECT_EQ(info.rtpHeader.pt, 101);
    EXPECT_EQ(info.rtpHeader.ssrc, 99u);

    // A registered payload type goes to the application even when it carries a blob extension.
    auto blobAs96 = blob(true, "", "x");
    // The second byte holds the marker bit and the payload type; 96 replaces the type, leaves the
    // marker clear and keeps the blob extension in place.
    blobAs96[1] = 96;
    // Registered after the receiver was built; it takes effect because the receiver looks in this
    // same set.
    f.handlers.insert(96);
    EXPECT_EQ(f.feed(blobAs96), GroupReceiver::stTaken);
    ASSERT_EQ(f.events.count("rtp"), 1u);
    // The payload handed on starts behind the extension, so only the "x" arrives.
    EXPECT_EQ(f.events.events.back().bytes, "x");
    // The SSRC is the 77 set by blob(), which leaves sequence number and timestamp at 0. The
    // comparison is on exact text, so key order and spacing count as well.
    EXPECT_EQ(f.events.events.back().text, R"({"marker":false,"pt":96,"seq":0,"ssrc":77,"ts":0})");
}
