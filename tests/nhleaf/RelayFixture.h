/*
 * Gives relay tests a fixture that owns test relays, links and a shared log. A test makes a relay,
 * starts a link to it with a cluster configuration, registers streams and sends blobs, using the
 * wait helpers to pass from one asynchronous step to the next. Relays and links stay owned by the
 * fixture, and tests work with references to them until TearDown.
 */
#pragma once

// A test relay with links that connect to it: the logger outlives the links, the links are stopped
// before the relay goes.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "LeafTestSupport.h"
#include "TestRelay.h"
#include "shared/LoggerTestSupport.h"

namespace RelayTest
{

    class RelayFixture : public ::testing::Test
    {
    protected:
        // The leaf is given a bare pointer to events, and to streams on registration. It is
        // declared last so that it is destroyed first, while both are still there.
        struct Link
        {
            LinkEvents events;
            StreamEvents streams;
            std::unique_ptr<Leaf> leaf;
        };

        void TearDown() override
        {
            // The log is printed before the links stop, so lines written during the shutdown are
            // not in this output.
            if (HasFailure() || getenv("RELAY_TEST_LOG") != nullptr)
            {
                for (const auto& line : log.lines())
                    printf("%s: %s\n", line.tag.c_str(), line.text.c_str());
            }
            // All links are stopped before the first one is freed.
            for (auto& link : _links)
                link->leaf->stop();
            _links.clear();
            _relays.clear();
        }

        static TestRelay::Options relayOptions()
        {
            const Certificates& certificates = Certificates::shared();
            TestRelay::Options options;
            options.certificatePem = certificates.relay.certificatePem;
            options.keyPem = certificates.relay.keyPem;
            options.clientCaPem = certificates.ca.certificatePem;
            return options;
        }

        TestRelay& makeRelay(TestRelay::Options options = relayOptions())
        {
            // Held by pointer, so a reference returned earlier stays valid when the vector grows.
            _relays.push_back(std::make_unique<TestRelay>(std::move(options)));
            return *_relays.back();
        }

        // Configured, not started.
        Link& makeLink(const ConfigurationObjects::NexhubCluster& cluster)
        {
            _links.push_back(std::make_unique<Link>());
            Link& link = *_links.back();
            // Numbered from 1 after the push: the first link is node1 with device-node1, so links
            // of one test do not share a name.
            const std::string name = "node" + std::to_string(_links.size());
            link.leaf = std::make_unique<Leaf>(&link.events, nullptr, ("device-" + name).c_str(), name.c_str());
            link.leaf->setAddressResolutionPolicy(4);
            EXPECT_TRUE(link.leaf->configure(&cluster));
            return link;
        }

        Link& startLink(const ConfigurationObjects::NexhubCluster& cluster)
        {
            Link& link = makeLink(cluster);
            // A failed start is recorded but does not end the test, and the link is returned all
            // the same.
            EXPECT_TRUE(link.leaf->start());
            return link;
        }

        static int portOf(TestRelay& relay, ConfigurationObjects::Nexhub::Protocol_t protocol)
        {
            switch (protocol)
            {
            case ConfigurationObjects::Nexhub::nhpWebSocket: return relay.wssPort();
            case ConfigurationObjects::Nexhub::nhpQuic: return relay.quicPort();
            default: return relay.tlsPort();
            }
        }

        // A stream registered on the link and confirmed by the relay.
        uint16_t registerConnected(Link& link, const char* streamId = "group")
        {
            // Counted before registering, so a confirmation that arrives at once is still seen as
            // a rise. With one stream already confirmed, the wait ends at a count of 2.
            const size_t before = link.streams.connectedCount();
            const uint16_t token = link.leaf->registerStream(&link.streams, "mission", streamId);
            EXPECT_NE(token, 0);
            EXPECT_TRUE(eventually([&] { return link.streams.connectedCount() > before; }));
            return token;
        }

        // A link's connected event can come before the relay has finished its side of a TLS 1.3
        // handshake; the link's hello reaching the relay tells that it has.
        static bool relayHasHello(TestRelay& relay, size_t hellos = 1)
        {
            return relay.waitFor([&] { return relay.countFrames(19) >= hellos; });
        }

        // The milliseconds of "pausing for N milliseconds" in the last line holding the text; -1 when none.
        int64_t loggedPauseMs(const std::string& text) const
        {
            int64_t found = -1;
            for (const auto& line : log.lines())
            {
                const size_t at = line.text.find("pausing for ");
                // Later matches overwrite earlier ones. From "pausing for 250 milliseconds"
                // std::stoll reads 250 and stops at the space.
                if (line.text.find(text) != std::string::npos && at != std::string::npos)
                    found = std::stoll(line.text.substr(at + std::strlen("pausing for ")));
            }
            return found;
        }

        void sendBlob(Link& link, uint16_t token, const std::string& text)
        {
            // The reference is held here until the call returns, as sendStreamBlob gets only the
            // bare pointer.
            const ReferencePtr<ReferencedBuffer> packet = packetOf(_packets, text);
            link.leaf->sendStreamBlob(token, packet.get(), false);
        }

        // Members are destroyed from the bottom up: links, relays, the packet pool and the log
        // last. Keep this order when adding members.
        TestLogger log{ILogger::debug};
        BufferPool _packets;
        std::vector<std::unique_ptr<TestRelay>> _relays;
        std::vector<std::unique_ptr<Link>> _links;
    };

}
