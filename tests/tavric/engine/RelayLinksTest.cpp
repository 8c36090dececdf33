// The engine's relay links: which groups share a link, when a link starts, lingers, stops and is
// destroyed, and the cluster a group's link is chosen by.

#include <gtest/gtest.h>

#include "nhleaf/LeafTestSupport.h"
#include "shared/ExecutorTestSupport.h"
#include "tavric/engine/RelayLinks.h"

namespace
{
    using ConfigurationObjects::Nexhub;
    using ConfigurationObjects::NexhubCluster;

    // Relays nobody listens on: links connect to nothing, which is all these tests need.
    Nexhub entry(int port) { return RelayTest::relayEntry("127.0.0.1", port, Nexhub::nhpTls); }

    NexhubCluster cluster(std::vector<Nexhub> entries, int rolloverSecs = 10)
    {
        return RelayTest::clusterOf(std::move(entries), rolloverSecs);
    }

    // The engine's links with what they report to; used on the test queue, as on "engineMainQ".
    struct Links
    {
        // Every call takes a hold on the link, even when it returns one that exists, and release()
        // gives one back.
        Leaf* linkFor(const NexhubCluster& wanted) { return links.linkFor(wanted, policy, "node"); }

        RelayTest::LinkEvents events;
        ConfigurationObjects::EnginePolicy policy;
        // Declared last so that it is destroyed first, while the events object it points to is
        // still alive.
        RelayLinks links{&events, "device"};
    };
}

TEST_ON_QUEUE(RelayLinksTest, ClustersListingTheSameRelaysInAnyOrderShareOneLink, "engineMainQ")
{
    Links f;
    Leaf* first = f.linkFor(cluster({entry(1), entry(2)}));
    EXPECT_EQ(f.linkFor(cluster({entry(2), entry(1)})), first);
    EXPECT_EQ(f.linkFor(cluster({entry(1), entry(2)}, 99)), first) << "rolloverSecs is not compared";
    // Three linkFor() calls make three holds; connecting is counted apart from this, in
    // connectCount.
    EXPECT_EQ(first->useCount, 3);
    // Relay 1 alone is only part of the first cluster, and a partial match must not share its
    // link.
    Leaf* other = f.linkFor(cluster({entry(1)}));
    EXPECT_NE(other, first);
    EXPECT_EQ(f.links.size(), 2u);
}

TEST_ON_QUEUE(RelayLinksTest, TheLastHolderDestroysTheLinkWhateverItsState, "engineMainQ")
{
    Links f;
    Leaf* link = f.linkFor(cluster({entry(1)}));
    // The same link comes back, so the pointer is ignored; the call is there for the second hold.
    f.linkFor(cluster({entry(1)}));
    f.links.connect(link);
    f.links.release(link);
    // One of two holds is left, so the link survives and keeps running.
    EXPECT_EQ(f.links.size(), 1u);
    EXPECT_TRUE(link->isRunning());
    // The link is destroyed while still connected, with no disconnect or linger first. The pointer
    // dangles from here on, so only the size is checked.
    f.links.release(link);
    EXPECT_EQ(f.links.size(), 0u);
}

TEST_ON_QUEUE(RelayLinksTest, TheLastUserLeavingArmsTheLingerAndTheHousekeeperStopsTheLinkThen, "engineMainQ")
{
    Links f;
    Leaf* link = f.linkFor(cluster({entry(1)}));
    f.links.connect(link);
    f.links.connect(link);
    EXPECT_TRUE(link->isRunning());
    f.links.disconnect(link, 1000);
    // Two connects less one disconnect leaves one user, so no deadline is armed; 0 stands for
    // none.
    EXPECT_EQ(link->stopDeadlineMs, 0u);
    f.links.disconnect(link, 2000);
    EXPECT_EQ(link->stopDeadlineMs, 2000 + RelayLinks::kLingerMs);

    // The limit is inclusive: one millisecond early the link still runs, and at the deadline
    // itself it stops.
    f.links.performHousekeeping(2000 + RelayLinks::kLingerMs - 1, false);
    EXPECT_TRUE(link->isRunning());
    f.links.performHousekeeping(2000 + RelayLinks::kLingerMs, false);
    EXPECT_FALSE(link->isRunning());
    EXPECT_EQ(link->stopDeadlineMs, 0u);
    EXPECT_EQ(f.links.size(), 1u) << "a stopped link stays for reuse";

    // The hold from linkFor() outlives the stop, so the same pointer can be started again.
    f.links.connect(link);
    EXPECT_TRUE(link->isRunning());
}

TEST_ON_QUEUE(RelayLinksTest, AJoinWhileLingeringClearsTheDeadline, "engineMainQ")
{
    Links f;
    Leaf* link = f.linkFor(cluster({entry(1)}));
    f.links.connect(link);
    f.links.disconnect(link, 1000);
    f.links.connect(link);
    EXPECT_EQ(link->stopDeadlineMs, 0u);
    // The round runs at the moment the old deadline would have expired, so a deadline left behind
    // would stop a link in use.
    f.links.performHousekeeping(1000 + RelayLinks::kLingerMs, false);
    EXPECT_TRUE(link->isRunning());
}

TEST_ON_QUEUE(RelayLinksTest, ADisconnectBelowZeroKeepsTheCountAtZeroAndMovesTheDeadline, "engineMainQ")
{
    Links f;
    Leaf* link = f.linkFor(cluster({entry(1)}));
    f.links.disconnect(link, 1000);
    // With the count already at zero, each further disconnect arms the deadline afresh from its
    // own time, so the later call, at 3000, postpones the stop.
    f.links.disconnect(link, 3000);
    EXPECT_EQ(link->connectCount, 0);
    EXPECT_EQ(link->stopDeadlineMs, 3000 + RelayLinks::kLingerMs);
}

TEST(RelayClusterTest, APlainListTakesFixedTimeoutsAndTheEntriesTakeThePolicyDefaults)
{
    ConfigurationObjects::EnginePolicy policy;
    policy.internals.nhClusterStrategy = NexhubCluster::csFailback;
    policy.internals.nhClusterRolloverSecs = 7;
    // Chosen to differ from the fixed 5 s and 10000 ms, so the checks can tell which source a
    // timeout came from.
    policy.internals.nhConnectionTimeoutSecs = 40;
    policy.internals.nhTransactionTimeoutMs = 40000;
    policy.security.certificate.certificate = "policy certificate";
    policy.security.certificate.key = "policy key";
    policy.security.caCertificates = {"ca 1", "ca 2"};

    ConfigurationObjects::Group group;
    group.id = "g";
    Nexhub bare;
    bare.host.address = "relay.example";
    bare.certificate = "own certificate"; // without its key: both are replaced
    Nexhub complete = entry(5);
    group.nexhubs = {bare, complete};

    const NexhubCluster made = relayClusterFor(group, policy);
    EXPECT_EQ(made.connectionStrategy, NexhubCluster::csFailback);
    EXPECT_EQ(made.rolloverSecs, 7);
    // For a plain list only the strategy and rollover come from the policy; its 40 s and 40000 ms
    // are passed over for the fixed values, which reach the entries as well.
    EXPECT_EQ(made.connectionTimeoutSecs, 5);
    EXPECT_EQ(made.transactionTimeoutMs, 10000);
    ASSERT_EQ(made.nexhubs.size(), 2u);
    // Certificate and key are replaced as a pair, since an own certificate beside the policy's key
    // would not belong together.
    EXPECT_EQ(made.nexhubs[0].certificate, "policy certificate");
    EXPECT_EQ(made.nexhubs[0].certificateKey, "policy key");
    EXPECT_EQ(made.nexhubs[0].caCertificates, (std::vector<std::string>{"ca 1", "ca 2"}));
    EXPECT_EQ(made.nexhubs[0].connectionTimeoutSecs, 5);
    EXPECT_EQ(made.nexhubs[0].transactionTimeoutMs, 10000);
    EXPECT_TRUE(made.nexhubs[1].matches(complete)) << "an entry that gives everything keeps it";
    EXPECT_EQ(group.nexhubs[0].certificateKey, "") << "the group's own configuration is left alone";

    // With the plain list empty, the group's own cluster is used instead.
    group.nexhubs.clear();
    group.nexhubCluster.nexhubs = {bare};
    group.nexhubCluster.connectionTimeoutSecs = 0;
    group.nexhubCluster.transactionTimeoutMs = 0;
    const NexhubCluster own = relayClusterFor(group, policy);
    // The cluster's own strategy stands, although the policy says csFailback. Only the timeouts,
    // being zero, fall back to the policy.
    EXPECT_EQ(own.connectionStrategy, NexhubCluster::csRoundRobin);
    EXPECT_EQ(own.connectionTimeoutSecs, 40);
    EXPECT_EQ(own.transactionTimeoutMs, 40000);
    EXPECT_EQ(own.nexhubs[0].connectionTimeoutSecs, 40);
}
