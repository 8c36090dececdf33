/*
 * Checks the bound on received frames that wait to be handled, first on the backlog alone and then
 * on a link flooded by a scripted relay. A Place stands for one waiting frame and frees its slot
 * when it is destroyed. At the bound tryEnter gives up at once, while enter waits for as long as
 * its callback returns true.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "LeafTestSupport.h"
#include "RelayFixture.h"
#include "ScriptedConnection.h"
#include "nhleaf/InboundFrameBacklog.h"
#include "nhleaf/LeafTestAccess.h"
#include "shared/ExecutorTestSupport.h"

namespace RelayTest
{
    namespace
    {

        TEST(InboundFrameBacklog, AFullBacklogWaitsForAPlaceToGoOrForTheReaderToStop)
        {
            InboundFrameBacklog backlog;
            std::vector<InboundFrameBacklog::Place> places;
            for (size_t i = 0; i < InboundFrameBacklog::kMaxFrames; ++i)
                places.push_back(*backlog.tryEnter());
            EXPECT_FALSE(backlog.tryEnter().has_value());
            // The callback says to stop, so enter returns empty-handed. If it waited regardless,
            // the test would hang here, since nobody frees a place.
            EXPECT_FALSE(backlog.enter([] { return false; }).has_value());

            std::atomic<bool> entered{false};
            std::thread reader([&] {
                std::optional<InboundFrameBacklog::Place> place = backlog.enter([] { return true; });
                entered = place.has_value();
            });
            // The pause gives the thread time to reach enter. A slow start cannot fail the check,
            // because entered stays false until a place is free.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(entered.load());
            places.pop_back(); // the task carrying a frame ended
            reader.join();
            EXPECT_TRUE(entered.load());
            // One place was given up above, and the one the thread took ended with its lambda,
            // which leaves one below the bound.
            EXPECT_EQ(backlog.frames(), InboundFrameBacklog::kMaxFrames - 1);
        }

        class LeafBacklogTest : public RelayFixture
        {};

        // A relay floods a node whose "leafQ" lags: the reader stops reading at the bound, so the
        // flood waits in the connection, and every frame arrives once the queue catches up.
        TEST_F(LeafBacklogTest, AFloodWaitsInTheConnectionWhileTheQueueLagsAndNothingIsLost)
        {
            constexpr size_t kFrames = 2000;
            Link& link = makeLink(clusterOf({relayEntry("127.0.0.1", 1, ConfigurationObjects::Nexhub::nhpTls)}));
            link.leaf->registerStream(&link.streams, "m", "g");
            TaskExecutor& linkQueue = LeafTestAccess::queue(*link.leaf);
            Gate gate;
            ScriptedConnection relay;
            // Held once the connection is up, so the link's own set-up on its queue is done.
            relay.addStep([&] {
                gate.closeOn(linkQueue);
                return std::vector<uint8_t>();
            });
            // Answers the registration with server token 7, the token the flood frames below
            // carry.
            relay.addBytes(TestRelay::frameBytes(2, 0, R"({"clientToken":1,"result":"OK","serverToken":7})"));
            std::vector<uint8_t> flood;
            for (size_t i = 0; i < kFrames; ++i)
            {
                const std::vector<uint8_t> frame = TestRelay::streamFrameBytes(7, {'f'});
                flood.insert(flood.end(), frame.begin(), frame.end());
            }
            relay.addBytes(std::move(flood));
            // The connected phase keeps reading until the script ends, so it needs its own thread.
            // No fatal assertion may come before the join: destroying a thread that is still
            // joinable ends the program.
            std::thread reader([&] { LeafTestAccess::runConnectedPhase(*link.leaf, relay.borrow()); });

            const bool filled = eventually(
                [&] { return LeafTestAccess::backlogFrames(*link.leaf) == InboundFrameBacklog::kMaxFrames; });
            // Gives a reader that ignored the bound time to run past it; the second count must
            // still be exactly kMaxFrames.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const size_t heldAfterAWhile = LeafTestAccess::backlogFrames(*link.leaf);
            // The order matters: the queue can drain only once the gate is open, and the script is
            // ended after the wait for the frames so that the reader can return and be joined.
            gate.open();
            const bool allArrived = eventually([&] { return link.streams.blobCount() == kFrames; });
            relay.endScript();
            reader.join();
            EXPECT_TRUE(filled);
            EXPECT_EQ(heldAfterAWhile, InboundFrameBacklog::kMaxFrames);
            EXPECT_TRUE(allArrived) << link.streams.blobCount() << " of " << kFrames << " frames arrived";
            EXPECT_EQ(LeafTestAccess::backlogFrames(*link.leaf), 0u);
        }

    }
}
