// The transmit side of a group against a fake group: begin and its refusals, the RTP stream with
// the talker extension, the trailer, TX-begin notices, smoothing, the transmit timer and the
// transmission's timeline event.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/ExecutorTestSupport.h"
#include "shared/LogLines.h"
#include "shared/RecordingLogger.h"
#include "shared/timeline/TimelineTestSupport.h"
#include "shared/util/RiffUtils.h"
#include "tavric/GroupTestSupport.h"
#include "tavric/audio/AudioInput.h"
#include "tavric/group/FakeTransmitHost.h"
#include "tavric/group/GroupTransmitLimits.h"
#include "tavric/group/GroupTransmitter.h"
#include "tavric/rtp/RtpHeader.h"

namespace
{
    using Status = ConfigurationObjects::GroupTxDetail::TxStatus_t;

    using TransmitTest::FakeHost;
    using TransmitTest::FakeTalkers;

    // One transmitter wired to fakes for its host, its talkers and its event sink, with a clock
    // the tests move by hand. A test shapes the fakes and settings, begins a transmission, pushes
    // frames through the two capture callbacks, then reads back what reached host.sent and the
    // recorded events. The transmitter keeps addresses of the other members, so the fixture has to
    // stay where it was built.
    struct TransmitterFixture
    {
        // The fakes are declared before tx, so tx is built after them and destroyed first, while
        // the pointers it was given are still valid.
        FakeHost host;
        FakeTalkers talkers;
        GroupEventRecorder events;
        // Starting well above zero lets a test place remote activity in the past without unsigned
        // wrap-around: nowMs - 5000 gives 95000.
        uint64_t nowMs = 100000;
        std::unique_ptr<GroupTransmitter> tx;

        // The adjust callback runs after the defaults and before the transmitter is built, so a
        // test overrides just what it names. An empty function is skipped.
        explicit TransmitterFixture(const std::function<void(GroupTransmitter::Settings&)>& adjust = {})
        {
            GroupTransmitter::Settings settings;
            settings.groupId = "{g}";
            settings.defaultTxPriority = 2;
            // With notices off, host.notices stays out of the picture unless a test asks for them.
            settings.txAudio.startTxNotifications = 0;
            if (adjust)
                adjust(settings);
            // The clock is read through the fixture at each call, so changing nowMs takes effect
            // at once, even in the middle of a transmission.
            tx = std::make_unique<GroupTransmitter>(settings, &host, &talkers, &events, [this] { return nowMs; });
        }

        // The detail of the last event of that name.
        nlohmann::json detail(const std::string& name)
        {
            // Stays null when no event has that name or the event has no groupTxDetail, so callers
            // can tell "not sent" from a wrong value.
            nlohmann::json found;
            // The scan runs to the end on purpose: a later event of the same name replaces an
            // earlier one, which is what a test with two begins needs.
            for (const GroupEvent& e : events.all())
            {
                if (e.name == name)
                    found = nlohmann::json::parse(e.text)["groupTxDetail"];
            }
            return found;
        }

        // Passes each frame through both halves of the capture path: the pre-encode step, which
        // must agree to go on, then the encoded bytes. The reported count, not the 20-byte size,
        // is what moves the RTP timestamp. The clock stands still here, so a time limit cannot
        // strike in between.
        void frames(int count, size_t reported = 160)
        {
            const uint8_t frame[20] = {1, 2, 3};
            for (int i = 0; i < count; ++i)
            {
                ASSERT_TRUE(tx->onAudioCapturePreEncode(nullptr, 0, AudioUtils::Vad::vrNone));
                tx->onEncodedAudioCaptured(frame, sizeof(frame), reported, AudioUtils::Vad::vrNone);
            }
        }
    };

    RtpHeader::View viewOf(const std::vector<uint8_t>& datagram)
    {
        return RtpHeader::View(datagram.data(), datagram.size());
    }

    // Reads the first two extension bytes as a big-endian number: 0x01 0x02 gives 0x0102. The
    // datagram must carry an extension, so callers check or arrange that first.
    uint16_t extensionFlags(const std::vector<uint8_t>& datagram)
    {
        const RtpHeader::View view = viewOf(datagram);
        return static_cast<uint16_t>(view.extensionData()[0] << 8 | view.extensionData()[1]);
    }
}

// Each row sets up a single obstacle and expects begin to return false, report its status in
// onGroupTxFailed, and leave no input open and no subscription behind.
TEST_ON_QUEUE(GroupTransmitterTest, RefusalsComeInOrderAndLeaveNoSourceBehind, "engineMainQ")
{
    // A null setUp keeps the default fakes, and a null field means the event carries no extra
    // number to check, in which case value is ignored.
    struct Row
    {
        const char* name;
        std::function<void(TransmitterFixture&)> setUp;
        const char* json;
        bool reBegin;
        Status status;
        const char* field;
        int64_t value;
    };
    // Asking for a URI source gives the later rows an input that could be left open, which is what
    // the liveUriInputs check would catch.
    const char* const uri = R"({"priority":3,"audioUri":{"uri":"file:///x.wav"}})";
    const std::vector<Row> rows = {
        {"re-begin while idle", nullptr, "{}", true, Status::tsNotTransmitting, nullptr, 0},
        {"bridged, not multistream", [](TransmitterFixture& f) { f.host.bridging = true; }, "{}", false,
         Status::tsNotMultistreamBridge, nullptr, 0},
        {"unreadable", nullptr, "not json", false, Status::tsInvalidParameters, nullptr, 0},
        {"rx mute without specializer", nullptr, R"({"receiverRxMuteForAliasSpecializer":true,"alias":"a"})", false,
         Status::tsInvalidParameters, nullptr, 0},
        {"rx mute without alias", nullptr, R"({"receiverRxMuteForAliasSpecializer":true,"aliasSpecializer":7})", false,
         Status::tsInvalidParameters, nullptr, 0},
        {"talkers active", [](TransmitterFixture& f) { f.talkers.canBegin = false; }, uri, false,
         Status::tsOthersActive, nullptr, 0},
        {"no microphone", [](TransmitterFixture& f) { f.host.mic.reset(); }, "{}", false, Status::tsAudioSourceFailure,
         nullptr, 0},
        {"no uri input", [](TransmitterFixture& f) { f.host.uriFails = true; }, uri, false,
         Status::tsAudioSourceFailure, nullptr, 0},
        {"not joined", [](TransmitterFixture& f) { f.host.joined = false; }, uri, false, Status::tsNotJoined, nullptr,
         0},
        {"not connected", [](TransmitterFixture& f) { f.host.connected = false; }, uri, false, Status::tsNotConnected,
         nullptr, 0},
        {"equal priority in the hang time",
         [](TransmitterFixture& f) {
             // The remote talker was active 300 ms ago and 450 ms of hang time must remain, so the
             // hang time in force is 750 ms. At equal priority, 3 against 3, the begin is refused
             // as others being active.
             f.talkers.activityMs = f.nowMs - 300;
             f.talkers.priority = 3;
         },
         uri, false, Status::tsOthersActive, "nonFdxMsHangRemaining", 450},
        {"lower priority in the hang time",
         [](TransmitterFixture& f) {
             // Same moment, but the remote's 5 outranks the local 3, so the refusal names the
             // priority instead of the remaining time.
             f.talkers.activityMs = f.nowMs - 300;
             f.talkers.priority = 5;
         },
         uri, false, Status::tsPriorityTooLow, "remotePriority", 5},
        {"subscription refused", [](TransmitterFixture& f) { f.host.subscribeFails = true; }, uri, false,
         Status::tsAudioSourceFailure, nullptr, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A new fixture per row keeps one row's broken fakes from deciding the next row's result.
        TransmitterFixture f;
        if (row.setUp)
            row.setUp(f);
        EXPECT_FALSE(f.tx->beginTxAdvanced(row.json, row.reBegin));
        const nlohmann::json detail = f.detail("onGroupTxFailed");
        ASSERT_FALSE(detail.is_null());
        EXPECT_EQ(row.status, detail["status"].get<int>());
        if (row.field != nullptr)
        {
            EXPECT_EQ(row.value, detail[row.field].get<int64_t>());
        }
        EXPECT_EQ(0, f.host.liveUriInputs);
        EXPECT_TRUE(f.host.subscribed.empty());
        EXPECT_FALSE(f.tx->isTransmitting());
    }
}

// The local priority is 3 throughout. Without fdx, a remote of equal or higher priority blocks
// only during the hang time of 750 ms, so 800 ms ago is already free. With fdx an equal remote
// does not block at all, yet a higher one still does after 5000 ms. A lower remote never blocks in
// these rows.
TEST_ON_QUEUE(GroupTransmitterTest, PriorityRulesAgainstARecentRemoteTalker, "engineMainQ")
{
    struct Row
    {
        const char* name;
        bool fdx;
        uint8_t remote;
        uint64_t agoMs;
        bool starts;
    };
    const Row rows[] = {
        {"equal, hang time over", false, 3, 800, true}, {"lower, hang time over", false, 5, 800, true},
        {"equal with fdx", true, 3, 100, true},         {"lower with fdx, long ago", true, 5, 5000, false},
        {"higher local", false, 2, 100, true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        TransmitterFixture f([&](GroupTransmitter::Settings& s) { s.txAudio.fdx = row.fdx; });
        f.talkers.activityMs = f.nowMs - row.agoMs;
        f.talkers.priority = row.remote;
        EXPECT_EQ(row.starts, f.tx->beginTxAdvanced(R"({"priority":3})", false));
        EXPECT_EQ(row.starts, f.tx->isTransmitting());
    }
}

// The talkers' half-duplex flag must follow the transmission: set by begin when fdx is off,
// cleared by endTx, and left unset throughout with fdx.
TEST_ON_QUEUE(GroupTransmitterTest, TheTalkersKnowWhileAHalfDuplexTransmissionRuns, "engineMainQ")
{
    for (const bool fdx : {false, true})
    {
        TransmitterFixture f([&](GroupTransmitter::Settings& s) { s.txAudio.fdx = fdx; });
        ASSERT_TRUE(f.tx->beginTxAdvanced("{}", false));
        EXPECT_EQ(!fdx, f.talkers.halfDuplex) << fdx;
        f.tx->endTx(Status::tsEnded);
        EXPECT_FALSE(f.talkers.halfDuplex) << fdx;
    }
}

// A plain begin during a transmission succeeds but changes nothing: the event repeats the first
// begin's priority and txId, and no second subscription is made. Only a re-begin replaces them,
// silently, so the new values first show in the ended event.
TEST_ON_QUEUE(GroupTransmitterTest, ASecondBeginReportsTheRunningTransmission, "engineMainQ")
{
    TransmitterFixture f;
    ASSERT_TRUE(f.tx->beginTxAdvanced(R"({"txId":77})", false));
    // Priority 0 takes the group's default.
    EXPECT_EQ(2, f.detail("onGroupTxStarted")["localPriority"].get<int>());
    EXPECT_EQ(1, f.detail("onGroupTxStarted")["status"].get<int>());
    EXPECT_TRUE(f.tx->beginTxAdvanced(R"({"priority":9,"txId":5})", false));
    const nlohmann::json again = f.detail("onGroupTxStarted");
    EXPECT_EQ(Status::tsAlreadyTransmitting, again["status"].get<int>());
    EXPECT_EQ(2, again["localPriority"].get<int>());
    EXPECT_EQ(77u, again["txId"].get<uint32_t>());
    EXPECT_EQ(1u, f.host.subscribed.size());

    // A re-begin changes the running transmission without events.
    const size_t eventsBefore = f.events.all().size();
    EXPECT_TRUE(f.tx->beginTxAdvanced(R"({"priority":4,"txId":78})", true));
    EXPECT_EQ(eventsBefore, f.events.all().size());
    f.tx->endTx(Status::tsEnded);
    const nlohmann::json ended = f.detail("onGroupTxEnded");
    EXPECT_EQ(4, ended["localPriority"].get<int>());
    EXPECT_EQ(78u, ended["txId"].get<uint32_t>());
    EXPECT_TRUE(f.host.subscribed.empty());
}

// With a burst of 5 and an interval of 10, the extension rides packets 1 to 5, then 15 and 25; the
// next would be 35, past the 30 sent. Three trailer packets bring the total to 33.
TEST_ON_QUEUE(GroupTransmitterTest, TheExtensionRidesTheBurstThenEveryIntervalAndTheTrailerEndsTheSpurt, "engineMainQ")
{
    TransmitterFixture f([](GroupTransmitter::Settings& s) {
        s.txAudio.extensionSendInterval = 10;
        s.txAudio.initialHeaderBurst = 5;
        s.txAudio.trailingHeaderBurst = 3;
    });
    ASSERT_TRUE(f.tx->beginTxAdvanced(R"({"alias":"ann","priority":4})", false));
    f.frames(30);
    f.tx->endTx(Status::tsEnded);
    ASSERT_EQ(33u, f.host.sent.size());
    std::vector<int> withExtension;
    for (int i = 0; i < 30; ++i)
    {
        // Packets are noted by their one-based number, so index 14 is recorded as 15.
        if (viewOf(f.host.sent[i]).hasExtension())
            withExtension.push_back(i + 1);
    }
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 15, 25}), withExtension);
    EXPECT_TRUE(viewOf(f.host.sent[0]).marker());
    EXPECT_FALSE(viewOf(f.host.sent[1]).marker());
    EXPECT_EQ(0, extensionFlags(f.host.sent[0]) & RtpUtils::tfEnd);

    // The trailer: header only, one timestamp, consecutive sequence numbers, "end".
    const RtpHeader::View last = viewOf(f.host.sent[29]);
    for (size_t i = 30; i < 33; ++i)
    {
        const RtpHeader::View trailer = viewOf(f.host.sent[i]);
        // All trailer packets share the timestamp one frame after the last voice packet; repeating
        // the end must not advance the stream's time.
        EXPECT_EQ(last.timestamp() + 160, trailer.timestamp());
        // The cast keeps the comparison right when the 16-bit sequence wraps: after 65535 comes 0,
        // not 65536.
        EXPECT_EQ(static_cast<uint16_t>(last.sequence() + (i - 29)), trailer.sequence());
        // A declared header length equal to the datagram size proves that no payload follows.
        EXPECT_EQ(trailer.declaredLength(), f.host.sent[i].size());
        EXPECT_NE(0, extensionFlags(f.host.sent[i]) & RtpUtils::tfEnd);
    }
    // Ending again sends nothing more.
    f.tx->endTx(Status::tsEnded);
    EXPECT_EQ(33u, f.host.sent.size());
}

// With no alias or other optional field in the request, voice packets have nothing to put in an
// extension. The trailer still needs one for its end flag, and a single 32-bit word is enough: 12
// voice packets plus 2 trailers make 14.
TEST_ON_QUEUE(GroupTransmitterTest, WithoutOptionalFieldsOnlyTheTrailerCarriesTheExtension, "engineMainQ")
{
    TransmitterFixture f([](GroupTransmitter::Settings& s) { s.txAudio.trailingHeaderBurst = 2; });
    ASSERT_TRUE(f.tx->beginTxAdvanced(R"({"priority":4})", false));
    f.frames(12);
    f.tx->endTx(Status::tsEnded);
    ASSERT_EQ(14u, f.host.sent.size());
    for (int i = 0; i < 12; ++i)
        EXPECT_FALSE(viewOf(f.host.sent[i]).hasExtension());
    const RtpHeader::View trailer = viewOf(f.host.sent[12]);
    ASSERT_TRUE(trailer.hasExtension());
    EXPECT_EQ(1u, trailer.extensionWords());
    EXPECT_EQ(RtpUtils::tfEnd, extensionFlags(f.host.sent[12]));
}

// The timestamp counts codec clock ticks, not reported samples. The Opus row shows the difference:
// 1920 stereo samples are 960 per channel, or 60 ms at 16 kHz, and 60 times 48 ticks gives 2880.
// For the two 8 kHz clocks the step equals the reported count.
TEST_ON_QUEUE(GroupTransmitterTest, TimestampsStepByTheCodecClock, "engineMainQ")
{
    struct Row
    {
        const char* codec;
        uint16_t multiplier;
        size_t reported;
        uint32_t step;
    };
    // G.711 20 ms, Opus 60 ms of 16 kHz stereo, one MELPe 2400 block.
    const Row rows[] = {{"G.711", 8, 160, 160}, {"Opus", 48, 1920, 2880}, {"MELPe", 8, 180, 180}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.codec);
        TransmitterFixture f;
        f.host.tsMultiplier = row.multiplier;
        ASSERT_TRUE(f.tx->beginTxAdvanced("{}", false));
        f.frames(2, row.reported);
        ASSERT_EQ(2u, f.host.sent.size());
        EXPECT_EQ(row.step, viewOf(f.host.sent[1]).timestamp() - viewOf(f.host.sent[0]).timestamp());
        EXPECT_EQ(1, viewOf(f.host.sent[1]).sequence() - viewOf(f.host.sent[0]).sequence());
    }
}

// Only a codec module can hand over a payload the group's settings did not bound: it never becomes
// a packet, and a steady stream of them writes one line a second.
TEST_ON_QUEUE(GroupTransmitterTest, APayloadTooLargeForAPacketIsDroppedWithOneLineASecond, "engineMainQ")
{
    RecordingLogger logger;
    TransmitterFixture f;
    ASSERT_TRUE(f.tx->beginTxAdvanced("{}", false));
    // The two payloads sit on either side of the limit, one exactly at it and one a single byte
    // over, so an off-by-one in the check would show.
    const std::vector<uint8_t> fits(GroupTransmitLimits::maxPayloadBytes(), 0x11);
    const std::vector<uint8_t> over(GroupTransmitLimits::maxPayloadBytes() + 1, 0x22);
    // Fifty frames 20 ms apart are offered at 0 to 980 ms, all inside one second, hence the single
    // log line expected below. The pre-encode step must keep returning true: dropping a payload
    // does not end the transmission.
    for (int i = 0; i < 50; ++i)
    {
        ASSERT_TRUE(f.tx->onAudioCapturePreEncode(nullptr, 0, AudioUtils::Vad::vrNone));
        f.tx->onEncodedAudioCaptured(over.data(), over.size(), 160, AudioUtils::Vad::vrNone);
        f.nowMs += 20;
    }
    ASSERT_TRUE(f.tx->onAudioCapturePreEncode(nullptr, 0, AudioUtils::Vad::vrNone));
    f.tx->onEncodedAudioCaptured(fits.data(), fits.size(), 160, AudioUtils::Vad::vrNone);
    ASSERT_EQ(1u, f.host.sent.size());
    // The packet is larger than its payload because the RTP header comes in front of it.
    EXPECT_GT(f.host.sent[0].size(), fits.size());
    EXPECT_EQ(1u, findLines(logger, "E/Group", "payload exceeds the").size());
}

// With resetRtpOnTx off, a 20 s pause keeps the SSRC and moves the timestamp on by 20000 times 8,
// or 160000 ticks, so receivers see the silence as elapsed time. After a 40 s pause the stream
// starts over with a new SSRC. No trailer is sent, so it cannot disturb the sequence arithmetic.
TEST_ON_QUEUE(GroupTransmitterTest, RtpContinuesAcrossShortPausesAndResetsAfterLongOnes, "engineMainQ")
{
    TransmitterFixture f([](GroupTransmitter::Settings& s) {
        s.txAudio.resetRtpOnTx = false;
        s.txAudio.trailingHeaderBurst = 0;
    });
    ASSERT_TRUE(f.tx->beginTxAdvanced("{}", false));
    f.frames(1);
    f.tx->endTx(Status::tsEnded);
    // A copy is taken because the next begin changes the live state it is compared with.
    const GroupTransmitter::RtpState first = f.tx->rtp();
    f.nowMs += 20000;
    ASSERT_TRUE(f.tx->beginTxAdvanced("{}", false));
    EXPECT_EQ(first.ssrc, f.tx->rtp().ssrc);
    EXPECT_EQ(first.timestamp + 20000u * 8, f.tx->rtp().timestamp);
    EXPECT_EQ(static_cast<uint16_t>(first.sequence + 5 + 1), f.tx->rtp().sequence);
    EXPECT_TRUE(f.tx->rtp().marker);
    f.tx->endTx(Status::tsEnded);
    f.nowMs += 40000;
    ASSERT_TRUE(f.tx->beginTxAdvanced("{}", false));
    EXPECT_NE(first.ssrc, f.tx->rtp().ssrc);
}

TEST_ON_QUEUE(GroupTransmitterTest, TxBeginNoticesCarryTheStreamAndTheStartExtension, "engineMainQ")
{
    TransmitterFixture f([](GroupTransmitter::Settings& s) { s.txAudio.startTxNotifications = 2; });
    f.host.payloadType = 96;
    ASSERT_TRUE(f.tx->beginTxAdvanced(R"({"alias":"ann","txId":7})", false));
    ASSERT_EQ(2u, f.host.notices.size());
    const std::vector<uint8_t>& notice = f.host.notices[0];
    // Guards the fixed offsets read below, the highest of which is 13.
    ASSERT_GT(notice.size(), 14u);
    EXPECT_EQ(0x00, notice[0]);
    EXPECT_EQ(0x01, notice[1]);
    // The length field leaves out the first four bytes, its own two included: a 40-byte notice
    // would declare 36.
    EXPECT_EQ(notice.size() - 4, static_cast<size_t>(notice[2] << 8 | notice[3]));
    // The top byte is widened to unsigned before the shift; as a promoted int, a value of 0x80 or
    // more would be shifted into the sign bit.
    const uint32_t ssrc = static_cast<uint32_t>(notice[4]) << 24 | notice[5] << 16 | notice[6] << 8 | notice[7];
    EXPECT_EQ(f.tx->rtp().ssrc, ssrc);
    EXPECT_EQ(96, notice[8] << 8 | notice[9]);
    // Masked, so other flags may be set beside the start flag, whereas the field byte below must
    // match exactly: alias and txId, nothing else.
    EXPECT_EQ(RtpUtils::tfStart, (notice[10] << 8 | notice[11]) & RtpUtils::tfStart);
    EXPECT_EQ(RtpUtils::xfAlias | RtpUtils::xfTxId, notice[13]);
}

// With smoothing on, captured frames wait in a queue and each timer tick releases one. Of three
// frames one leaves on the tick; endTx then sends the other two and the single trailer, making
// four, and stops the timer.
TEST_ON_QUEUE(GroupTransmitterTest, SmoothingSendsOnePacketPerTickAndTheEndFlushes, "engineMainQ")
{
    TransmitterFixture f([](GroupTransmitter::Settings& s) { s.txAudio.trailingHeaderBurst = 1; });
    f.host.smoothingMs = 60;
    ASSERT_TRUE(f.tx->beginTxAdvanced("{}", false));
    EXPECT_TRUE(f.host.timerOn);
    f.frames(3);
    EXPECT_TRUE(f.host.sent.empty());
    f.tx->onTxSmoothingTick();
    EXPECT_EQ(1u, f.host.sent.size());
    f.tx->endTx(Status::tsEnded);
    EXPECT_EQ(4u, f.host.sent.size());
    EXPECT_EQ(0u, f.tx->queuedPackets());
    EXPECT_FALSE(f.host.timerOn);
}

// The smoothing timer is shared by counted users. Leaving must give back the transmission's share,
// and a surplus release must not push the count below zero, or the next user would fail to start
// the timer. The two registrations are the begin and the later addTxTimerUser.
TEST_ON_QUEUE(GroupTransmitterTest, LeavingWhileTransmittingLeavesTheTimerToTheNextBridgedTransmitter, "engineMainQ")
{
    TransmitterFixture f;
    f.host.smoothingMs = 60;
    ASSERT_TRUE(f.tx->beginTxAdvanced("{}", false));
    ASSERT_TRUE(f.host.timerOn);
    f.host.leaving = true;
    f.tx->onLeave();
    EXPECT_FALSE(f.host.timerOn);
    EXPECT_FALSE(f.tx->isTransmitting());
    f.host.leaving = false;
    // Releases beyond the users there are change nothing.
    f.tx->releaseTxTimerUser();
    f.tx->addTxTimerUser();
    EXPECT_TRUE(f.host.timerOn);
    EXPECT_EQ(2, f.host.timerRegistrations);
    f.tx->releaseTxTimerUser();
    EXPECT_FALSE(f.host.timerOn);
}

// Being outranked ends the transmission at once, with one usurped and one ended event. The time
// limit is checked in the pre-encode step and includes its last millisecond: at 999 ms audio is
// still accepted, at 1000 ms it is refused and the host is asked to end.
TEST_ON_QUEUE(GroupTransmitterTest, AnOutrankingTalkerAndTheTimeLimitEndTheTransmission, "engineMainQ")
{
    TransmitterFixture f([](GroupTransmitter::Settings& s) { s.engineMaxTxSecs = 1; });
    ASSERT_TRUE(f.tx->beginTxAdvanced(R"({"priority":3,"txId":9})", false));
    f.tx->usurp(3, 5);
    const nlohmann::json usurped = f.detail("onGroupTxUsurpedByPriority");
    EXPECT_EQ(Status::tsPriorityTooLow, usurped["status"].get<int>());
    EXPECT_EQ(5, usurped["remotePriority"].get<int>());
    EXPECT_EQ(9u, usurped["txId"].get<uint32_t>());
    EXPECT_FALSE(f.tx->isTransmitting());
    EXPECT_EQ(1u, f.events.count("onGroupTxEnded"));

    ASSERT_TRUE(f.tx->beginTxAdvanced("{}", false));
    f.nowMs += 999;
    EXPECT_TRUE(f.tx->onAudioCapturePreEncode(nullptr, 0, AudioUtils::Vad::vrNone));
    f.nowMs += 1;
    EXPECT_FALSE(f.tx->onAudioCapturePreEncode(nullptr, 0, AudioUtils::Vad::vrNone));
    EXPECT_EQ(1u, f.events.count("onGroupMaxTxTimeExceeded"));
    EXPECT_EQ(1, f.host.engineEnds);
}

TEST_ON_QUEUE(GroupTransmitterTest, ATransmissionIsKeptAsATimelineEventWithItsAudio, "engineMainQ")
{
    // The store is declared before the fixture so that it outlives the host holding one of its
    // timelines.
    TimelineTest::Store store;
    TransmitterFixture f;
    f.host.timeline = store.start().allocateTimeline("{g}", "G");
    ASSERT_TRUE(f.tx->beginTxAdvanced(
        R"({"priority":4,"txId":77,"subchannelTag":3,"alias":"first","includeNodeId":true})", false));
    ASSERT_EQ(1u, f.host.announced.size());
    EXPECT_EQ(0u, f.host.announced[0].rfind("started ", 0));
    // A re-begin renames the running event.
    ASSERT_TRUE(f.tx->beginTxAdvanced(R"({"priority":4,"alias":"second"})", true));
    // The recording is fed by the raw samples given to the pre-encode step, so no encoded frame is
    // needed: five blocks of 320 must come back as 1600 samples.
    const std::vector<int16_t> block(320, 1000);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(f.tx->onAudioCapturePreEncode(block.data(), block.size(), AudioUtils::Vad::vrNone));
    f.tx->endTx(Status::tsEnded);
    // The ended notices are read only after the store is drained, since the event may not be
    // finished when endTx returns.
    store.drain();

    std::vector<TimelineTest::Notice> ended;
    for (const TimelineTest::Notice& notice : store.notifier.all())
    {
        if (notice.kind == "ended")
            ended.push_back(notice);
    }
    ASSERT_EQ(1u, ended.size());
    const nlohmann::json event = nlohmann::json::parse(ended[0].json);
    EXPECT_EQ(2u, event["direction"].get<uint32_t>());
    EXPECT_EQ("second", event["alias"].get<std::string>());
    EXPECT_EQ(4, event["rxTxPriority"].get<int>());
    // The re-begin named no txId, so the first begin's 77 must survive it, as must the subchannel
    // tag and the node id; only the alias was replaced.
    EXPECT_EQ(77u, event["txId"].get<uint32_t>());
    EXPECT_EQ(3, event["rxTxSubchannelTag"].get<int>());
    EXPECT_TRUE(event.contains("nodeId"));
    const std::string uri = event["uri"].get<std::string>();
    ASSERT_EQ(0u, uri.rfind("file://", 0));
    RiffUtils::WaveContents wave;
    ASSERT_TRUE(RiffUtils::readWaveFile(uri.substr(7).c_str(), nullptr, false, true, wave));
    ASSERT_EQ(5u * 320u, wave.samples.size());
    EXPECT_EQ(1000, wave.samples.back());
}

// The timeline event exists before the subscription is tried, so a failure has to abandon it
// unannounced. A second, successful begin then shows the transmitter still works: exactly one
// ended notice arrives, and the abandoned count stays at one.
TEST_ON_QUEUE(GroupTransmitterTest, AFailedSubscriptionDropsItsTimelineEvent, "engineMainQ")
{
    TimelineTest::Store store;
    TransmitterFixture f;
    f.host.timeline = store.start().allocateTimeline("{g}", "G");
    f.host.subscribeFails = true;
    EXPECT_FALSE(f.tx->beginTxAdvanced(R"({"priority":4})", false));
    EXPECT_EQ(1, f.host.abandoned);
    EXPECT_TRUE(f.host.announced.empty());
    f.host.subscribeFails = false;
    ASSERT_TRUE(f.tx->beginTxAdvanced(R"({"priority":4})", false));
    f.tx->endTx(Status::tsEnded);
    store.drain();
    size_t ended = 0;
    for (const TimelineTest::Notice& notice : store.notifier.all())
        ended += notice.kind == "ended" ? 1 : 0;
    EXPECT_EQ(1u, ended);
    EXPECT_EQ(1, f.host.abandoned);
}
