#include <gtest/gtest.h>

#include "shared/util/Utils.h"
#include "tavric/group/TalkerAudioRules.h"
#include "tavric/rtp/RtpPacket.h"

namespace
{
    const char* const kRulesNode = "{0a0a0a0a-0000-4000-8000-00000000000a}";

    // The left level of the rule that applies to that talker, 0 when none does.
    int levelFor(const TalkerAudioRules& rules, const char* alias, const char* nodeId, uint32_t ssrc)
    {
        _TavricNodeId_t id{};
        if (nodeId != nullptr)
        {
            EXPECT_TRUE(Utils::nodeIdFromString(nodeId, &id));
        }
        TalkerAudioRules::Rule rule;
        return rules.find(RtpUtils::makeAlias(alias, false, 0), id, ssrc, &rule) ? rule.left : 0;
    }
}

TEST(TalkerAudioRulesTest, ATalkerIsFoundByAliasThenNodeIdThenSsrc)
{
    TalkerAudioRules rules;
    // The node id is given in upper case: it names the same node.
    ASSERT_TRUE(
        rules.replace(R"({"rxAudio":[{"ssrc":7,"leftPerc":3},{"nodeId":"{0A0A0A0A-0000-4000-8000-00000000000A}",)"
                      R"("ssrc":8,"leftPerc":2},{"alias":"a-very-long-alias-cut","nodeId":"x","leftPerc":1}]})"));
    EXPECT_EQ(rules.size(), 3u);
    EXPECT_EQ(levelFor(rules, "a-very-long-alia", kRulesNode, 7), 1);
    EXPECT_EQ(levelFor(rules, "bob", kRulesNode, 7), 2);
    EXPECT_EQ(levelFor(rules, "bob", nullptr, 7), 3);
    // The node-id rule is keyed by node id alone, and a talker that sent no node id has none.
    EXPECT_EQ(levelFor(rules, "bob", nullptr, 8), 0);
    EXPECT_TRUE(rules.replace(R"({"rxAudio":[{"nodeId":"{00000000-0000-0000-0000-000000000000}","leftPerc":4}]})"));
    EXPECT_EQ(levelFor(rules, "bob", nullptr, 9), 0);
}
