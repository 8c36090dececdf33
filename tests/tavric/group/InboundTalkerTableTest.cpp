/*
 * Checks how the table of remote talkers decides whom to ignore, how loudly each one is heard, and
 * who may hold the floor. The ignore and audio tests build a table directly with null
 * collaborators and query it with made-up header extensions or processors. The floor tests feed
 * packets through a fixture with a running engine and reach the group's own table on the engine's
 * main queue. In several tests the table keeps state from one step to the next, so the order of
 * the steps matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>

#include "shared/ExecutorTestSupport.h"
#include "shared/util/Utils.h"
#include "tavric/EngineTestSupport.h"
#include "tavric/group/GroupClock.h"
#include "tavric/group/InboundTalkerTable.h"
#include "tavric/group/TalkerTestSupport.h"

namespace
{
    const char* const kNode = "{0a0a0a0a-0000-4000-8000-00000000000a}";

    // Builds an extension as if it had been parsed from a packet. With a null nodeId, the node id
    // stays as resetParsedExtension() left it.
    RtpUtils::_ExtendedParsedTavricRtpHeaderExtension_t talker(const char* alias, const char* nodeId)
    {
        RtpUtils::_ExtendedParsedTavricRtpHeaderExtension_t ext;
        RtpUtils::resetParsedExtension(&ext);
        ext.alias = RtpUtils::makeAlias(alias, false, 0);
        if (nodeId != nullptr)
        {
            // Checked so that a mistyped id fails here and does not turn into a talker without a
            // node id.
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
        // Null is turned into an empty string because a std::string cannot be assigned from a null
        // pointer.
        source.nodeId = nodeId != nullptr ? nodeId : "";
        source.alias = alias != nullptr ? alias : "";
        settings.cfg.ignoreSources.push_back(source);
        return settings;
    }
}

TEST(InboundTalkerTableTest, IgnoreRulesMatchANodeIdOrElseAnAlias)
{
    // The rule names both a node id and an alias. The talker "ann" is ignored for her node id
    // although her alias differs.
    InboundTalkerTable byNode(settingsIgnoring(kNode, "bob"), nullptr, nullptr);
    RtpUtils::_ExtendedParsedTavricRtpHeaderExtension_t ext = talker("ann", kNode);
    EXPECT_TRUE(byNode.shouldIgnoreBasedOnHeaderExtension(&ext));
    // With a node id the alias plays no part.
    ext = talker("bob", nullptr);
    EXPECT_FALSE(byNode.shouldIgnoreBasedOnHeaderExtension(&ext));

    InboundTalkerTable byAlias(settingsIgnoring(nullptr, "bob"), nullptr, nullptr);
    // The same talker "bob" that the first table let through is caught once the rule has only an
    // alias.
    EXPECT_TRUE(byAlias.shouldIgnoreBasedOnHeaderExtension(&ext));
    // An alias has to match as a whole; a shared beginning is not enough.
    ext = talker("bobby", nullptr);
    EXPECT_FALSE(byAlias.shouldIgnoreBasedOnHeaderExtension(&ext));

    // A rule with neither field matches nobody, not even a talker whose alias is empty as well.
    InboundTalkerTable none(settingsIgnoring(nullptr, nullptr), nullptr, nullptr);
    ext = talker("", nullptr);
    EXPECT_FALSE(none.shouldIgnoreBasedOnHeaderExtension(&ext));
}

namespace
{
    struct Traits
    {
        // Starts as muted so that a table that wrote nothing would fail the rows that expect a
        // talker to be heard.
        bool muted = true;
        int left = 0;
        int right = 0;
        int gain = 0;
        bool operator==(const Traits&) const = default;
    };

    // Lets a failed comparison print readable traits, such as "heard 80/70/3".
    std::ostream& operator<<(std::ostream& out, const Traits& t)
    {
        return out << (t.muted ? "muted " : "heard ") << t.left << "/" << t.right << "/" << t.gain;
    }

    Traits traitsOf(InboundTalkerTable& table, InboundRtpProcessor& processor)
    {
        Traits t;
        table.getSourceAudioTraits(&processor, &t.muted, &t.left, &t.right, &t.gain);
        return t;
    }
}

TEST_ON_QUEUE(InboundTalkerTableTest, RulesAndTheGroupsMutesDecideHowATalkerIsHeard, "engineMainQ")
{
    InboundTalkerTable table(InboundTalkerTable::Settings{}, nullptr, nullptr);
    table.setOutputTraits(false, 80, 70, 3);
    // The table serves as the processors' host, so it is declared first and outlives them.
    InboundRtpProcessor ruled(&table, 99, ConfigurationObjects::RtpProfile());
    InboundRtpProcessor other(&table, 98, ConfigurationObjects::RtpProfile());
    // Only the first rule fits a processor here. The alias rule matches neither of them, and the
    // element that is not an object is skipped without making setRules() fail.
    EXPECT_TRUE(table.setRules(R"({"rxAudio":[{"ssrc":99,"leftPerc":10,"rightPerc":20,"gainPerc":5},)"
                               R"({"alias":"zed","leftPerc":1},"not an object"]})"));
    struct Row
    {
        const char* name;
        std::function<void()> set;
        bool muted;
    };
    // The rows share one table and build on each other: the mute from half-duplex transmission
    // lasts until the row that ends the transmission.
    const Row rows[] = {
        {"receiving", [] {}, false},
        {"full-duplex transmission", [&] { table.onLocalTransmission(true, true); }, false},
        {"half-duplex transmission", [&] { table.onLocalTransmission(true, false); }, true},
        {"transmission ended", [&] { table.onLocalTransmission(false, false); }, false},
        {"group muted", [&] { table.setOutputTraits(true, 80, 70, 3); }, true},
    };
    for (const Row& row : rows)
    {
        row.set();
        // A rule replaces the group's levels and gain but does not lift its mute, so both
        // processors expect the same muted value.
        EXPECT_EQ(traitsOf(table, ruled), (Traits{row.muted, 10, 20, 5})) << row.name;
        EXPECT_EQ(traitsOf(table, other), (Traits{row.muted, 80, 70, 3})) << row.name;
    }

    // Text that is no rules document keeps the rules; an empty document ends them.
    table.setOutputTraits(false, 80, 70, 3);
    EXPECT_FALSE(table.setRules("not json"));
    // Valid JSON, but the top level is an array and not an object, so it is refused like plain
    // text.
    EXPECT_FALSE(table.setRules(R"([{"ssrc":99}])"));
    EXPECT_EQ(traitsOf(table, ruled), (Traits{false, 10, 20, 5}));
    EXPECT_TRUE(table.setRules("{}"));
    // With the rules gone, the talker falls back to the group's own 80/70/3.
    EXPECT_EQ(traitsOf(table, ruled), (Traits{false, 80, 70, 3}));
}

TEST_ON_QUEUE(InboundTalkerTableTest, RuleFieldsOfAnotherJsonTypeTakeTheirDefaultAndNumbersOutOfRangeAreRefused,
              "engineMainQ")
{
    InboundTalkerTable table(InboundTalkerTable::Settings{}, nullptr, nullptr);
    table.setOutputTraits(false, 80, 70, 3);
    InboundRtpProcessor processor(&table, 1, ConfigurationObjects::RtpProfile());
    // The two outcomes differ on purpose: 80/70/3 means no rule applied, while 100/100/0 means a
    // rule applied with its fields at their defaults.
    const Traits none{false, 80, 70, 3};
    const Traits defaults{false, 100, 100, 0};
    struct Row
    {
        const char* rules;
        Traits expected;
    };
    // Accepted fractions are cut toward zero: -10000.9 becomes -10000, 2.7 becomes 2 and SSRC 1.9
    // becomes 1. The oversized SSRCs are chosen because 4294967297 and -4294967295 would both
    // become 1 if cut to 32 bits, which is this processor's SSRC.
    const Row rows[] = {
        // An element that names no talker is no rule.
        {R"({"rxAudio":[{"muted":0}]})", none},
        {R"({"rxAudio":[{"muted":0,"ssrc":1}]})", defaults},
        {R"({"rxAudio":[{"leftPerc":"a","rightPerc":true,"gainPerc":null,"ssrc":1}]})", defaults},
        {R"({"rxAudio":[{"alias":1,"ssrc":1}]})", defaults},
        {R"({"rxAudio":[{"ssrc":"1"}]})", none},
        {R"({"rxAudio":[{"nodeId":null,"ssrc":1}]})", defaults},
        {R"({"rxAudio":[{"gainPerc":1.5e300,"ssrc":1}]})", none},
        {R"({"rxAudio":[{"leftPerc":10001,"ssrc":1}]})", none},
        {R"({"rxAudio":[{"gainPerc":-10000.9,"rightPerc":2.7,"ssrc":1.9}]})", {false, 100, 2, -10000}},
        // An SSRC beyond 32 bits is refused rather than cut to one that exists.
        {R"({"rxAudio":[{"ssrc":4294967297}]})", none},
        {R"({"rxAudio":[{"ssrc":-4294967295}]})", none},
        {R"({"rxAudio":{"ssrc":1}})", none},
    };
    for (const Row& row : rows)
    {
        // The return value is not looked at; each row is judged by the traits that result.
        table.setRules(row.rules);
        EXPECT_EQ(traitsOf(table, processor), row.expected) << row.rules;
    }
}

namespace
{
    // Stands for a half-duplex local transmission whose fields a test can change between packets.
    struct FakeLocalTransmission : ILocalTransmission
    {
        bool transmitting = true;
        uint8_t priority = 3;
        uint32_t ssrc = 1000;
        bool resetPending = false;
        // Fills the outputs even when it returns false, so the return value alone tells whether
        // the node is transmitting.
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
}

TEST(InboundTalkerTableTest, TxMayBeginOverALowerTalkerOrOnceEveryTalkerEnded)
{
    TalkerTest::Fixture f;
    EXPECT_TRUE(f.canBegin(3, false));
    // A talker of priority 5 holds off a transmission of priority 3.
    f.feed(5, 1, 5);
    EXPECT_FALSE(f.canBegin(3, false));
    f.feed(1, 1, 1);
    // One talker of lower priority is enough to let the transmission begin, even though the
    // priority 5 talker is still active.
    EXPECT_TRUE(f.canBegin(3, false));
    f.feed(1, 2, 1, RtpUtils::tfEnd);
    // Once the lower talker has ended, the priority 5 talker decides again.
    EXPECT_FALSE(f.canBegin(3, false));
    f.feed(3, 1, 3);
    // Equal priority does not count as lower.
    EXPECT_FALSE(f.canBegin(3, false));
    // With the second argument true, the same talkers no longer hold the transmission back.
    EXPECT_TRUE(f.canBegin(3, true));
    f.feed(5, 2, 5, RtpUtils::tfEnd);
    f.feed(3, 2, 3, RtpUtils::tfEnd);
    EXPECT_TRUE(f.canBegin(3, false));
}

TEST(InboundTalkerTableTest, ARemoteTalkerOutranksTheLocalTransmissionByPriorityThenSsrc)
{
    TalkerTest::Fixture f;
    FakeLocalTransmission local;
    // The talker table is reached on the engine's main queue, as in the lambda below.
    EngineTest::onMainQueue(f.engine, [&] {
        f.group->talkers()->setLocalTransmission(&local);
        return true;
    });
    // Whether there was a usurpation comes back through found, because a record is returned in
    // either case.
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
    // A tie settled by SSRC reports local priority 0 although the fake transmits at 3. The
    // higher-priority case below reports the real 3.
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
    // Priority 9 would outrank the local 3 if the node were transmitting.
    f.feed(8, 1, 9);
    usurpation(&found);
    EXPECT_FALSE(found);
}
