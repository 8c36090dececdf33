#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "RelayFixture.h"
#include "nhleaf/SharedKeyUdpStreamer.h"
#include "shared/base/LogRateLimiter.h"

namespace RelayTest
{
    namespace
    {

        using ConfigurationObjects::Nexhub;

        class LeafUdpStreamTest : public RelayFixture
        {
        protected:
            struct Pair
            {
                Link* a;
                Link* b;
                uint16_t tokenA;
                uint16_t tokenB;
            };

            Link& udpLink(TestRelay& relay, bool enabled = true)
            {
                Link& link = makeLink(clusterOf({relayEntry("127.0.0.1", relay.tlsPort(), Nexhub::nhpTls)}));
                ConfigurationObjects::EngineNetworkingNhUdpStreaming settings;
                settings.enabled = enabled;
                link.leaf->setUdpStreamingSettings(settings);
                EXPECT_TRUE(link.leaf->start());
                return link;
            }

            Pair connectedPair(TestRelay& relay)
            {
                Link& a = udpLink(relay);
                Link& b = udpLink(relay);
                const uint16_t tokenA = registerConnected(a);
                const uint16_t tokenB = registerConnected(b);
                return {&a, &b, tokenA, tokenB};
            }

            size_t streamFrames(TestRelay& relay, bool viaUdp)
            {
                size_t found = 0;
                for (const TestRelay::Frame& frame : relay.frames())
                    found += frame.op == 9 && frame.udp == viaUdp ? 1 : 0;
                return found;
            }

            // Sends blobs from a to b until one reaches the relay the way asked for; every blob sent
            // must reach b whichever way it went.
            bool uploadsGo(TestRelay& relay, Pair& pair, bool viaUdp)
            {
                const size_t before = streamFrames(relay, viaUdp);
                bool seen = false;
                for (int i = 0; i < 250 && !seen; ++i)
                {
                    const ReferencePtr<ReferencedBuffer> packet = packetOf(_packets, "blob " + std::to_string(++_sent));
                    pair.a->leaf->sendStreamBlob(pair.tokenA, packet.get(), true);
                    seen = eventually([&] { return streamFrames(relay, viaUdp) > before; }, 20);
                }
                return seen && eventually([&] { return pair.b->streams.blobCount() == _sent; });
            }

            size_t _sent = 0;
        };

        TEST_F(LeafUdpStreamTest, StreamTrafficMovesToTheUdpStreamForEveryCipherAndBackOnRequest)
        {
            TestRelay& relay = makeRelay();
            Pair pair = connectedPair(relay);
            ASSERT_TRUE(uploadsGo(relay, pair, false));
            // Every crypto type, and each cipher with a full IV and with an IV pool (types 1 and 2
            // name one cipher, as do 3 and 4); each offer replaces the stream before it.
            for (const auto& [cryptoType, ivField] : {std::pair<uint16_t, uint16_t>{1, 0}, {2, 64}, {3, 0}, {4, 64}})
            {
                SCOPED_TRACE("crypto type " + std::to_string(cryptoType) + " IV field " + std::to_string(ivField));
                TestRelay::UdpOffer offer;
                offer.cryptoType = cryptoType;
                offer.bytesInIvField = ivField;
                offer.lastCtr = 4294967290u;
                const size_t enables = relay.countFrames(17);
                relay.offerUdpStream(offer);
                // Each link's stream comes alive and says so; the relay answers in kind.
                ASSERT_TRUE(relay.waitFor([&] { return relay.countFrames(17) >= enables + 2; }));
                ASSERT_TRUE(uploadsGo(relay, pair, true));
                // Downloads came over the stream too.
                EXPECT_TRUE(log.contains("stream download from nh switched from TCP (multiplexed forwardStreamMessage) "
                                         "to UDP (SKU)"));
            }
            // The relay turns the stream off: uploads go back to the connection. (Switch lines come
            // at most once a second: the last was longer ago.)
            std::this_thread::sleep_for(std::chrono::milliseconds(LogRateLimiter::kDefaultSpacingMs + 100));
            relay.sendToAll(TestRelay::frameBytes(18, 0, ""));
            ASSERT_TRUE(uploadsGo(relay, pair, false));
            EXPECT_TRUE(
                log.contains("stream upload to nh switched from UDP (SKU) to TCP (multiplexed forwardStreamMessage)"));
            // The round trip tells the relay that the stream still receives.
            pair.a->leaf->sendRoundtripRequest();
            ASSERT_TRUE(pair.a->events.waitFor("roundtrip"));
            bool sawNote = false;
            for (const TestRelay::Frame& frame : relay.frames())
                if (frame.op == 10)
                    sawNote = nlohmann::json::parse(frame.text()).value("skuUdpRxOk", false);
            EXPECT_TRUE(sawNote);
        }

        TEST_F(LeafUdpStreamTest, ANewOfferKeepsUploadsOnTheConnectionUntilTheNewStreamIsAliveAndEnabled)
        {
            TestRelay& relay = makeRelay();
            Pair pair = connectedPair(relay);
            relay.offerUdpStream({});
            ASSERT_TRUE(uploadsGo(relay, pair, true));

            relay.setUdpAutoEnable(false);
            const size_t enables = relay.countFrames(17);
            TestRelay::UdpOffer second;
            second.sessionId = 777;
            relay.offerUdpStream(second);
            // The new stream is alive (the link says so) but the relay has not enabled it.
            ASSERT_TRUE(relay.waitFor([&] { return relay.countFrames(17) >= enables + 2; }));
            ASSERT_TRUE(uploadsGo(relay, pair, false));
            relay.sendToAll(TestRelay::frameBytes(17, 0, ""));
            ASSERT_TRUE(uploadsGo(relay, pair, true));
        }

        TEST_F(LeafUdpStreamTest, OffersThatCannotMakeAStreamMakeNone)
        {
            TestRelay& relay = makeRelay();
            Link& disabled = udpLink(relay, false);
            registerConnected(disabled);
            struct Case
            {
                const char* name;
                void (*change)(TestRelay::UdpOffer&);
            };
            const Case cases[] = {
                {"port 0", [](TestRelay::UdpOffer& o) { o.port = 0; }},
                {"empty password", [](TestRelay::UdpOffer& o) { o.password.clear(); }},
                {"IV field 1", [](TestRelay::UdpOffer& o) { o.bytesInIvField = 1; }},
                {"IV field 31", [](TestRelay::UdpOffer& o) { o.bytesInIvField = 31; }},
            };
            Link& enabled = udpLink(relay);
            registerConnected(enabled, "other");
            for (const Case& c : cases)
            {
                TestRelay::UdpOffer offer;
                c.change(offer);
                relay.offerUdpStream(offer);
            }
            // A good offer afterwards shows the earlier ones were handled (the link handles in order).
            relay.offerUdpStream({});
            ASSERT_TRUE(relay.waitFor([&] { return relay.countFrames(17) >= 1; }));
            EXPECT_EQ(relay.countFrames(17), 1u);
            EXPECT_EQ(relay.udpProbes(), static_cast<size_t>(SharedKeyUdpStreamer::kProbesPerCycle));
            // Refused each time; the lines come at most once a second (a relay could send these once per frame).
            EXPECT_GE(log.count("invalid parameters received from far-end"), 1u);
            EXPECT_EQ(log.count("ignoring because UDP streaming is disabled"), 5u);
        }

    }
}
