/*
 * Tests the two decisions behind bridging groups: whether a new bridge would close a loop, and
 * which groups each created group reaches through the bridges. Both work on plain lists of group
 * ids, with no engine running. The loop test ignores the case of ids, while the search for targets
 * needs an exact match.
 */
#include <gtest/gtest.h>

#include "tavric/engine/Bridge.h"

namespace
{
    ConfigurationObjects::Bridge bridgeOf(std::vector<std::string> groups)
    {
        ConfigurationObjects::Bridge bridge;
        bridge.groups = std::move(groups);
        return bridge;
    }

    // Whether the last bridge closes a loop with the ones before it.
    bool lastLoops(const std::vector<std::vector<std::string>>& bridges)
    {
        std::vector<ConfigurationObjects::Bridge> all;
        for (const auto& groups : bridges)
            all.push_back(bridgeOf(groups));
        std::vector<const ConfigurationObjects::Bridge*> table;
        // Pointers are taken only once all is complete, since a growing vector would move its
        // elements and leave them dangling. The last bridge is left out as the candidate, so
        // bridges must hold at least one.
        for (size_t i = 0; i + 1 < all.size(); ++i)
            table.push_back(&all[i]);
        return BridgeWiring::wouldLoop(table, all.back());
    }
}

TEST(BridgeWiringTest, TheLoopTestRefusesExactlyABridgeJoiningGroupsAlreadyJoined)
{
    struct Row
    {
        std::vector<std::vector<std::string>> bridges;
        bool loops;
    };
    // In the seventh row the first three bridges chain G1-G2-G3-G4, so joining G1 to G4 closes a
    // ring.
    const Row rows[] = {
        {{{"G1", "G2"}}, false},
        {{{"G1", "G2"}, {"G2", "G3"}}, false},
        {{{"G1", "G2", "G3"}, {"G2", "G3"}}, true},
        // A pair joined twice, whatever the order of the members.
        {{{"G1", "G2"}, {"G1", "G2"}}, true},
        {{{"G1", "G2"}, {"G3", "G1", "G2"}}, true},
        {{{"G1", "G2"}, {"G3", "G4"}, {"G2", "G3"}}, false},
        {{{"G1", "G2"}, {"G3", "G4"}, {"G2", "G3"}, {"G1", "G4"}}, true},
        // Ids are compared ignoring case.
        {{{"abc", "x"}, {"X", "ABC"}}, true},
        {{{"abc", "x"}, {"X", "ABD"}}, false},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(row.loops, lastLoops(row.bridges)) << "bridge " << row.bridges.size();
    }
}

TEST(BridgeWiringTest, EveryGroupReachesTheGroupsChainedToItAndGroupIdsMatchExactly)
{
    const ConfigurationObjects::Bridge b1 = bridgeOf({"G1", "G2"});
    const ConfigurationObjects::Bridge b2 = bridgeOf({"G2", "G3"});
    const ConfigurationObjects::Bridge b3 = bridgeOf({"G5", "abc", "G6"});
    const ConfigurationObjects::Bridge b4 = bridgeOf({"G6", "G7"});
    using Sets = std::map<std::string, std::set<std::string>>;

    // G1 reaches G3 through G2, no group lists itself, and the unbridged G4 gets an empty set
    // instead of no entry.
    EXPECT_EQ((Sets{{"G1", {"G2", "G3"}}, {"G2", {"G1", "G3"}}, {"G3", {"G1", "G2"}}, {"G4", {}}}),
              BridgeWiring::targets({&b1, &b2}, {"G1", "G2", "G3", "G4"}));
    // A group named in a bridge but not created joins nothing, and chains end at it; "abc" does
    // not name "ABC".
    EXPECT_EQ(
        (Sets{{"G1", {}}, {"G3", {}}, {"ABC", {}}, {"G5", {"G6", "G7"}}, {"G6", {"G5", "G7"}}, {"G7", {"G5", "G6"}}}),
        BridgeWiring::targets({&b1, &b2, &b3, &b4}, {"G1", "G3", "ABC", "G5", "G6", "G7"}));
    EXPECT_EQ((Sets{{"G1", {}}, {"G2", {}}}), BridgeWiring::targets({}, {"G1", "G2"}));
}
