/*
 * Runs a link against loopback relays and listeners and checks how a connection attempt, a TLS
 * handshake, a certificate check or a bad frame ends. A test prepares its relay first, puts the
 * port in a cluster entry, starts the link and then waits for the events the link records. Those
 * events, with their reasons and times, are compared with the fixture's log, so the wording of the
 * log lines is part of what is tested. Relay options and environment settings have to be in place
 * before the relay or link that uses them starts. The frame tests go further: they wait for the
 * hello, then send hand-built bytes and look at the stream's blobs.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "RelayFixture.h"
#include "shared/LoopbackPorts.h"

namespace RelayTest
{
    namespace
    {

        using ConfigurationObjects::Nexhub;
        using Clock = std::chrono::steady_clock;

        // Cuts to whole milliseconds, so 949.9 ms counts as 949 and a lower bound is never met by
        // rounding up.
        int64_t msBetween(Clock::time_point from, Clock::time_point to)
        {
            return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
        }

        // A loopback listener whose backlog is full: further connection attempts are dropped
        // unanswered, as on a path that swallows them.
        class FullListener
        {
        public:
            // The address is zeroed, so bind asks for port 0 and the kernel picks a free one.
            // getsockname then reads that port back into the same address, which the fillers below
            // connect to.
            FullListener()
            {
                _listener = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
                listen(_listener, 0);
                socklen_t length = sizeof(address);
                getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length);
                port = ntohs(address.sin_port);
                // A backlog of 0 can still admit a connection on Linux, so several fillers are
                // used to take up what room there is. They are non-blocking because a connect that
                // gets no answer would otherwise hold up the constructor.
                for (int i = 0; i < 4; ++i)
                {
                    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
                    _fillers.push_back(fd);
                }
                // The connects return before their handshakes are done; the wait lets the queue
                // fill before a test dials the port.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ~FullListener()
            {
                for (int fd : _fillers)
                    close(fd);
                close(_listener);
            }
            // In host byte order, ready to be put in a relay entry.
            int port = 0;

        private:
            int _listener = -1;
            std::vector<int> _fillers;
        };

        class LeafConnectTest : public RelayFixture
        {
        protected:
            // Starts a link whose cluster has this one TLS entry, so no other relay can take over
            // and hide the failure. The short default timeout keeps the unanswered case to about a
            // second.
            Link& startTo(int port, int connectionTimeoutSecs = 1)
            {
                auto entry = relayEntry("127.0.0.1", port, Nexhub::nhpTls);
                entry.connectionTimeoutSecs = connectionTimeoutSecs;
                return startLink(clusterOf({entry}));
            }
        };

        // The two failures must be told apart by reason: 6 when the port refuses, 5 when nothing
        // answers until the timeout.
        TEST_F(LeafConnectTest, RefusedAndUnansweredConnectionsGiveTheirReasons)
        {
            Link& refused = startTo(LoopbackPorts::closedPort());
            ASSERT_TRUE(refused.events.waitFor("disconnected", 6));
            EXPECT_TRUE(refused.events.waitFor("pausing", 2));
            // The first recorded event has to be the attempt itself, ahead of any outcome.
            EXPECT_EQ(refused.events.events().front().kind, "connecting");

            FullListener full;
            Link& unanswered = startTo(full.port);
            ASSERT_TRUE(unanswered.events.waitFor("disconnected", 5, 1, 20000));
            const int64_t waited =
                msBetween(unanswered.events.last("connecting").at, unanswered.events.last("disconnected").at);
            // The entry allows one second. The lower bound leaves 50 ms of slack, and the upper
            // one shows that the entry's timeout ended the wait, since the kernel's own connect
            // retries go on for far longer.
            EXPECT_GE(waited, 950);
            EXPECT_LT(waited, 2500);
            EXPECT_TRUE(log.contains("connection timeout to tcp://127.0.0.1:"));
        }

        // Here TCP connects and only the TLS handshake hangs, so the reason is 7 and not the 5 of
        // an unanswered connection.
        TEST_F(LeafConnectTest, AStalledHandshakeTimesOutAndTheNextRelayIsTried)
        {
            TestRelay& stalled = makeRelay();
            stalled.setStalled(true);
            TestRelay& good = makeRelay();
            auto first = relayEntry("127.0.0.1", stalled.tlsPort(), Nexhub::nhpTls);
            // Only the stalled entry gets the short timeout; the good relay keeps the fixture's
            // value.
            first.connectionTimeoutSecs = 1;
            Link& link = startLink(clusterOf({first, relayEntry("127.0.0.1", good.tlsPort(), Nexhub::nhpTls)}, 1));
            ASSERT_TRUE(link.events.waitFor("disconnected", 7, 1, 20000));
            // Measured from the very first event, so the whole first attempt is covered.
            const int64_t waited = msBetween(link.events.events().front().at, link.events.last("disconnected").at);
            EXPECT_GE(waited, 950);
            EXPECT_TRUE(log.contains("SSL_connect() timeout for tcp://127.0.0.1:"));
            ASSERT_TRUE(link.events.waitFor("connected", -1, 1, 20000));
            // The event and the link's own getter must both name the second relay.
            EXPECT_EQ(link.events.last("connected").detail["port"], good.tlsPort());
            EXPECT_EQ(link.leaf->getPort(), good.tlsPort());
        }

        // The same relay is dialled twice at the same address. Only the expected name differs, so
        // the second link's success shows that the first failed over the name and not over the
        // issuer.
        TEST_F(LeafConnectTest, TheRelayMustProveItsName)
        {
            TestRelay::Options options = relayOptions();
            options.certificatePem = Certificates::shared().relayElsewhere.certificatePem;
            options.keyPem = Certificates::shared().relayElsewhere.keyPem;
            TestRelay& relay = makeRelay(options);
            Link& wrongName = startTo(relay.tlsPort());
            ASSERT_TRUE(wrongName.events.waitFor("disconnected", 7));
            EXPECT_EQ(wrongName.events.count("connected"), 0u);
            EXPECT_TRUE(log.contains("certificate verify failed"));

            // The name the entry gives through sni is the one the certificate must carry.
            auto entry = relayEntry("127.0.0.1", relay.tlsPort(), Nexhub::nhpTls);
            entry.sni = "other.example";
            Link& named = startLink(clusterOf({entry}));
            EXPECT_TRUE(named.events.waitFor("connected"));
        }

        // Allowing self-signed relays only warns: such a relay passes only when its own certificate
        // is listed among the CA certificates.
        TEST_F(LeafConnectTest, ASelfSignedRelayPassesOnlyWhenListed)
        {
            CryptoTest::Issued selfSigned;
            issueWithNames(selfSigned, "self-signed relay", nullptr, false, "IP:127.0.0.1");
            TestRelay::Options options = relayOptions();
            options.certificatePem = selfSigned.certificatePem;
            options.keyPem = selfSigned.keyPem;
            TestRelay& relay = makeRelay(options);

            auto allowed = relayEntry("127.0.0.1", relay.tlsPort(), Nexhub::nhpTls);
            allowed.allowSelfSignedCertificate = true;
            Link& refused = startLink(clusterOf({allowed}));
            ASSERT_TRUE(refused.events.waitFor("disconnected", 7));
            EXPECT_EQ(refused.events.count("connected"), 0u);
            EXPECT_TRUE(log.contains("allowing self-signed server certificates is a major security threat!"));

            // The copy keeps the self-signed flag, which leaves the added CA certificate as the
            // only difference from the refused entry.
            auto listed = allowed;
            listed.caCertificates.push_back(selfSigned.certificatePem);
            Link& accepted = startLink(clusterOf({listed}));
            EXPECT_TRUE(accepted.events.waitFor("connected"));
        }

        // In a TLS 1.2 handshake the relay judges the client certificate before it sends its last
        // message. The link therefore sees the refusal as a failed handshake, reason 7, and never
        // reports a connection.
        TEST_F(LeafConnectTest, ARefusedClientCertificateUnderTls12FailsTheHandshake)
        {
            TestRelay::Options options = relayOptions();
            options.tls12Only = true;
            TestRelay& relay = makeRelay(options);
            auto entry = relayEntry("127.0.0.1", relay.tlsPort(), Nexhub::nhpTls);
            entry.certificate = Certificates::shared().strangerClient.certificatePem;
            entry.certificateKey = Certificates::shared().strangerClient.keyPem;
            Link& link = startLink(clusterOf({entry}));
            ASSERT_TRUE(link.events.waitFor("disconnected", 7));
            EXPECT_EQ(link.events.count("connected"), 0u);
        }

        // In TLS 1.3 the client finishes its side before the relay has judged the certificate. The
        // link thus reports "connected" first and meets the refusal afterwards, so waiting for a
        // handshake failure here would not work.
        TEST_F(LeafConnectTest, ARefusedClientCertificateUnderTls13EndsTheConnectionWithALongPause)
        {
            TestRelay& relay = makeRelay();
            auto entry = relayEntry("127.0.0.1", relay.tlsPort(), Nexhub::nhpTls);
            entry.certificate = Certificates::shared().strangerClient.certificatePem;
            entry.certificateKey = Certificates::shared().strangerClient.keyPem;
            Link& link = startLink(clusterOf({entry}));
            ASSERT_TRUE(link.events.waitFor("connected"));
            ASSERT_TRUE(link.events.waitFor("pausing", 2));
            const int64_t pause = link.events.last("pausing").detail["msToNextConnectionAttempt"];
            EXPECT_GE(pause, 15000);
            EXPECT_LE(pause, 30000);
            // The pause varies within its range, so the log line is checked against the event's
            // value and not against a constant.
            EXPECT_EQ(loggedPauseMs("ssl error - pausing for"), pause);
        }

        // The relay speaks TLS 1.3 only, so a link held to 1.2 must fail its handshake. The value
        // "1.20" must not be taken for "1.2": that link still connects.
        TEST_F(LeafConnectTest, TlsVersionSetting)
        {
            TestRelay::Options options = relayOptions();
            options.tls13Only = true;
            TestRelay& relay = makeRelay(options);
            const auto cluster = clusterOf({relayEntry("127.0.0.1", relay.tlsPort(), Nexhub::nhpTls)});
            setenv("TAVRIC_TLS_VERSION", "1.2", 1);
            Link& old = startLink(cluster);
            EXPECT_TRUE(old.events.waitFor("disconnected", 7));
            EXPECT_TRUE(log.contains("using TLSv1.2"));
            setenv("TAVRIC_TLS_VERSION", "1.20", 1);
            Link& current = startLink(cluster);
            // The environment belongs to the whole process, so the variable is removed before it
            // can reach later tests.
            unsetenv("TAVRIC_TLS_VERSION");
            EXPECT_TRUE(current.events.waitFor("connected"));
        }

        class LeafFrameReadingTest : public RelayFixture, public ::testing::WithParamInterface<Nexhub::Protocol_t>
        {
        protected:
            // Returns once the relay has the link's hello, so frames a test sends next meet a link
            // that is already up. It uses EXPECT because gtest's ASSERT macros cannot be used in a
            // function that returns a value.
            Link& connected(TestRelay& relay)
            {
                Link& link = startLink(clusterOf({relayEntry("127.0.0.1", portOf(relay, GetParam()), GetParam())}));
                EXPECT_TRUE(link.events.waitFor("connected"));
                EXPECT_TRUE(relayHasHello(relay));
                return link;
            }
        };

        TEST_P(LeafFrameReadingTest, FramesArriveWholeWhateverTheRecordsAndLimitsHold)
        {
            TestRelay& relay = makeRelay();
            Link& link = connected(relay);
            const uint16_t token = registerConnected(link);
            // Byte-by-byte writes split even the frame header, so the reader has to gather a frame
            // over many reads.
            relay.setSingleByteWrites(true);
            relay.sendToAll(TestRelay::frameBytes(19, 0, ""));                // empty payload
            relay.sendToAll(TestRelay::streamFrameBytes(1, {'o', 'n', 'e'})); // server token 1
            relay.setSingleByteWrites(false);
            // A TLS record holds at most 16384 bytes, so this payload of 31744 spans at least two.
            // No stream has token 0, and the link must log that and carry on.
            relay.sendToAll(TestRelay::frameBytes(9, 0, std::string(31744, '\x00'))); // largest, stream 0
            relay.sendToAll(TestRelay::streamFrameBytes(1, {'t', 'w', 'o'}));
            // The second blob was sent last, so its arrival shows that the reader kept its place
            // through the odd frames before it.
            ASSERT_TRUE(eventually([&] { return link.streams.blobCount() == 2; }));
            EXPECT_EQ(link.streams.blobsSoFar()[0], std::make_pair(token, std::string("one")));
            EXPECT_TRUE(log.contains("handleIncoming_hello"));
            EXPECT_TRUE(log.contains("stream 0 not found"));
            EXPECT_EQ(link.events.count("disconnected"), 0u);
        }

        // Each case gets its own relay and link, since the bad frame ends the connection it
        // arrives on.
        TEST_P(LeafFrameReadingTest, BadFramesEndTheConnectionWithALongPause)
        {
            struct Case
            {
                std::vector<uint8_t> frame;
                const char* error;
            };
            const Case cases[] = {
                {TestRelay::frameBytes(19, 0, "{}", 2), "invalid protocol version - pausing for"},
                {[] {
                     auto frame = TestRelay::frameBytes(19, 0, "");
                     // Bytes 8 and 9 hold the payload size, high byte first: 0x7C01 is 31745, one
                     // more than the largest allowed 31744. No payload follows, so the link has to
                     // refuse on the header alone.
                     frame[8] = 0x7C;
                     frame[9] = 0x01;
                     return frame;
                 }(),
                 "invalid payload size - pausing for"},
            };
            for (const Case& c : cases)
            {
                TestRelay& relay = makeRelay();
                Link& link = connected(relay);
                relay.sendToAll(c.frame);
                ASSERT_TRUE(link.events.waitFor("pausing", 2)) << c.error;
                const int64_t pause = link.events.last("pausing").detail["msToNextConnectionAttempt"];
                EXPECT_GE(pause, 15000);
                EXPECT_LE(pause, 30000);
                // The line names the pause the link then takes.
                EXPECT_EQ(loggedPauseMs(c.error), pause) << c.error;
                // Read before stop(), because stopping a connected link also reports reason 3.
                EXPECT_EQ(link.events.last("disconnected").reason(), 3);
                // Keeps this link from reconnecting and adding to the shared log while the next
                // case runs.
                link.leaf->stop();
            }
        }

        // The lambda ends each test name with the transport instead of an index, as in
        // BadFramesEndTheConnectionWithALongPause/WebSocket.
        INSTANTIATE_TEST_SUITE_P(Transports, LeafFrameReadingTest,
                                 ::testing::Values(Nexhub::nhpTls, Nexhub::nhpWebSocket),
                                 [](const auto& info) { return info.param == Nexhub::nhpTls ? "Tls" : "WebSocket"; });

    }
}
