// A disk that stops taking writes holds the writer's thread alone: callers hand writes over and
// return, what waits is bounded in writes and bytes, and what came past the bound is dropped,
// counted and reported at most once a second. A FIFO nobody reads stands for the stalled disk.

#include "shared/runtime/DiskWriter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/ExecutorTestSupport.h"
#include "shared/RecordingLogger.h"
#include "shared/TestFiles.h"

namespace
{
    using Clock = std::chrono::steady_clock;
    // Generous for a loaded machine; a call that waited for the disk would wait for good here.
    constexpr int64_t kPromptlyMs = 50;

    // A write that stalls in its open until a reader comes, as one on a frozen disk does.
    class StalledDisk
    {
    public:
        StalledDisk() { EXPECT_EQ(0, mkfifo(_path.c_str(), 0600)) << std::strerror(errno); }
        ~StalledDisk() { release(); }

        DiskWriter::Write stalledWrite()
        {
            return [this] {
                _entered = true;
                const int fd = open(_path.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd >= 0)
                    close(fd);
            };
        }
        bool writerIsStalled()
        {
            return eventually([&] { return _entered.load(); });
        }
        // The stalled open goes on; the reading end stays open until the end.
        void release()
        {
            if (_reader < 0)
                _reader = open(_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }

        const std::string& path() const { return _path; }

    private:
        TestFiles::TempDir _dir{"disk-writer"};
        const std::string _path = _dir.file("stalled");
        std::atomic<bool> _entered{false};
        int _reader = -1;
    };

    struct WriterCase
    {
        const char* name;
        DiskWriter::Limits limits;
        size_t bytesPerWrite;
        size_t accepted; // what waits behind the stalled write before the bound
    };

    void PrintTo(const WriterCase& value, std::ostream* out) { *out << value.name; }

    class DiskWriterTest : public testing::TestWithParam<WriterCase>
    {};

    int64_t msSinceStart(Clock::time_point start)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }

    // The drops a line reports: itself, and those its suffix says were held back before it.
    uint64_t dropsIn(const std::string& line)
    {
        const std::string more = " (";
        const size_t at = line.rfind(more);
        if (at == std::string::npos || line.find(" more since the last line)", at) == std::string::npos)
            return 1;
        return 1 + std::strtoull(line.c_str() + at + more.size(), nullptr, 10);
    }
}

TEST_P(DiskWriterTest, WritesPastTheBoundAreDroppedAndCountedAndTheRestRunInOrderOnceTheDiskComesBack)
{
    RecordingLogger logger;
    StalledDisk disk;
    std::mutex lock;
    std::vector<size_t> written;
    constexpr size_t kOffered = 10;
    std::vector<bool> taken;
    int64_t slowestMs = 0;
    const std::string target = "/stalled/event.json";
    {
        DiskWriter writer(GetParam().limits);
        ASSERT_TRUE(writer.submit("stalled write", disk.path(), 0, disk.stalledWrite()));
        ASSERT_TRUE(disk.writerIsStalled());
        auto offer = [&](size_t index) {
            const Clock::time_point before = Clock::now();
            taken.push_back(writer.submit("test write", target, GetParam().bytesPerWrite, [&, index] {
                std::lock_guard<std::mutex> guard(lock);
                written.push_back(index);
            }));
            slowestMs = std::max(slowestMs, msSinceStart(before));
        };
        for (size_t i = 0; i < kOffered; ++i)
            offer(i);
        // One more once a line's spacing has passed: its line reports those held back before it.
        std::this_thread::sleep_for(std::chrono::milliseconds(DiskWriter::kDropLineSpacingMs + 100));
        offer(kOffered);

        EXPECT_LT(slowestMs, kPromptlyMs);
        const size_t accepted = GetParam().accepted;
        for (size_t i = 0; i < taken.size(); ++i)
            EXPECT_EQ(i < accepted, taken[i]) << i;
        const uint64_t dropped = kOffered + 1 - accepted;
        EXPECT_EQ(dropped, writer.droppedWrites());
        const std::vector<std::string> lines =
            logger.linesStartingWith("W/DiskWriter: the disk is behind: test write '" + target + "' dropped");
        EXPECT_EQ(2u, lines.size());
        uint64_t reported = 0;
        for (const std::string& line : lines)
            reported += dropsIn(line);
        EXPECT_EQ(dropped, reported);

        disk.release();
        // Going, the writer first runs what it took.
    }
    std::vector<size_t> expected(GetParam().accepted);
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = i;
    EXPECT_EQ(expected, written);
}

// Small writes reach the bound in writes, large ones the bound in bytes.
INSTANTIATE_TEST_SUITE_P(Bounds, DiskWriterTest,
                         testing::Values(WriterCase{"InWrites", {4, 1u << 20}, 10, 4},
                                         WriterCase{"InBytes", {100, 1000}, 300, 3}),
                         [](const testing::TestParamInfo<WriterCase>& info) { return std::string(info.param.name); });

TEST(DiskWriterBoundTest, AWriteLargerThanTheByteBoundIsTakenOnlyWhenNothingElseWaits)
{
    RecordingLogger logger;
    StalledDisk disk;
    DiskWriter writer({8, 1000});
    ASSERT_TRUE(writer.submit("stalled write", disk.path(), 0, disk.stalledWrite()));
    ASSERT_TRUE(disk.writerIsStalled());
    EXPECT_TRUE(writer.submit("large write", "/a", 5000, [] {}));
    EXPECT_FALSE(writer.submit("small write", "/b", 10, [] {}));
    disk.release();
    ASSERT_TRUE(eventually([&] { return writer.isIdle(); }));
    EXPECT_TRUE(writer.submit("large write", "/a", 5000, [] {}));
    EXPECT_EQ(1u, writer.droppedWrites());
}

TEST(DiskWriterStopTest, GoingWaitsForTheDiskNoLongerThanItsBoundAndTheThreadWritesTheRestOnceItIsBack)
{
    RecordingLogger logger;
    StalledDisk disk;
    constexpr int64_t kStopWaitMs = 100;
    auto behind = std::make_shared<std::atomic<bool>>(false);
    Clock::time_point going;
    {
        DiskWriter writer({8, 1000, kStopWaitMs});
        ASSERT_TRUE(writer.submit("stalled write", disk.path(), 0, disk.stalledWrite()));
        ASSERT_TRUE(disk.writerIsStalled());
        // Holds what it writes by value, as the writer may outlive its owner.
        ASSERT_TRUE(writer.submit("write behind", "/b", 10, [behind] { *behind = true; }));
        going = Clock::now();
    }
    const int64_t goneMs = msSinceStart(going);
    EXPECT_GE(goneMs, kStopWaitMs);
    // A loaded machine's margin; a writer that waited for the disk would wait here for good.
    EXPECT_LT(goneMs, kStopWaitMs + 5000);
    EXPECT_FALSE(behind->load());
    EXPECT_EQ(
        1u, logger.linesStartingWith("W/DiskWriter: the disk is behind: 2 writes left to the writer's thread").size());

    disk.release();
    EXPECT_TRUE(eventually([&] { return behind->load(); }));
}

TEST(DiskWriterStopTest, AFollowUpRunsOnlyWhileItsOwnerIsThere)
{
    auto owner = std::make_shared<DiskWriter::Owner>();
    int ran = 0;
    EXPECT_TRUE(owner->ifPresent([&] { ++ran; }));
    owner->leave();
    EXPECT_FALSE(owner->ifPresent([&] { ++ran; }));
    EXPECT_EQ(1, ran);
}
