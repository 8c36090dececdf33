/*
 * Runs SharedKeyUdpStreamer against a real UDP socket on loopback. The Peer plays the relay: it
 * waits for the streamer's first probes, learns the address from them, then sends and opens
 * datagrams with its own keys. What the streamer delivers goes to a Receiver, which the tests poll
 * because delivery happens on another thread. Time comes from a fake clock that moves only when a
 * test sets it. A test therefore has to start the streamer, await the probes and only then send.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LeafTestSupport.h"
#include "TestRelay.h"
#include "nhleaf/SharedKeyUdpStreamer.h"
#include "shared/LoggerTestSupport.h"
#include "shared/memory/BufferPool.h"

namespace RelayTest
{
    namespace
    {

        constexpr char kPassword[] = "00112233445566778899aabbccddeeff";
        // Eight different bytes, so a session id written in the wrong byte order gives another
        // number and does not match.
        constexpr uint64_t kSession = 0x0102030405060708ull;

        // Shared by the tests of this program, so a test that depends on the time sets it first.
        // It is atomic because a running streamer may read it while a test moves it.
        std::atomic<int64_t> s_nowMs{1000000};
        int64_t fakeClock() { return s_nowMs.load(); }

        // What the streamer hands its owner.
        class Receiver : public IPacketReceiver
        {
        public:
            void onPacketReceiverConnected(unsigned long) override { ++connected; }
            void onPacketReceiverConnectFailed(unsigned long) override { ++connectFailed; }
            void onPacketReceiverDisconnected(unsigned long) override { ++disconnected; }
            void onPacketReceived(unsigned long, ReferencePtr<ReferencedBuffer> buffer) override
            {
                std::lock_guard<std::mutex> guard(_lock);
                // The bytes are copied out, so the tests do not hold on to the streamer's buffer.
                payloads.emplace_back(buffer->payload.data, buffer->payload.data + buffer->payload.length);
                EXPECT_EQ(buffer->metadata.length, SharedKeyUdpStreamer::kSourceAddressBlockSize);
            }
            ReferencePtr<ReferencedBuffer> onPacketReceiverAllocateReferencedBuffer(unsigned long,
                                                                                    const unsigned char* data,
                                                                                    unsigned long length) override
            {
                return _pool.allocate(data, length);
            }
            std::vector<std::vector<uint8_t>> received()
            {
                // Returns a copy made under the lock, so a test can walk through it while more
                // packets arrive.
                std::lock_guard<std::mutex> guard(_lock);
                return payloads;
            }

            std::atomic<int> connected{0};
            std::atomic<int> connectFailed{0};
            std::atomic<int> disconnected{0};

        private:
            // Guards payloads only; the counters above are atomics and are read without it.
            std::mutex _lock;
            BufferPool _pool;
            std::vector<std::vector<uint8_t>> payloads;
        };

        // The relay's side of the stream: one socket on 127.0.0.1, keyed as the relay keys it.
        class Peer
        {
        public:
            // An empty password selects the plain form: open and send then leave the keys unused.
            Peer(uint16_t cryptoType, uint16_t ivFieldBytes, const char* password = kPassword)
                : keys(password, cryptoType, ivFieldBytes), encrypted(password[0] != 0)
            {
                fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                socklen_t length = sizeof(address);
                // The port is still 0 here, so the system picks a free one. getsockname reads it
                // back, and make hands it to the streamer as its destination.
                bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
                getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
                port = ntohs(address.sin_port);
            }
            ~Peer() { close(fd); }

            // The next datagram within the time, empty when none came; remembers its sender.
            std::vector<uint8_t> receive(int timeoutMs = 5000)
            {
                pollfd entry{fd, POLLIN, 0};
                // A timeout gives an empty vector, which the callers use as the sign that nothing
                // more is coming. An empty datagram would look the same.
                if (poll(&entry, 1, timeoutMs) != 1)
                    return {};
                uint8_t buffer[4096];
                // recvfrom takes the size of the address storage in and overwrites it with the
                // size used, so it is set anew for each call.
                socklen_t length = sizeof(streamer);
                const ssize_t got =
                    recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&streamer), &length);
                return got > 0 ? std::vector<uint8_t>(buffer, buffer + got) : std::vector<uint8_t>{};
            }
            // Decrypted (or as sent, in plain form).
            std::vector<uint8_t> open(const std::vector<uint8_t>& datagram)
            {
                return encrypted ? keys.open(datagram.data(), datagram.size()) : datagram;
            }
            // Waits for the streamer's first probes, so its address is known.
            void awaitProbes(int count = SharedKeyUdpStreamer::kProbesPerCycle)
            {
                // Without a received datagram there is no address in streamer and sendRaw has no
                // destination. Reading the probes also clears them from the socket, so the next
                // receive returns what the test itself caused. A failed assertion leaves only this
                // helper, not the calling test.
                for (int i = 0; i < count; ++i)
                    ASSERT_FALSE(receive().empty());
            }
            void sendRaw(const std::vector<uint8_t>& datagram)
            {
                sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&streamer),
                       sizeof(sockaddr_in));
            }
            void send(uint8_t op, uint32_t counter, const std::vector<uint8_t>& payload, uint64_t session = kSession)
            {
                std::vector<uint8_t> plain = UdpKeys::header(op, session, counter);
                if (!encrypted)
                    plain.resize(11);
                plain.insert(plain.end(), payload.begin(), payload.end());
                sendRaw(encrypted ? keys.seal(plain) : plain);
            }

            UdpKeys keys;
            const bool encrypted;
            int fd = -1;
            int port = 0;
            sockaddr_storage streamer{};
        };

        std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

        // Reads the big-endian counter behind the first 11 header bytes. The plaintext must have
        // at least 15 bytes, the length of a full header.
        uint32_t counterOf(const std::vector<uint8_t>& plain)
        {
            return static_cast<uint32_t>(plain[11]) << 24 | static_cast<uint32_t>(plain[12]) << 16 |
                   static_cast<uint32_t>(plain[13]) << 8 | plain[14];
        }

        class SharedKeyUdpStreamerTest : public ::testing::Test
        {
        protected:
            // Returns a configured streamer that is not started, so a test can still change
            // settings such as the transmit counter. Every streamer of a test reports to the same
            // receiver, so its counts add up over several streamers.
            std::unique_ptr<SharedKeyUdpStreamer> make(Peer& peer, uint16_t cryptoType, uint16_t ivFieldBytes,
                                                       const char* password = kPassword)
            {
                auto streamer = std::make_unique<SharedKeyUdpStreamer>("SKUS:", &receiver, 0);
                streamer->sessionId = kSession;
                streamer->cryptoType = cryptoType;
                streamer->streamingPassword = password;
                streamer->ivFieldBytes = ivFieldBytes;
                streamer->localPort = 0;
                streamer->destinationAddress = "127.0.0.1";
                streamer->destinationPort = peer.port;
                streamer->setClock(&fakeClock);
                return streamer;
            }

            bool receivedCount(size_t count)
            {
                // True as soon as at least this many have arrived; a test that allows no extra
                // packet checks the exact size afterwards.
                return eventually([&] { return receiver.received().size() >= count; }, 5000);
            }

            // These outlive the streamers, which are locals of the test bodies and hold a pointer
            // to the receiver.
            TestLogger log{ILogger::debug};
            BufferPool frames;
            Receiver receiver;
        };

        TEST(StreamDatagramReaderTest, ReplayWindow)
        {
            using V = StreamDatagramReader::CounterVerdict;
            struct Case
            {
                uint32_t last;
                uint32_t counter;
                V verdict;
            };
            // The verdict follows the distance from last to counter, modulo 2^32. From 6 to 30 is
            // 24 and accepted, from 6 to 40 is 34 and accepted as a gap. From 4294967290 to 3 is
            // 9, so the wrap counts as a small step forward. A distance of 0 is a repeat, and one
            // of 0x80000000, half the range, already counts as behind.
            const Case cases[] = {
                {0, 5, V::accepted},           {5, 6, V::accepted},
                {6, 6, V::rejected},           {6, 4, V::rejected},
                {6, 40, V::acceptedAfterGap},  {6, 30, V::accepted},
                {6, 0, V::rejected},           {4294967290u, 3, V::accepted},
                {4294967295u, 1, V::accepted}, {10, 10 + 0x80000000u, V::rejected},
            };
            for (const Case& c : cases)
            {
                EXPECT_EQ(StreamDatagramReader::checkCounter(c.last, c.counter), c.verdict)
                    << c.last << " then " << c.counter;
            }
        }

        TEST_F(SharedKeyUdpStreamerTest, CountersAreCheckedAndOnlyThisSessionMovesTheWindow)
        {
            Peer peer(1, 64);
            auto streamer = make(peer, 1, 64);
            ASSERT_TRUE(streamer->start());
            peer.awaitProbes();
            // 5 and 6 are delivered, the second 6 is a repeat and 4 is behind, so both are
            // dropped. 40 is 34 ahead of 6: it is delivered and leaves the resync line in the log.
            for (uint32_t counter : {5u, 6u, 6u, 4u, 40u})
                peer.send(0, counter, bytesOf("c" + std::to_string(counter)));
            // A forgery that decrypts but names another session must not move the window.
            peer.send(0, 41, bytesOf("forged"), kSession + 1);
            // Uses the forgery's counter on purpose: had the forgery moved the window to 41, this
            // one would be dropped as a repeat and only three payloads would arrive.
            peer.send(0, 41, bytesOf("c41"));
            ASSERT_TRUE(receivedCount(4));
            // Gives a wrongly accepted datagram time to show up before the exact count is checked.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const auto received = receiver.received();
            ASSERT_EQ(received.size(), 4u);
            EXPECT_EQ(received[0], bytesOf("c5"));
            EXPECT_EQ(received[1], bytesOf("c6"));
            EXPECT_EQ(received[2], bytesOf("c40"));
            EXPECT_EQ(received[3], bytesOf("c41"));
            EXPECT_TRUE(log.contains("ctr resync"));
            // Data alone is enough to report the connection, and further accepted packets do not
            // report it again.
            EXPECT_EQ(receiver.connected.load(), 1);
            streamer->stop();
            EXPECT_EQ(receiver.disconnected.load(), 1);
        }

        TEST_F(SharedKeyUdpStreamerTest, ShortPlaintextIsDroppedWhateverTheCipher)
        {
            // Runs on across the three ciphers, because the receiver keeps the payloads of the
            // earlier rounds.
            size_t delivered = 0;
            for (const auto& [cryptoType, ivFieldBytes] : {std::pair<uint16_t, uint16_t>{1, 64}, {3, 0}, {2, 0}})
            {
                Peer peer(cryptoType, ivFieldBytes);
                auto streamer = make(peer, cryptoType, ivFieldBytes);
                ASSERT_TRUE(streamer->start());
                peer.awaitProbes();
                // 18 bytes of AES with an IV index, 17 of ChaCha20: both decrypt to less than a header.
                for (size_t length : {0u, 1u, 3u, 14u})
                    peer.sendRaw(peer.keys.seal(std::vector<uint8_t>(length, 1)));
                // Sent last on the same socket, so its arrival shows that the reader went on after
                // the short datagrams. Its counter 1 is still accepted, so they did not use up the
                // window.
                peer.send(0, 1, bytesOf("whole"));
                ASSERT_TRUE(receivedCount(++delivered));
                EXPECT_EQ(receiver.received().size(), delivered) << cryptoType;
                EXPECT_EQ(receiver.received().back(), bytesOf("whole"));
                streamer->stop();
                EXPECT_TRUE(log.contains("but not sufficient"));
            }
        }

        TEST_F(SharedKeyUdpStreamerTest, TransmitCounterSkipsZeroAndLinkHeadersGoOutBigEndian)
        {
            Peer peer(3, 64);
            auto streamer = make(peer, 3, 64);
            // Set before start, because start sends the first probes. The counter is raised before
            // each use: the five probes carry 4294967290 to 4294967294, the first frame
            // 4294967295, and the second frame skips 0 and carries 1.
            streamer->setTransmitCounter(4294967289u);
            ASSERT_TRUE(streamer->start());
            std::vector<uint32_t> counters;
            for (int i = 0; i < SharedKeyUdpStreamer::kProbesPerCycle; ++i)
            {
                const std::vector<uint8_t> plain = peer.open(peer.receive());
                // 15 header bytes and the 8-byte payload of a probe.
                ASSERT_EQ(plain.size(), 15u + 8u);
                EXPECT_EQ(plain[2], SharedKeyUdpStreamer::opKeepaliveProbe);
                counters.push_back(counterOf(plain));
            }
            // A frame as the link queues it: header in host order.
            uint8_t frame[12] = {1, 0};
            const uint16_t op = 9;
            const uint32_t transaction = 0x01020304;
            const uint16_t length = 2;
            // Copied in the machine's own byte order. On a little-endian machine op 9 lies here as
            // 9, 0 and has to leave as 0, 9, as the expected bytes below show; the two payload
            // bytes AB CD keep their order.
            std::memcpy(frame + 2, &op, 2);
            std::memcpy(frame + 4, &transaction, 4);
            std::memcpy(frame + 8, &length, 2);
            frame[10] = 0xAB;
            frame[11] = 0xCD;
            const ReferencePtr<ReferencedBuffer> buffer = frames.allocate(frame, sizeof(frame));
            streamer->enqueue(buffer.get());
            const std::vector<uint8_t> plain = peer.open(peer.receive());
            ASSERT_EQ(plain.size(), 15u + 12u);
            counters.push_back(counterOf(plain));
            EXPECT_EQ(counters, (std::vector<uint32_t>{4294967290u, 4294967291u, 4294967292u, 4294967293u, 4294967294u,
                                                       4294967295u}));
            EXPECT_EQ(std::vector<uint8_t>(plain.begin() + 15, plain.end()),
                      (std::vector<uint8_t>{1, 0, 0, 9, 1, 2, 3, 4, 0, 2, 0xAB, 0xCD}));
            // The same buffer is sent a second time. This works only if the header was turned to
            // big-endian in a copy, since turning it in place would swap it back here.
            streamer->enqueue(buffer.get());
            EXPECT_EQ(counterOf(peer.open(peer.receive())), 1u);
            // The caller's frame is untouched.
            EXPECT_EQ(std::memcmp(buffer->payload.data, frame, sizeof(frame)), 0);
        }

        TEST_F(SharedKeyUdpStreamerTest, PlainFormCarriesElevenHeaderBytesAndChecksNoCounter)
        {
            // The empty password puts both sides in plain form, so datagrams are compared as they
            // come off the wire.
            Peer peer(0, 0, "");
            auto streamer = make(peer, 0, 0, "");
            ASSERT_TRUE(streamer->start());
            const std::vector<uint8_t> probe = peer.receive();
            // 11 header bytes without a counter, and the same 8-byte probe payload as in the
            // encrypted form.
            ASSERT_EQ(probe.size(), 11u + 8u);
            EXPECT_EQ(probe[2], SharedKeyUdpStreamer::opKeepaliveProbe);
            peer.awaitProbes(SharedKeyUdpStreamer::kProbesPerCycle - 1);
            peer.send(0, 0, bytesOf("one"));
            // In encrypted form a second packet with the same counter would be dropped as a
            // repeat; here both arrive.
            peer.send(0, 0, bytesOf("two"));
            ASSERT_TRUE(receivedCount(2));
            EXPECT_EQ(receiver.received()[1], bytesOf("two"));
        }

        TEST_F(SharedKeyUdpStreamerTest, LivenessFollowsKeepalivesOnTheHousekeepingClock)
        {
            // Set before start, so the streamer's first time stamps match the numbers used below.
            s_nowMs = 1000000;
            Peer peer(4, 0);
            auto streamer = make(peer, 4, 0);
            ASSERT_TRUE(streamer->start());
            peer.awaitProbes();
            const int64_t stamp = 1000000;
            // A keepalive echo carries 8 bytes: the time stamp, copied in host order.
            std::vector<uint8_t> echo(8);
            std::memcpy(echo.data(), &stamp, 8);
            peer.send(2, 1, echo);
            ASSERT_TRUE(eventually([&] { return streamer->isAlive(); }, 5000));
            // The reader reports the connection just after it marks the stream alive.
            EXPECT_TRUE(eventually([&] { return receiver.connected.load() == 1; }, 5000));

            // Sets the clock, runs housekeeping once and counts datagrams until 100 ms of real
            // time pass without one. The fake clock stands still meanwhile, so the waiting does
            // not make another probe due.
            auto probesAfter = [&](int64_t at) {
                s_nowMs = at;
                streamer->performHouseKeeping();
                int probes = 0;
                while (!peer.receive(100).empty())
                    ++probes;
                return probes;
            };
            // The interval is 15000 ms: one millisecond earlier no probe is sent. 1.25 intervals
            // are 18750 ms, so the echo from 1000000 still counts at +15000 but is too old at
            // +30000.
            EXPECT_EQ(probesAfter(1000000 + 14999), 0);
            EXPECT_EQ(probesAfter(1000000 + 15000), 1); // a probe, still alive (within 1.25 intervals)
            EXPECT_TRUE(streamer->isAlive());
            EXPECT_EQ(probesAfter(1000000 + 29999), 0);
            EXPECT_EQ(probesAfter(1000000 + 30000), 1);
            EXPECT_FALSE(streamer->isAlive());
            EXPECT_EQ(receiver.disconnected.load(), 0); // cleared silently

            // One byte short of a time stamp, so it does not count as an echo.
            peer.send(2, 2, std::vector<uint8_t>(7, 0));
            peer.send(0, 3, bytesOf("data")); // accepted data does not make it alive again either
            // The data was sent after the short echo, so once it has arrived the echo has been
            // handled too and the check below is not made too early.
            ASSERT_TRUE(receivedCount(1));
            EXPECT_FALSE(streamer->isAlive());
            peer.send(2, 4, echo);
            EXPECT_TRUE(eventually([&] { return streamer->isAlive(); }, 5000));
            // Coming back to life is not reported as a new connection.
            EXPECT_EQ(receiver.connected.load(), 1);
        }

        TEST_F(SharedKeyUdpStreamerTest, ConcurrentSendersNeverShareACounterOrCorruptADatagram)
        {
            Peer peer(1, 0);
            auto streamer = make(peer, 1, 0);
            ASSERT_TRUE(streamer->start());
            peer.awaitProbes();
            const std::string text(300, 'x');
            const ReferencePtr<ReferencedBuffer> buffer =
                frames.allocate(reinterpret_cast<const uint8_t*>(text.data()), text.size());
            constexpr int kEach = 300;
            std::vector<std::vector<uint8_t>> datagrams;
            // Starts before the senders so that the socket is drained while they run. It waits up
            // to 2 seconds for the first datagram and ends after 300 ms without one. The vector
            // belongs to this thread until the join.
            std::thread collector([&] {
                for (std::vector<uint8_t> datagram = peer.receive(2000); !datagram.empty();
                     datagram = peer.receive(300))
                    datagrams.push_back(std::move(datagram));
            });
            // Probes leave from this thread while the loop below queues data, so both paths draw
            // counters and encrypt at the same time.
            std::thread probes([&] {
                for (int i = 0; i < kEach; ++i)
                    streamer->sendKeepAlive();
            });
            for (int i = 0; i < kEach; ++i)
                streamer->enqueue(buffer.get());
            probes.join();
            collector.join();
            std::set<uint32_t> counters;
            int undecryptable = 0;
            for (const std::vector<uint8_t>& datagram : datagrams)
            {
                const std::vector<uint8_t> plain = peer.open(datagram);
                // A datagram that does not decrypt comes back shorter than a header; counting it
                // here also keeps counterOf from reading past the end.
                if (plain.size() < 15)
                {
                    ++undecryptable;
                    continue;
                }
                // insert reports false in second when the counter was seen before, which would
                // mean two datagrams shared one.
                EXPECT_TRUE(counters.insert(counterOf(plain)).second) << counterOf(plain);
                // Op 0 is data with 15 + 300 = 315 bytes, anything else a probe with 15 + 8 = 23.
                // A mix of two datagrams would miss both lengths.
                EXPECT_EQ(plain.size(), plain[2] == 0 ? 15u + text.size() : 15u + 8u);
            }
            EXPECT_EQ(undecryptable, 0);
            EXPECT_GT(counters.size(), 100u); // loopback may drop some under load, never corrupt them
        }

        TEST_F(SharedKeyUdpStreamerTest, StartRefusesBadSettingsAndNothingIsQueuedWhileStopped)
        {
            Peer peer(1, 0);
            struct Case
            {
                const char* name;
                uint16_t cryptoType;
                const char* password;
                const char* address;
            };
            // Type 0 is refused here because a password is set; with an empty password it is the
            // plain form, which starts. Types 1 to 4 are used by the tests above.
            const Case cases[] = {
                {"crypto type 0", 0, kPassword, "127.0.0.1"},
                {"crypto type 5", 5, kPassword, "127.0.0.1"},
                {"not hex", 1, "zz", "127.0.0.1"},
            };
            for (const Case& c : cases)
            {
                auto streamer = make(peer, c.cryptoType, 0, c.password);
                streamer->destinationAddress = c.address;
                EXPECT_FALSE(streamer->start()) << c.name;
            }
            auto streamer = make(peer, 1, 0);
            const ReferencePtr<ReferencedBuffer> buffer = frames.allocate(reinterpret_cast<const uint8_t*>("abc"), 3);
            // Not started yet: the frame is discarded, not kept for a later start.
            streamer->enqueue(buffer.get());
            EXPECT_TRUE(streamer->isQueueEmpty());
            ASSERT_TRUE(streamer->start());
            // Takes the start probes off the socket, so that the empty receive at the end shows
            // that neither frame was sent.
            peer.awaitProbes();
            streamer->stop();
            streamer->enqueue(buffer.get());
            EXPECT_TRUE(streamer->isQueueEmpty());
            EXPECT_TRUE(peer.receive(100).empty());
        }

    }
}
