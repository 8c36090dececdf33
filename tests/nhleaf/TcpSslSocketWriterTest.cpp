#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LeafTestSupport.h"
#include "LinkFrameRules.h"
#include "RelayFixture.h"
#include "ScriptedConnection.h"
#include "nhleaf/LeafTestAccess.h"
#include "nhleaf/TcpSslSocketWriter.h"
#include "shared/memory/BufferPool.h"

namespace RelayTest
{
    namespace
    {

        // A link frame as the link queues it: header in host order.
        ReferencePtr<ReferencedBuffer> hostOrderFrame(BufferPool& pool, uint16_t op, const std::string& json)
        {
            std::vector<uint8_t> frame(10 + json.size());
            frame[0] = 1;
            const uint16_t length = static_cast<uint16_t>(json.size());
            std::memcpy(frame.data() + 2, &op, 2);
            std::memcpy(frame.data() + 8, &length, 2);
            std::memcpy(frame.data() + 10, json.data(), json.size());
            return pool.allocate(frame.data(), frame.size());
        }

        class TcpSslSocketWriterTest : public ::testing::Test
        {
        protected:
            void TearDown() override { writer.stop(); }

            // Until the writer has taken everything queued (and sits in a stalled write).
            void awaitTaken()
            {
                ASSERT_TRUE(eventually([&] { return writer.isQueueEmpty(); }));
            }

            BufferPool pool;
            ScriptedConnection relay;
            TcpSslSocketWriter writer;
        };

        // A relay that sends Pings and reads nothing: one Pong waits at most, the newest.
        TEST_F(TcpSslSocketWriterTest, AtMostOnePongWaitsAndTheNewestTakesItsPlace)
        {
            writer.setWebsocketMode(true);
            relay.setStalled(true);
            writer.start(&relay);
            writer.enqueue(hostOrderFrame(pool, 17, "").get());
            awaitTaken();
            for (int i = 0; i < 1000; ++i)
            {
                const std::string payload = std::to_string(i);
                writer.enqueuePong(
                    pool.allocate(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()).get());
            }
            writer.enqueue(hostOrderFrame(pool, 18, "").get());
            relay.setStalled(false);
            ASSERT_TRUE(eventually([&] { return relay.writes() >= 3 && writer.isQueueEmpty(); }));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));

            std::vector<std::vector<uint8_t>> frames;
            std::vector<std::vector<uint8_t>> pongs;
            const std::vector<uint8_t> written = relay.written();
            // The first frame was under way before the Pings came; the Pong goes before frames still waiting.
            EXPECT_EQ(readLinkBytes(written, true, frames, pongs), "");
            EXPECT_EQ(relay.writes(), 3u);
            ASSERT_EQ(pongs.size(), 1u);
            EXPECT_EQ(std::string(pongs[0].begin(), pongs[0].end()), "999");
            ASSERT_EQ(frames.size(), 2u);
            EXPECT_EQ(frames[0][3], 17);
            EXPECT_EQ(frames[1][3], 18);
        }

        // A relay that stops reading fills the queue up to its bound: the frame that would pass it
        // drops the connection, and nothing more is taken.
        TEST_F(TcpSslSocketWriterTest, AQueueAtItsBoundDropsTheConnection)
        {
            relay.setStalled(true);
            writer.start(&relay);
            const std::string payload = "{\"x\":\"" + std::string(30000, 'a') + "\"}";
            size_t queued = 0;
            for (; queued < 2 * TcpSslSocketWriter::kMaxQueuedBytes / payload.size() && !relay.dropped(); ++queued)
                writer.enqueue(hostOrderFrame(pool, 19, payload).get());
            EXPECT_TRUE(relay.dropped());
            EXPECT_TRUE(writer.overflowed());
            // What the queue held: under the bound, counting the pool's bookkeeping of each buffer.
            EXPECT_LE((queued - 2) * (payload.size() + 10 + BufferPool::kBufferOverheadBytes),
                      TcpSslSocketWriter::kMaxQueuedBytes);
            EXPECT_GT((queued - 1) * (payload.size() + 10 + BufferPool::kBufferOverheadBytes),
                      TcpSslSocketWriter::kMaxQueuedBytes);
            writer.stop();
            // A new connection starts with room again.
            ScriptedConnection next;
            writer.start(&next);
            EXPECT_FALSE(writer.overflowed());
            writer.enqueue(hostOrderFrame(pool, 17, "").get());
            EXPECT_TRUE(eventually([&] { return next.writes() == 1; }));
        }

        class LeafOverflowTest : public RelayFixture
        {};

        // Dropped like any protocol violation: the long pause, and the line that names it.
        TEST_F(LeafOverflowTest, ARelayThatStopsReadingIsDroppedLikeAProtocolViolation)
        {
            Link& link = makeLink(clusterOf({relayEntry("127.0.0.1", 1, ConfigurationObjects::Nexhub::nhpTls)}));
            const uint16_t token = link.leaf->registerStream(&link.streams, "m", "g");
            ScriptedConnection relay;
            relay.setStalled(true);
            relay.addBytes(TestRelay::frameBytes(2, 0, R"({"clientToken":1,"result":"OK","serverToken":7})"));
            relay.addStep([&] {
                for (int i = 0; i < 100; ++i)
                    sendBlob(link, token, std::string(30000, 'p'));
                return std::vector<uint8_t>();
            });
            std::thread reader([&] { LeafTestAccess::runConnectedPhase(*link.leaf, relay.borrow()); });
            const bool dropped = eventually([&] { return relay.dropped(); });
            relay.endScript();
            reader.join();
            ASSERT_TRUE(dropped);
            const int64_t pause = LeafTestAccess::pauseMs(*link.leaf);
            EXPECT_GE(pause, 15000);
            EXPECT_LE(pause, 30000);
            EXPECT_EQ(loggedPauseMs("outbound queue full (relay not reading)"), pause);
            EXPECT_EQ(link.streams.disconnectedCount(IStreamNotifications::drLinkLost), 1u);
        }

    }
}
