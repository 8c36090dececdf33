// The receive path of an audio group up to its talkers: TX-begin notices, RTCP names, the
// specializer mute, the bound on talkers and the statistics each talker reports.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "shared/LogLines.h"
#include "shared/RecordingLogger.h"
#include "shared/runtime/TaskCpuBudget.h"
#include "tavric/group/TalkerTestSupport.h"

namespace
{
    using TalkerTest::Fixture;

    // The talker of that SSRC in a talker list, null when it is not listed.
    nlohmann::json talkerOf(const nlohmann::json& list, uint32_t ssrc)
    {
        // The first match wins. Iterating a null list runs no step, so a talker list that was
        // never reported also ends in the null result.
        for (const nlohmann::json& talker : list)
        {
            // The list is const, so each entry must already hold "ssrc": a const lookup cannot add
            // a missing key.
            if (talker["ssrc"] == ssrc)
                return talker;
        }
        return nlohmann::json();
    }

    // One notice per SSRC, from firstSsrc up to but not including firstSsrc + count:
    // noticesFrom(1, 1000) covers 1 to 1000. The sum must not pass the 32-bit range, or the loop
    // would end at once.
    std::vector<std::vector<uint8_t>> noticesFrom(uint32_t firstSsrc, uint32_t count)
    {
        std::vector<std::vector<uint8_t>> notices;
        for (uint32_t ssrc = firstSsrc; ssrc < firstSsrc + count; ++ssrc)
            notices.push_back(TalkerTest::txBeginNotice(ssrc));
        return notices;
    }

    // Runs each datagram through the receive path in a task of its own, as the reader hands them
    // on; the statuses and the time the receive path took over all of them.
    std::vector<int> receiveAll(Fixture& f, const std::vector<std::vector<uint8_t>>& datagrams,
                                std::chrono::milliseconds* took)
    {
        std::vector<int> statuses;
        // Summed in the clock's own unit and converted once at the end. Rounding each datagram
        // down to milliseconds would lose those that take less than one.
        std::chrono::steady_clock::duration spent{};
        for (const std::vector<uint8_t>& datagram : datagrams)
        {
            statuses.push_back(EngineTest::onMainQueue(f.engine, [&] {
                // The clock starts inside the task, so the wait for the queue is not counted as
                // time of the receive path.
                const auto start = std::chrono::steady_clock::now();
                const int status = f.receiver->process(datagram.data(), datagram.size(), 0, GroupClock::nowMs(), 0);
                spent += std::chrono::steady_clock::now() - start;
                return status;
            }));
        }
        *took = std::chrono::duration_cast<std::chrono::milliseconds>(spent);
        return statuses;
    }

    size_t talkersHeld(Fixture& f, uint32_t firstSsrc, uint32_t count)
    {
        // All the lookups run in one task, so the count is taken in a single turn of the queue.
        return EngineTest::onMainQueue(f.engine, [&] {
            size_t held = 0;
            for (uint32_t ssrc = firstSsrc; ssrc < firstSsrc + count; ++ssrc)
                held += f.group->talkers()->getInboundProcessor(ssrc) != nullptr ? 1 : 0;
            return held;
        });
    }
}

TEST(GroupReceiveTalkersTest, AThousandTxBeginNoticesToAGroupThatIgnoresAudioMakeNoTalker)
{
    Fixture f({}, true);
    std::chrono::milliseconds took{};
    const std::vector<int> statuses = receiveAll(f, noticesFrom(1, 1000), &took);
    // ASSERT stops at the first wrong status instead of printing up to a thousand failures.
    for (int status : statuses)
        ASSERT_EQ(status, GroupReceiver::stQuietlyIgnored);
    EXPECT_EQ(talkersHeld(f, 1, 1000), 0u);
    // Null, not an empty list.
    EXPECT_TRUE(f.lastTalkers().is_null());
    EXPECT_LT(took.count(), 2000);
}

TEST(GroupReceiveTalkersTest, AFloodOfTalkersOnAnOpenGroupStopsAtTheBoundAndParkedOnesMakeRoom)
{
    Fixture f;
    constexpr uint32_t kFlood = 1000;
    std::chrono::milliseconds took{};
    const std::vector<int> statuses = receiveAll(f, noticesFrom(1, kFlood), &took);
    // Counts only the refusals for want of a processor. With a bound of 100, for example, 1000
    // notices would have to give 900 of them.
    size_t refused = 0;
    for (int status : statuses)
        refused += status == GroupReceiver::stNoInboundProcessor ? 1 : 0;
    EXPECT_EQ(refused, kFlood - InboundTalkerTable::kMaxTalkers);
    EXPECT_EQ(talkersHeld(f, 1, kFlood), InboundTalkerTable::kMaxTalkers);
    EXPECT_EQ(f.lastTalkers().size(), InboundTalkerTable::kMaxTalkers);
    // The receiver's own failure counter has to agree with the statuses it returned, one failure
    // for each refused notice.
    EXPECT_EQ(
        EngineTest::onMainQueue(f.engine, [&] { return f.receiver->health().inboundRtpProcessorAllocationFailures; }),
        refused);
    EXPECT_LT(took.count(), 5000);

    // Once they fell silent they are parked, and each new talker takes the place of the oldest.
    // The table falling silent at once is one step for the queue, not one per talker.
    const uint64_t parkingCpuNanos = EngineTest::onMainQueue(f.engine, [&] {
        // The counter belongs to the calling thread, so both readings must be taken inside the
        // task that does the parking.
        const uint64_t before = TaskCpuBudget::threadUserCpuNanos();
        // A time 60 seconds ahead is passed in, so the talkers count as silent without the test
        // having to wait.
        f.group->talkers()->checkForExpiredInbounds(GroupClock::nowMs() + 60000);
        return TaskCpuBudget::threadUserCpuNanos() - before;
    });
    // 200 ms of CPU time. Wall time would also count the moments when other threads hold the
    // processor.
    EXPECT_LT(parkingCpuNanos, 200'000'000u);
    std::printf("parking %zu talkers: %.1f ms of CPU\n", InboundTalkerTable::kMaxTalkers, parkingCpuNanos / 1e6);
    // 5000 lies outside the flood's 1 to 1000, so this is a new talker meeting a full table.
    EXPECT_EQ(f.receive(TalkerTest::txBeginNotice(5000)), GroupReceiver::stTakenNoEvent);
    // Every slot held a parked talker. One was given up for the newcomer, which is not parked
    // itself, hence one less than the bound.
    EXPECT_EQ(EngineTest::onMainQueue(f.engine, [&] { return f.group->talkers()->zombieCount(); }),
              InboundTalkerTable::kMaxTalkers - 1);
    EXPECT_EQ(talkersHeld(f, 5000, 1), 1u);
}

TEST(GroupReceiveTalkersTest, AnRtcpNameNamesATalkerBeforeOrAfterItsAudioUntilItExpires)
{
    Fixture f;
    TalkerTest::Audio plain;
    // Without the extension the audio brings no alias, so a name seen below must come from RTCP.
    plain.extension = false;
    auto audio = [&](uint32_t ssrc) {
        plain.ssrc = ssrc;
        // Both talkers share this counter, so no sequence number repeats for an SSRC, though each
        // sees gaps.
        ++plain.sequence;
        return f.receive(TalkerTest::talkerAudio(plain));
    };
    // Throws when the SSRC is not listed, because a null value cannot be read as a string.
    auto alias = [&](uint32_t ssrc) { return talkerOf(f.lastTalkers(), ssrc)["alias"].get<std::string>(); };

    // The name arrives before the talker exists, so it has to be kept until the first audio
    // creates one.
    EXPECT_EQ(f.receive(TalkerTest::rtcpCname(1111, "early@host"), 1), GroupReceiver::stTaken);
    EXPECT_EQ(audio(1111), GroupReceiver::stTaken);
    EXPECT_EQ(alias(1111), "early@host");

    audio(2222);
    EXPECT_EQ(alias(2222), "");
    f.receive(TalkerTest::rtcpCname(2222, "late@host"), 1);
    // Each name is followed by another audio packet before the list is read again.
    audio(2222);
    EXPECT_EQ(alias(2222), "late@host");
    // Cut to the 16 bytes of an alias.
    f.receive(TalkerTest::rtcpCname(2222, "renamed@a-long-host"), 1);
    audio(2222);
    EXPECT_EQ(alias(2222), "renamed@a-long-h");

    EngineTest::onMainQueue(f.engine, [&] {
        // Moving the clock ahead by the full 45000 ms age makes even a name heard in this very
        // millisecond old enough to expire.
        f.receiver->expireRtcpCnames(GroupClock::nowMs() + 45000, 45000);
        return true;
    });
    audio(1111);
    audio(2222);
    EXPECT_EQ(alias(1111), "");
    EXPECT_EQ(alias(2222), "");
}

// Names from more SSRCs than are kept: the one heard longest ago makes room each time, so the
// cache stays bounded and a talker that names itself now is named.
TEST(GroupReceiveTalkersTest, RtcpNamesFromAFloodOfSourcesStayBoundedAndTheNewestIsKept)
{
    RecordingLogger logger;
    Fixture f;
    // With 500 sources too many, SSRCs 1 to 500 lose their place, so 1 must be gone and the last
    // one present.
    const uint32_t sources = GroupReceiver::kMaxRtcpCnames + 500;
    for (uint32_t ssrc = 1; ssrc <= sources; ++ssrc)
        f.receive(TalkerTest::rtcpCname(ssrc, "n" + std::to_string(ssrc)), 1);
    const auto kept = EngineTest::onMainQueue(f.engine, [&] { return f.receiver->rtcpCnames(); });
    EXPECT_EQ(kept.size(), GroupReceiver::kMaxRtcpCnames);
    EXPECT_EQ(kept.count(sources), 1u);
    EXPECT_EQ(kept.count(1), 0u);
    // Five hundred names are displaced, yet the warning may appear at most twice, not once per
    // name.
    EXPECT_LE(findLines(logger, "W/", "rtcp names kept").size(), 2u);

    TalkerTest::Audio plain;
    plain.extension = false;
    plain.ssrc = sources;
    f.receive(TalkerTest::talkerAudio(plain));
    EXPECT_EQ(talkerOf(f.lastTalkers(), sources)["alias"].get<std::string>(), "n" + std::to_string(sources));
}

TEST(GroupReceiveTalkersTest, ATalkerAskingForASpecializerMuteIsMutedWhereTheSpecializerIsTheGroups)
{
    RecordingLogger logger;
    // The group holds specializer 7 only, so of the four talkers below just the first one matches.
    Fixture f([](ConfigurationObjects::Group& cfg) { cfg.specializerAffinities = {7}; });
    auto send = [&](uint32_t ssrc, uint16_t specializer) {
        TalkerTest::Audio a;
        a.ssrc = ssrc;
        a.flags = RtpUtils::tfRxMuteSpc;
        a.alias = "unit";
        a.specializer = specializer;
        f.feed(TalkerTest::talkerAudio(a));
    };
    send(1, 7);
    send(2, 9);
    // Talkers 3 and 4 both ask for the mute with specializer 0. Two of them are needed to show
    // that the second adds no warning line.
    send(3, 0);
    send(4, 0);
    const nlohmann::json list = f.lastTalkers();
    EXPECT_TRUE(talkerOf(list, 1)["rxMuted"].get<bool>());
    EXPECT_EQ(talkerOf(list, 1)["aliasSpecializer"], 7);
    for (uint32_t ssrc : {2u, 3u, 4u})
        EXPECT_FALSE(talkerOf(list, ssrc)["rxMuted"].get<bool>()) << ssrc;
    EXPECT_EQ(logger.linesStartingWith("I/Group: received specializer of 7 which requires local rx mute").size(), 1u);
    // Any peer can send these: one line a second.
    EXPECT_EQ(logger
                  .linesStartingWith("W/Group: received indication of specializer-based RX mute but no specializer is "
                                     "present or indicated")
                  .size(),
              1u);
}

TEST(GroupReceiveTalkersTest, AStatisticsReportSnapshotsEachTalkersJitterBuffer)
{
    Fixture f;
    for (uint16_t sequence = 1; sequence <= 3; ++sequence)
        f.feed(1, sequence, 0);
    auto report = [&] {
        EngineTest::onMainQueue(f.engine, [&] {
            f.group->generateStatsReport();
            return true;
        });
    };
    auto reported = [&] {
        return EngineTest::onMainQueue(f.engine, [&] {
            return f.group->talkers()->getInboundProcessor(1)->getReportedStatistics().counters.pktsRx;
        });
    };
    // Three packets are already in, but the reported figures stay at zero until a report is made.
    EXPECT_EQ(reported(), 0u);
    report();
    EXPECT_EQ(reported(), 3u);
    const InboundRtpProcessor::Counters counters =
        EngineTest::onMainQueue(f.engine, [&] { return f.group->talkers()->getInboundProcessor(1)->getCounters(); });
    const InboundRtpProcessor::ReportedStatistics snapshot = EngineTest::onMainQueue(
        f.engine, [&] { return f.group->talkers()->getInboundProcessor(1)->getReportedStatistics(); });
    // No packet is fed between the report and the live reading, so the snapshot and the live
    // counters should match.
    EXPECT_EQ(snapshot.counters.samplesInQueue, counters.samplesInQueue);
    EXPECT_EQ(snapshot.counters.under, counters.under);
    // Between reports it stays as the last report saw it.
    f.feed(1, 4, 0);
    EXPECT_EQ(reported(), 3u);
    report();
    // The count is a running total: the second report shows 4, not the 1 packet that came since
    // the first.
    EXPECT_EQ(reported(), 4u);
}
