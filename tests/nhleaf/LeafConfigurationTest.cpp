/*
 * Checks how a link takes its relay settings from a cluster, without connecting to anything.
 * configure works out addresses and timeouts, refuses bad entries and logs warnings;
 * matchesConfiguration then decides whether another cluster describes the same link. What cannot
 * be asked of the link is checked through its log lines, for which a TestLogger is created before
 * the link.
 */
#include <gtest/gtest.h>

#include <string>

#include "nhleaf/Leaf.h"
#include "shared/LoggerTestSupport.h"

namespace
{

    using ConfigurationObjects::Nexhub;
    using ConfigurationObjects::NexhubCluster;

    // Builds an entry that configure accepts. The certificate and key are plain words, which is
    // enough because configure does not need them to be real certificate data. Port 0 means that
    // none is given. Peer verification is off, so tests about it have to switch it on.
    Nexhub entry(const char* address, int port = 0, Nexhub::Protocol_t protocol = Nexhub::nhpTls)
    {
        Nexhub nexhub;
        nexhub.host.address = address;
        nexhub.host.port = port;
        nexhub.protocol = protocol;
        nexhub.certificate = "cert";
        nexhub.certificateKey = "key";
        nexhub.verifyPeer = false;
        return nexhub;
    }

    NexhubCluster clusterOf(std::initializer_list<Nexhub> entries)
    {
        NexhubCluster cluster;
        cluster.nexhubs = entries;
        return cluster;
    }

    TEST(LeafConfigurationTest, RelayAddressesTakeTheirDefaults)
    {
        struct Case
        {
            Nexhub nexhub;
            const char* host;
            int port;
            const char* protocol;
            const char* path;
        };
        Nexhub withPath = entry("relay.example", 0, Nexhub::nhpWebSocket);
        withPath.path = "/configured";
        // A scheme in the address decides over an nhpTls setting, its case does not matter, and
        // https means wss. For the port, the one in the address comes first, then host.port, then
        // the default: 9200 beats 9100, and with neither given wss uses 8443 while tcp and quic
        // use 7443. The path comes from the address or from the path member, else it is "/".
        const Case cases[] = {
            {entry("wss://relay.example/nh/a", 0, Nexhub::nhpTls), "relay.example", 8443, "wss", "/nh/a"},
            {entry("relay.example", 0, Nexhub::nhpQuic), "relay.example", 7443, "quic", "/"},
            {entry("HTTPS://relay.example:9000", 0), "relay.example", 9000, "wss", "/"},
            {entry("Tcp://relay.example", 0, Nexhub::nhpTls), "relay.example", 7443, "tcp", "/"},
            {entry("relay.example", 9100, Nexhub::nhpTls), "relay.example", 9100, "tcp", "/"},
            {entry("relay.example:9200", 9100, Nexhub::nhpTls), "relay.example", 9200, "tcp", "/"},
            {withPath, "relay.example", 8443, "wss", "/configured"},
        };
        for (const Case& c : cases)
        {
            TestLogger log;
            Leaf link(nullptr, nullptr, "device", "node");
            const NexhubCluster cluster = clusterOf({c.nexhub});
            ASSERT_TRUE(link.configure(&cluster)) << c.nexhub.host.address;
            EXPECT_EQ(link.getHost(), c.host) << c.nexhub.host.address;
            EXPECT_EQ(link.getPort(), c.port) << c.nexhub.host.address;
            EXPECT_EQ(link.getProtocol(), c.protocol) << c.nexhub.host.address;
            EXPECT_EQ(link.getPath(), c.path) << c.nexhub.host.address;
            // The descriptor uses the configured values, not the resolved ones: "relay.example"
            // with port 0 gives "relay.example:0" although getPort returns 7443.
            EXPECT_EQ(link.getDescriptor(), c.nexhub.host.address + ":" + std::to_string(c.nexhub.host.port));
        }
    }

    TEST(LeafConfigurationTest, BadEntriesFailTheConfiguration)
    {
        struct Case
        {
            Nexhub nexhub;
            const char* error;
        };
        // A scheme that contradicts a WebSocket or QUIC setting is refused, unlike one next to
        // nhpTls, which simply takes over. An unknown scheme is refused even there. The cast makes
        // a protocol value that configure does not accept, and the message then shows its number.
        const Case cases[] = {
            {entry("quic://relay.example", 0, Nexhub::nhpWebSocket),
             "conflicting protocol 'quic' in URL 'quic://relay.example'"},
            {entry("tcp://relay.example", 0, Nexhub::nhpQuic),
             "conflicting protocol 'tcp' in URL 'tcp://relay.example'"},
            {entry("udp://relay.example"), "invalid protocol 'udp' in URL 'udp://relay.example'"},
            {entry("relay.example", 0, static_cast<Nexhub::Protocol_t>(3)), "invalid protocol '3'"},
            // A port outside 16 bits would reach another port (70000 is 4464 cut to 16 bits).
            {entry("relay.example", 70000), "invalid port 70000 for relay 'relay.example' (host.port 70000)"},
        };
        for (const Case& c : cases)
        {
            TestLogger log;
            Leaf link(nullptr, nullptr, "device", "node");
            // The good entry comes first to show that one bad entry fails the whole cluster: the
            // link does not fall back to the good relay, and its host and descriptor stay empty.
            const NexhubCluster cluster = clusterOf({entry("good.example"), c.nexhub});
            EXPECT_FALSE(link.configure(&cluster)) << c.error;
            EXPECT_TRUE(log.contains(c.error)) << c.error;
            EXPECT_EQ(link.getHost(), "");
            EXPECT_EQ(link.getDescriptor(), "");
            // A link without a relay never starts, and says so once.
            EXPECT_FALSE(link.start());
            EXPECT_EQ(log.count("relay configuration failed"), 1u);
        }
        TestLogger log;
        Leaf link(nullptr, nullptr, "device", "node");
        // A cluster without relays fails in the same way, with its own message.
        const NexhubCluster empty;
        EXPECT_FALSE(link.configure(&empty));
        EXPECT_TRUE(log.contains("no nexhubs in cluster - connectivity will not be possible"));
    }

    TEST(LeafConfigurationTest, TimeoutsFallBackToTheClusterThenToFixedValues)
    {
        TestLogger log;
        Leaf link(nullptr, nullptr, "device", "node");
        NexhubCluster cluster = clusterOf({entry("relay.example")});
        // Makes both steps of the fallback fail. The value for the relay is 0, the cluster default
        // tried next is 0 as well, and so the fixed values remain: 10000 for transactions and 10
        // for connecting.
        cluster.transactionTimeoutMs = 0;
        cluster.connectionTimeoutSecs = 0;
        ASSERT_TRUE(link.configure(&cluster));
        EXPECT_TRUE(log.contains("invalid transactionTimeoutMs of 0, using cluster default of 0"));
        EXPECT_TRUE(log.contains("using hardcoded value of 10000"));
        EXPECT_TRUE(
            log.contains("invalid connectionTimeoutSecs cluster default is invalid - using hardcoded value of 10"));
        // The configured cluster still matches the link it made.
        EXPECT_TRUE(link.matchesConfiguration(&cluster));
    }

    TEST(LeafConfigurationTest, CertificateWarnings)
    {
        struct Case
        {
            bool withCertificate;
            bool verifyPeer;
            bool allowSelfSigned;
            const char* line;
        };
        // Each row expects one line, but the same settings may log more than one, as the last two
        // rows show. Allowing self-signed certificates also changes the warning about missing CA
        // certificates: verification then fails for the others and no longer always.
        const Case cases[] = {
            {false, true, false, "invalid or null nexhub leaf certificate data - connectivity may not be possible"},
            {true, false, false, "peer verification has been disabled - this is a major security threat!"},
            {true, true, false, "no CA certificates provided - verification will always fail"},
            {true, true, true, "allowing self-signed server certificates is a major security threat!"},
            {true, true, true, "no CA certificates provided - verification will fail on non self-signed certificates"},
        };
        for (const Case& c : cases)
        {
            TestLogger log;
            Leaf link(nullptr, nullptr, "device", "node");
            Nexhub nexhub = entry("relay.example");
            nexhub.certificate = c.withCertificate ? "cert" : "";
            nexhub.verifyPeer = c.verifyPeer;
            nexhub.allowSelfSignedCertificate = c.allowSelfSigned;
            const NexhubCluster cluster = clusterOf({nexhub});
            // These are warnings only; the link is configured all the same.
            EXPECT_TRUE(link.configure(&cluster));
            EXPECT_TRUE(log.contains(c.line)) << c.line;
        }
    }

    TEST(LeafConfigurationTest, MatchingIgnoresOrderTtlAndExtraProtocols)
    {
        Leaf link(nullptr, nullptr, "device", "node");
        const NexhubCluster configured = clusterOf({entry("a.example", 1), entry("b.example", 2)});
        ASSERT_TRUE(link.configure(&configured));

        // Has the same relays in another order and differs in rollover time, ttl and additional
        // protocols. None of this counts as a different configuration.
        NexhubCluster reordered = clusterOf({entry("b.example", 2), entry("a.example", 1)});
        reordered.rolloverSecs = 99;
        reordered.nexhubs[0].tcpTxOptions.ttl = 12;
        reordered.nexhubs[1].additionalProtocols = "other";
        EXPECT_TRUE(link.matchesConfiguration(&reordered));

        // Copied from the cluster that has just matched, so the strategy alone must cause the
        // mismatch. The other three differ from the configured cluster in the number of relays,
        // one port and one sni.
        NexhubCluster strategy = reordered;
        strategy.connectionStrategy = NexhubCluster::csFailback;
        const NexhubCluster oneMore = clusterOf({entry("a.example", 1), entry("b.example", 2), entry("c.example", 3)});
        NexhubCluster otherPort = clusterOf({entry("a.example", 1), entry("b.example", 3)});
        NexhubCluster otherSni = configured;
        otherSni.nexhubs[1].sni = "b";
        // The element type is spelled out because one of the clusters is const and the others are
        // not, so the compiler could not deduce a common pointer type.
        for (const NexhubCluster* other :
             std::initializer_list<const NexhubCluster*>{&strategy, &oneMore, &otherPort, &otherSni})
        {
            EXPECT_FALSE(link.matchesConfiguration(other));
        }
    }

    TEST(LeafConfigurationTest, StopAndNetworkChangesOnAnIdleLink)
    {
        TestLogger log;
        Leaf link(nullptr, nullptr, "device", "node");
        // The link was neither configured nor started. Stopping it and reporting a lost network
        // must still work and be logged, without needing a connection.
        link.stop();
        EXPECT_TRUE(log.contains("stopped"));
        link.networkConnected(false);
        EXPECT_TRUE(log.contains("networkConnected: disconnected"));
        EXPECT_TRUE(link.isOutboundQueueEmpty());
    }

}
