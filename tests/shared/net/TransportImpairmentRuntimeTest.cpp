/*
 * Checks a table of network impairments kept in a file: a lookup returns the largest of the
 * caller's own setting and the overlays stored under a name, an optional second name and the
 * wildcard. The first lookup or write attaches the file, creating or resetting it as needed, and
 * the attachment then lasts for the process. Each test therefore makes its calls in a forked
 * child, while the parent prepares the file beforehand or inspects its bytes afterwards. Overlay
 * values come in receive and transmit pairs for loss, jitter and errors.
 */
#include "shared/net/TransportImpairmentRuntime.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shared/TestFiles.h"

namespace TI = TransportImpairmentRuntime;

namespace
{

    // A 16-byte header and 64 entries of 80 bytes: 16 + 64 * 80 = 5136. An entry starts with 48
    // bytes of name; receive loss follows at offset 48 and transmit jitter is at offset 60.
    constexpr size_t kTableBytes = 5136;

    using TestFiles::readFile;
    using TestFiles::writeFile;

    // Four marker bytes, then little-endian 32-bit values: version 1, 64 entries and a zero.
    std::vector<uint8_t> validHeader() { return {'P', 'I', 'Q', 'X', 1, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0}; }

    // The table attaches once per process, so every case runs in a child process of its own with
    // ZQV_IMPAIR_PATH pointing into a temporary directory.
    class TransportImpairmentRuntimeTest : public testing::Test
    {
    protected:
        void SetUp() override { ASSERT_TRUE(temp.valid()); }

        // Forks, runs body in the child and passes the outcome back as an exit status. Failures
        // recorded by gtest in the child stay in its own memory, so the status is what carries
        // them to the parent. An ASSERT inside body returns from the lambda only, after which the
        // child still exits with 1.
        void inChildProcess(const std::function<void()>& body)
        {
            // Output still buffered here would be copied by fork() and printed by both processes.
            std::fflush(nullptr);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0)
            {
                setenv("ZQV_IMPAIR_PATH", path.c_str(), 1);
                body();
                // _exit() neither flushes stdio nor runs destructors. The output is therefore
                // flushed by hand, and the child leaves the fixture's temporary directory to the
                // parent.
                std::fflush(nullptr);
                _exit(testing::Test::HasFailure() ? 1 : 0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks failed";
        }

        TestFiles::TempDir temp{"impair-test"};
        const std::string dir = temp.path();
        // Not const, unlike dir: a test may point it elsewhere before it forks.
        std::string path = temp.file("table");
    };

    TEST_F(TransportImpairmentRuntimeTest, FirstUseCreatesAPrivateTable)
    {
        inChildProcess([&] {
            // A plain lookup is enough to create the file. With no overlay stored, the caller's 7
            // comes back.
            EXPECT_EQ(TI::effectiveLossPercentage(7, TI::Receive, "group:A"), 7);
            EXPECT_STREQ(TI::tablePath(), path.c_str());
        });
        std::vector<uint8_t> expected(kTableBytes, 0);
        const auto header = validHeader();
        std::copy(header.begin(), header.end(), expected.begin());
        EXPECT_EQ(readFile(path), expected);
        struct stat status
        {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
    }

    TEST_F(TransportImpairmentRuntimeTest, WrongHeaderIsResetAndLongFileCut)
    {
        std::vector<uint8_t> file(6000, 0);
        auto header = validHeader();
        header[4] = 2; // version 2
        std::copy(header.begin(), header.end(), file.begin());
        file[16] = '*'; // an entry "*" with receive loss 50
        file[16 + 48] = 50;
        writeFile(path, file);

        // Had the entry outlived the reset, the wildcard would give 50 here for the name x.
        inChildProcess([&] { EXPECT_EQ(TI::effectiveLossPercentage(0, TI::Receive, "x"), 0); });
        const auto table = readFile(path);
        ASSERT_EQ(table.size(), kTableBytes);
        EXPECT_EQ(std::vector<uint8_t>(table.begin(), table.begin() + 16), validHeader());
        EXPECT_EQ(std::count(table.begin() + 16, table.end(), 0), static_cast<long>(kTableBytes - 16));
    }

    TEST_F(TransportImpairmentRuntimeTest, CorrectHeaderKeepsItsEntries)
    {
        std::vector<uint8_t> file(kTableBytes, 0);
        const auto header = validHeader();
        std::copy(header.begin(), header.end(), file.begin());
        // The first entry stays empty, so the search has to go on past an unused slot. The
        // zero-filled file supplies the name's terminator.
        std::memcpy(&file[16 + 80], "group:B", 7); // second entry, transmit jitter 40
        file[16 + 80 + 60] = 40;
        writeFile(path, file);

        inChildProcess([&] { EXPECT_EQ(TI::effectiveJitterMs(10, TI::Transmit, "group:B"), 40); });
    }

    TEST_F(TransportImpairmentRuntimeTest, LargestOfOwnNamedAndWildcardValues)
    {
        inChildProcess([&] {
            // The values are receive and transmit loss, receive and transmit jitter, then receive
            // and transmit errors. A -1 leaves a field as it is, which in a new entry means
            // without effect.
            ASSERT_TRUE(TI::setOverlay("*", 30, -1, -1, 5, -1, -1));
            ASSERT_TRUE(TI::setOverlay("group:A", 10, 60, 200, -1, 15, 25));
            ASSERT_TRUE(TI::setOverlay("link:1", 45, -1, -1, -1, -1, -1));
            struct Case
            {
                int actual;
                int expected;
            };
            // Each expected value is a maximum. The fourth case takes the largest of 20 from the
            // caller, 30 from the wildcard, 10 from group:A and 45 from link:1. An empty or null
            // name adds nothing but leaves the wildcard in force, and a negative setting of the
            // caller counts as 0.
            const Case cases[] = {
                {TI::effectiveLossPercentage(20, TI::Receive, "group:A"), 30},
                {TI::effectiveLossPercentage(20, TI::Transmit, "group:A"), 60},
                {TI::effectiveLossPercentage(80, TI::Transmit, "group:A"), 80},
                {TI::effectiveLossPercentage(20, TI::Receive, "group:A", "link:1"), 45},
                {TI::effectiveLossPercentage(20, TI::Receive, "group:A", ""), 30},
                {TI::effectiveLossPercentage(-5, TI::Receive, "none"), 30},
                {TI::effectiveLossPercentage(20, TI::Receive, nullptr), 30},
                {TI::effectiveJitterMs(0, TI::Receive, "group:A"), 200},
                {TI::effectiveJitterMs(0, TI::Transmit, "group:A"), 5},
                {TI::effectiveErrorPercentage(0, TI::Receive, "group:A"), 15},
                {TI::effectiveErrorPercentage(0, TI::Transmit, "group:A"), 25},
                {TI::effectiveErrorPercentage(-3, TI::Transmit, "none"), 0},
            };
            for (size_t i = 0; i < std::size(cases); ++i)
            {
                EXPECT_EQ(cases[i].actual, cases[i].expected) << "case " << i;
            }

            // With the wildcard's receive loss at 0, the largest of 20, 0 and group:A's 10 is the
            // caller's 20.
            ASSERT_TRUE(TI::setOverlay("*", 0, -1, -1, -1, -1, -1));
            EXPECT_EQ(TI::effectiveLossPercentage(20, TI::Receive, "group:A"), 20);
            // This takes away group:A's jitter of 200. The wildcard's 5 is for transmit only, so
            // receive falls to 0.
            ASSERT_TRUE(TI::clearOverlay("group:A"));
            EXPECT_EQ(TI::effectiveJitterMs(0, TI::Receive, "group:A"), 0);
            EXPECT_TRUE(TI::clearOverlay("never-set"));
            ASSERT_TRUE(TI::clearAllOverlays());
            EXPECT_EQ(TI::effectiveLossPercentage(0, TI::Receive, "group:A", "link:1"), 0);
        });
        EXPECT_EQ(std::vector<uint8_t>(readFile(path)).size(), kTableBytes);
    }

    TEST_F(TransportImpairmentRuntimeTest, SetOverlayLimitsAndKeepsFields)
    {
        inChildProcess([&] {
            // Percentages are limited to 100, so 250 and 101 both read back as 100, while a jitter
            // of 250 is kept as given.
            ASSERT_TRUE(TI::setOverlay("t", 250, 100, 250, 0, 101, 3));
            // Changes transmit jitter from 0 to 7 and nothing else; the checks below find the
            // other fields as first set.
            ASSERT_TRUE(TI::setOverlay("t", -1, -1, -1, 7, -1, -1));
            EXPECT_EQ(TI::effectiveLossPercentage(0, TI::Receive, "t"), 100);
            EXPECT_EQ(TI::effectiveJitterMs(0, TI::Receive, "t"), 250);
            EXPECT_EQ(TI::effectiveJitterMs(0, TI::Transmit, "t"), 7);
            EXPECT_EQ(TI::effectiveErrorPercentage(0, TI::Receive, "t"), 100);
            EXPECT_EQ(TI::effectiveErrorPercentage(0, TI::Transmit, "t"), 3);

            EXPECT_FALSE(TI::setOverlay("", 1, 1, 1, 1, 1, 1));
            EXPECT_FALSE(TI::setOverlay(nullptr, 1, 1, 1, 1, 1, 1));
            EXPECT_FALSE(TI::clearOverlay(""));

            const std::string longName(60, 'n');
            ASSERT_TRUE(TI::setOverlay(longName.c_str(), 9, -1, -1, -1, -1, -1));
            // The first 47 characters are stored, which leaves a terminator in the 48-byte field.
            // A lookup with all 60 characters does not match that entry, but one with the
            // shortened name does.
            EXPECT_EQ(TI::effectiveLossPercentage(0, TI::Receive, longName.c_str()), 0);
            EXPECT_EQ(TI::effectiveLossPercentage(0, TI::Receive, longName.substr(0, 47).c_str()), 9);

            // These 62 names join t and the long one, which fills all 64 entries.
            for (int i = 2; i < 64; ++i)
            {
                ASSERT_TRUE(TI::setOverlay(("name" + std::to_string(i)).c_str(), i, -1, -1, -1, -1, -1)) << i;
            }
            EXPECT_FALSE(TI::setOverlay("one-too-many", 1, 1, 1, 1, 1, 1));
            EXPECT_TRUE(TI::setOverlay("name63", 1, -1, -1, -1, -1, -1)); // an existing name still updates
        });
        const auto table = readFile(path);
        // The long name took the second slot. Building the string stops at the first zero byte, so
        // 47 characters show that the terminator is in place.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&table[16 + 80])), std::string(47, 'n'));
    }

    TEST_F(TransportImpairmentRuntimeTest, DropRolls)
    {
        inChildProcess([&] {
            ASSERT_TRUE(TI::setOverlay("lossy", 30, 100, -1, -1, -1, -1));
            // A packet drops when its roll, from 1 to 100, is no larger than the effective loss:
            // at 30 percent roll 30 drops and roll 31 does not. Roll 0 is outside that range and
            // does not drop even at 100 percent.
            int drops100 = 0;
            for (int roll = 1; roll <= 100; ++roll)
            {
                drops100 += TI::shouldDropForRoll(0, TI::Transmit, "lossy", roll) ? 1 : 0;
                EXPECT_FALSE(TI::shouldDropForRoll(0, TI::Receive, "clean", roll));
            }
            EXPECT_EQ(drops100, 100);
            EXPECT_FALSE(TI::shouldDropForRoll(0, TI::Transmit, "lossy", 0));
            EXPECT_TRUE(TI::shouldDropForRoll(0, TI::Receive, "lossy", 30));
            EXPECT_FALSE(TI::shouldDropForRoll(0, TI::Receive, "lossy", 31));
            // With two names the larger loss decides, here 30 from the second.
            EXPECT_TRUE(TI::shouldDropForRoll(0, TI::Receive, "clean", "lossy", 30));
            EXPECT_TRUE(TI::shouldDropForRoll(40, TI::Receive, "lossy", 40));
        });
    }

    TEST_F(TransportImpairmentRuntimeTest, PacketRollsDropOrDelayWithinTheEffectiveValues)
    {
        inChildProcess([&] {
            ASSERT_TRUE(TI::setOverlay("lost", 100, -1, 20, -1, -1, -1));
            ASSERT_TRUE(TI::setOverlay("late", -1, 0, -1, 20, -1, -1));
            // A jitter of 20 gives delays from 0 to 19, so a single roll may well be 0. Over 200
            // rolls at least one has to differ from it.
            bool delayed = false;
            for (int i = 0; i < 200; ++i)
            {
                EXPECT_TRUE(TI::rollForPacket(0, 0, TI::Receive, "lost").drop);
                const TI::PacketImpairment late = TI::rollForPacket(0, 0, TI::Transmit, "late");
                EXPECT_FALSE(late.drop);
                EXPECT_LT(late.delayMs, 20u);
                delayed = delayed || late.delayMs != 0;
                // The entry has receive values only, so the transmit direction is unaffected.
                const TI::PacketImpairment clean = TI::rollForPacket(0, 0, TI::Transmit, "lost");
                EXPECT_FALSE(clean.drop);
                EXPECT_EQ(clean.delayMs, 0u);
                EXPECT_TRUE(TI::rollForPacket(100, 0, TI::Transmit, "clean").drop);
            }
            EXPECT_TRUE(delayed);
        });
    }

    // Lookups read the table without a lock while a writer changes it.
    TEST_F(TransportImpairmentRuntimeTest, LookupsRunAlongsideWrites)
    {
        inChildProcess([&] {
            ASSERT_TRUE(TI::ensureAttached());
            std::thread writer([] {
                for (int i = 0; i < 2000; ++i)
                {
                    // The loss written runs from 0 to 100, so the highest reading may not pass
                    // 100, whatever moment a lookup hits.
                    TI::setOverlay("busy", i % 101, -1, i, -1, -1, -1);
                    if (i % 100 == 0)
                    {
                        TI::clearOverlay("busy");
                    }
                }
            });
            int highest = 0;
            for (int i = 0; i < 2000; ++i)
            {
                highest = std::max(highest, TI::effectiveLossPercentage(0, TI::Receive, "busy"));
            }
            writer.join();
            EXPECT_LE(highest, 100);
        });
    }

    // Whatever another user could have planted at the path is left alone, and lookups fall back
    // to the caller's own settings.
    TEST_F(TransportImpairmentRuntimeTest, RefusesWhatItDidNotCreateSafely)
    {
        const std::string target = dir + "/victim";
        const std::vector<uint8_t> victim{'k', 'e', 'e', 'p'};
        writeFile(target, victim);

        // Each call forks afresh, so the refusal is seen by a process that has not attached
        // before. The caller's settings still go through the usual limits: -2 is raised to 0 and
        // 12 stays 12, while writes and clears report failure.
        const auto expectNotAttached = [&] {
            inChildProcess([&] {
                EXPECT_FALSE(TI::ensureAttached());
                EXPECT_STREQ(TI::tablePath(), "");
                EXPECT_EQ(TI::effectiveLossPercentage(-2, TI::Receive, "g"), 0);
                EXPECT_EQ(TI::effectiveJitterMs(12, TI::Receive, "g"), 12);
                EXPECT_FALSE(TI::shouldDropForRoll(0, TI::Receive, "g", 1));
                EXPECT_FALSE(TI::setOverlay("g", 1, 1, 1, 1, 1, 1));
                EXPECT_FALSE(TI::clearOverlay("g"));
                EXPECT_FALSE(TI::clearAllOverlays());
            });
        };

        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        expectNotAttached();
        // The file behind the link must be byte for byte what it was, with no header written and
        // no change of size.
        EXPECT_EQ(readFile(target), victim);

        std::filesystem::remove(path);
        ASSERT_EQ(link(target.c_str(), path.c_str()), 0); // a second link to another file
        expectNotAttached();
        EXPECT_EQ(readFile(target), victim);

        std::filesystem::remove(path);
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        expectNotAttached();
        std::filesystem::remove(path);

        // Giving a file to another owner takes root, so other users skip this case.
        if (geteuid() == 0)
        {
            writeFile(path, victim);
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
            expectNotAttached();
            EXPECT_EQ(readFile(path), victim);
        }
    }

    TEST_F(TransportImpairmentRuntimeTest, AFailedAttachIsTriedAgain)
    {
        const std::string missing = dir + "/later";
        // Changed before the fork, because the child copies path into its environment.
        path = missing + "/table";
        inChildProcess([&] {
            EXPECT_FALSE(TI::ensureAttached());
            // The directory appears only now, so the next call can succeed only if the earlier
            // failure was not remembered.
            ASSERT_EQ(mkdir(missing.c_str(), 0700), 0);
            EXPECT_TRUE(TI::setOverlay("g", 5, -1, -1, -1, -1, -1));
            EXPECT_STREQ(TI::tablePath(), path.c_str());
        });
    }

} // namespace
