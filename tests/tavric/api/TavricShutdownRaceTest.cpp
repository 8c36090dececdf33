// Calls and log lines that race tavricShutdown must never reach a queue it has freed (ASan and
// TSan watch this), and the send calls refuse bytes they cannot read.

#include "tavric/InterfaceTestSupport.h"

#include <atomic>
#include <thread>
#include <vector>

namespace
{
    std::atomic<int> g_raceHookedLines{0};

    // May run on several racer threads at once, so the count is atomic.
    void countingHook(int, const char*, const char*) { g_raceHookedLines++; }

    class TavricShutdownRace : public InterfaceFixture
    {
    protected:
        void TearDown() override
        {
            // The hook comes out before the base fixture is torn down, so no later line is counted
            // for this test.
            tavricSetLoggingOutputOverride(nullptr);
            InterfaceFixture::TearDown();
        }
    };
}

TEST_F(TavricShutdownRace, SendsRefuseUnreadablePayloads)
{
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    using Send = int (*)(const char*, const uint8_t*, size_t, const char*);
    // The three send calls share one signature, so one loop holds them to the same rules.
    for (Send send : {Send(&tavricSendGroupBlob), Send(&tavricSendGroupRtp), Send(&tavricSendGroupRaw)})
    {
        // A null pointer with a length and a real pointer with length 0 are refused alike.
        EXPECT_EQ(send("g", nullptr, 5, "{}"), TAVRIC_RESULT_INVALID_PARAMETERS);
        EXPECT_EQ(send("g", bytes, 0, "{}"), TAVRIC_RESULT_INVALID_PARAMETERS);
        EXPECT_EQ(send("g", bytes, 5, "{}"), TAVRIC_RESULT_OK);
    }
    EXPECT_TRUE(engine->waitFor("sendGroupRaw(g,5,{})"));
}

TEST_F(TavricShutdownRace, SendersAndLoggersRacingShutdownSeeOnlyRefusals)
{
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    g_raceHookedLines = 0;
    ASSERT_EQ(tavricSetLoggingOutputOverride(&countingHook), TAVRIC_RESULT_OK);
    tavricSetLogLevel(TAVRIC_LOG_LEVEL_DEBUG);

    std::atomic<bool> shutDown{false};
    std::atomic<int> refusedAfterShutdown{0};
    std::atomic<int> acceptedAfterShutdown{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < 4; ++i)
    {
        racers.emplace_back([&, i] {
            const uint8_t blob[8] = {};
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            int roundsAfterShutdown = 0;
            while (roundsAfterShutdown < 200 && std::chrono::steady_clock::now() < deadline)
            {
                // Read before the call, so a round counts as late only if its call began after the
                // shutdown had returned. Read afterwards, a send accepted just before the shutdown
                // could be counted as a late acceptance.
                const bool wasShutDown = shutDown.load();
                const int result = i % 2 == 0 ? tavricSendGroupBlob("g", blob, sizeof(blob), "{}")
                                              : tavricLogMsg(TAVRIC_LOG_LEVEL_INFO, "racer", "a line");
                if (wasShutDown)
                {
                    // Loggers count rounds too, so that they stop, but only the senders' results
                    // are tallied.
                    ++roundsAfterShutdown;
                    if (i % 2 == 0)
                        (result == TAVRIC_RESULT_NOT_INITIALIZED ? refusedAfterShutdown : acceptedAfterShutdown)++;
                }
            }
        });
    }
    // Gives the racers time to be in the middle of calls when the shutdown comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(tavricShutdown(), TAVRIC_RESULT_OK);
    shutDown = true;
    for (std::thread& racer : racers)
        racer.join();

    EXPECT_GT(g_raceHookedLines.load(), 0) << "the hook saw the racers' lines before the shutdown";
    // Threads 0 and 2 send, 200 late rounds each, which makes 400. A sender that ran into its
    // three-second deadline would leave the sum short.
    EXPECT_EQ(refusedAfterShutdown.load(), 400);
    EXPECT_EQ(acceptedAfterShutdown.load(), 0);
    EXPECT_EQ(tavricStart(), TAVRIC_RESULT_NOT_INITIALIZED);
}
