#include <gtest/gtest.h>

#include <cstring>

#include "shared/ExecutorTestSupport.h"
#include "shared/util/Utils.h"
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
