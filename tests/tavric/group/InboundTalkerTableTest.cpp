#include <gtest/gtest.h>

#include <cstring>

#include "shared/ExecutorTestSupport.h"
#include "shared/util/Utils.h"
#include "tavric/EngineTestSupport.h"
#include "tavric/group/GroupClock.h"
#include "tavric/group/InboundTalkerTable.h"

namespace
{
    const char* const kNode = "{0a0a0a0a-0000-4000-8000-00000000000a}";

    RtpUtils::_ExtendedParsedTavricRtpHeaderExtension_t talker(const char* alias, const char* nodeId)
    {
        RtpUtils::_ExtendedParsedTavricRtpHeaderExtension_t ext;
        RtpUtils::resetParsedExtension(&ext);
        ext.alias = RtpUtils::makeAlias(alias, false, 0);
        if (nodeId != nullptr)
        {
            EXPECT_TRUE(Utils::nodeIdFromString(nodeId, &ext.nodeId));
        }
        return ext;
    }

    // The rules need neither the engine nor the events.
    InboundTalkerTable::Settings settingsIgnoring(const char* nodeId, const char* alias)
    {
        InboundTalkerTable::Settings settings;
        settings.groupId = "{g}";
        ConfigurationObjects::Source source;
        source.nodeId = nodeId != nullptr ? nodeId : "";
        source.alias = alias != nullptr ? alias : "";
        settings.cfg.ignoreSources.push_back(source);
        return settings;
    }
}

TEST(InboundTalkerTableTest, IgnoreRulesMatchANodeIdOrElseAnAlias)
{
    InboundTalkerTable byNode(settingsIgnoring(kNode, "bob"), nullptr, nullptr);
    RtpUtils::_ExtendedParsedTavricRtpHeaderExtension_t ext = talker("ann", kNode);
    EXPECT_TRUE(byNode.shouldIgnoreBasedOnHeaderExtension(&ext));
    // With a node id the alias plays no part.
    ext = talker("bob", nullptr);
    EXPECT_FALSE(byNode.shouldIgnoreBasedOnHeaderExtension(&ext));

    InboundTalkerTable byAlias(settingsIgnoring(nullptr, "bob"), nullptr, nullptr);
    EXPECT_TRUE(byAlias.shouldIgnoreBasedOnHeaderExtension(&ext));
    ext = talker("bobby", nullptr);
    EXPECT_FALSE(byAlias.shouldIgnoreBasedOnHeaderExtension(&ext));

    InboundTalkerTable none(settingsIgnoring(nullptr, nullptr), nullptr, nullptr);
    ext = talker("", nullptr);
    EXPECT_FALSE(none.shouldIgnoreBasedOnHeaderExtension(&ext));
}

TEST_ON_QUEUE(InboundTalkerTableTest, AudioRulesApplyByAliasThenNodeIdThenSsrc, "engineMainQ")
{
    InboundTalkerTable table(InboundTalkerTable::Settings{}, nullptr, nullptr);
    table.setOutputTraits(false, 80, 70, 3);
    InboundRtpProcessor processor(&table, 99, ConfigurationObjects::RtpProfile());
    bool muted = true;
    int left = 0, right = 0, gain = 0;
    table.getSourceAudioTraits(&processor, &muted, &left, &right, &gain);
    EXPECT_FALSE(muted);
    EXPECT_EQ(80, left);
    EXPECT_EQ(70, right);
    EXPECT_EQ(3, gain);

    EXPECT_TRUE(table.setRules(R"({"rxAudio":[{"ssrc":99,"leftPerc":10,"rightPerc":20,"gainPerc":5,"muted":true},)"
                               R"({"alias":"zed","leftPerc":1},"not an object"]})"));
    table.getSourceAudioTraits(&processor, &muted, &left, &right, &gain);
    EXPECT_TRUE(muted);
    EXPECT_EQ(10, left);
    EXPECT_EQ(20, right);
    EXPECT_EQ(5, gain);

    // The group's own mute covers every rule; unreadable rules leave none.
    table.setOutputTraits(true, 80, 70, 3);
    EXPECT_TRUE(table.setRules("not json"));
    table.getSourceAudioTraits(&processor, &muted, &left, &right, &gain);
    EXPECT_TRUE(muted);
    EXPECT_EQ(80, left);
}

namespace
{
    // G.711 talker audio with a talker extension of that priority and flags.
    std::vector<uint8_t> talkerAudio(uint32_t ssrc, uint16_t sequence, uint8_t priority, uint16_t flags)
    {
        unsigned char extension[RtpUtils::kTalkerExtensionBufferSize] = {};
        const _TavricAlias_t alias = RtpUtils::makeAlias("ann", false, 0);
        const size_t size =
            RtpUtils::buildTavricHeader(flags, priority, RtpUtils::xfAlias, extension, &alias, nullptr, 0, 0);
        const std::vector<uint8_t> payload(160, 0xFF);
        RtpPacket packet;
        packet.buildSkeleton(size, payload.data(), payload.size());
        packet.buildHeader(0, sequence == 1, ssrc, sequence, sequence * 160u, extension, size,
                           RtpUtils::kTalkerExtensionProfile);
        return std::vector<uint8_t>(packet.getBuffer(), packet.getBuffer() + packet.getSize());
    }

    struct FakeLocalTransmission : ILocalTransmission
    {
        bool transmitting = true;
        uint8_t priority = 3;
        uint32_t ssrc = 1000;
        bool resetPending = false;
        bool runningTransmission(uint8_t* p, bool* fdx, uint32_t* s, uint16_t* sequence) const override
        {
            *p = priority;
            *fdx = false;
            *s = ssrc;
            *sequence = 10;
            return transmitting;
        }
        void markRtpResetPending() override { resetPending = true; }
    };

    // A started engine's audio group, whose talker table the test feeds on "engineMainQ".
    struct TalkerFixture
    {
        EngineTest::Host host;
        Engine engine{host};
        Group* group = nullptr;

        TalkerFixture()
        {
            engine.performInitialization();
            engine.setPolicy(EngineTest::basePolicy().dump().c_str());
            engine.start();
            group = EngineTestAccess::addGroup(engine, "{g}");
        }
        ~TalkerFixture()
        {
            engine.stop();
            engine.performCleanup();
        }
        void feed(uint32_t ssrc, uint16_t sequence, uint8_t priority, uint16_t flags = 0)
        {
            const std::vector<uint8_t> datagram = talkerAudio(ssrc, sequence, priority, flags);
            EngineTest::onMainQueue(engine, [&] {
                return group->talkers()->takeAudio(datagram.data(), datagram.size(), 0, GroupClock::nowMs());
            });
        }
        bool canBegin(uint8_t local, bool fdx)
        {
            return EngineTest::onMainQueue(engine,
                                           [&] { return group->talkers()->canTxBeginBasedOnInbounds(local, fdx); });
        }
    };
}

TEST(InboundTalkerTableTest, TxMayBeginOverALowerTalkerOrOnceEveryTalkerEnded)
{
    TalkerFixture f;
    EXPECT_TRUE(f.canBegin(3, false));
    f.feed(5, 1, 5);
    EXPECT_FALSE(f.canBegin(3, false));
    f.feed(1, 1, 1);
    EXPECT_TRUE(f.canBegin(3, false));
    f.feed(1, 2, 1, RtpUtils::tfEnd);
    EXPECT_FALSE(f.canBegin(3, false));
    f.feed(3, 1, 3);
    EXPECT_FALSE(f.canBegin(3, false));
    EXPECT_TRUE(f.canBegin(3, true));
    f.feed(5, 2, 5, RtpUtils::tfEnd);
    f.feed(3, 2, 3, RtpUtils::tfEnd);
    EXPECT_TRUE(f.canBegin(3, false));
}

TEST(InboundTalkerTableTest, ARemoteTalkerOutranksTheLocalTransmissionByPriorityThenSsrc)
{
    TalkerFixture f;
    FakeLocalTransmission local;
    EngineTest::onMainQueue(f.engine, [&] {
        f.group->talkers()->setLocalTransmission(&local);
        return true;
    });
    auto usurpation = [&](bool* found) {
        return EngineTest::onMainQueue(f.engine, [&] {
            InboundTalkerTable::Usurpation u;
            *found = f.group->talkers()->takeUsurpation(&u);
            return u;
        });
    };
    bool found = false;
    // Equal priority, smaller SSRC: the local talker goes on.
    f.feed(999, 1, 3);
    usurpation(&found);
    EXPECT_FALSE(found);
    // Equal priority, larger SSRC: the local talker yields and restarts its RTP next time.
    f.feed(1001, 1, 3);
    InboundTalkerTable::Usurpation u = usurpation(&found);
    EXPECT_TRUE(found);
    EXPECT_EQ(0, u.localPriority);
    EXPECT_TRUE(local.resetPending);
    // Higher priority.
    f.feed(7, 1, 5);
    u = usurpation(&found);
    EXPECT_TRUE(found);
    EXPECT_EQ(3, u.localPriority);
    EXPECT_EQ(5, u.remotePriority);
    // Nothing is judged while the local node is silent.
    local.transmitting = false;
    f.feed(8, 1, 9);
    usurpation(&found);
    EXPECT_FALSE(found);
}
