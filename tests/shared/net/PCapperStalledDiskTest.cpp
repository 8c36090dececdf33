// A capture file that stops taking data (a frozen file system, a file server gone) must not hold
// the queue that captures: a FIFO nobody drains stands for it, stalling the writer in its open or
// in its writes for longer than the engine's watchdog waits (2000 ms).

#include "shared/net/PCapper.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "shared/RecordingLogger.h"
#include "shared/TestFiles.h"
#include "shared/base/Platform.h"
#include "shared/net/CaptureReader.h"

namespace
{
    using Clock = std::chrono::steady_clock;

    constexpr auto kStall = std::chrono::milliseconds(2500);
    // A call that waits for the disk waits until the stall ends (here: for good), so a fifth of
    // the stall tells it from a thread a loaded machine did not run for a while (182 ms seen).
    constexpr auto kPromptly = kStall / 5;

    int64_t msSince(Clock::time_point start)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }

    int64_t wallMicros()
    {
        timeval now{};
        gettimeofday(&now, nullptr);
        return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
    }

    // The reading end of the FIFO: takes nothing until the test drains it.
    class Reader
    {
    public:
        ~Reader()
        {
            if (_fd >= 0)
                ::close(_fd);
        }
        // Does not wait for a writer.
        bool open(const std::string& path)
        {
            _fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            return _fd >= 0;
        }
        bool isOpen() const { return _fd >= 0; }
        int pipeSize() const { return fcntl(_fd, F_GETPIPE_SZ); }
        // Reads what comes within the time.
        void drain(std::vector<uint8_t>& into, size_t wanted, Clock::time_point until)
        {
            uint8_t chunk[65536];
            while (into.size() < wanted && Clock::now() < until)
            {
                pollfd wait{_fd, POLLIN, 0};
                if (poll(&wait, 1, 20) <= 0)
                    continue;
                const ssize_t got = ::read(_fd, chunk, sizeof(chunk));
                if (got > 0)
                    into.insert(into.end(), chunk, chunk + got);
                else if (got == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }

    private:
        int _fd = -1;
    };

    struct Calls
    {
        size_t made = 0;
        uint64_t dropped = 0;
        int64_t slowestMs = 0;
        int64_t closeMs = 0;
        size_t linesBeforeClose = 0;
        int64_t stallMs = 0;
    };

    enum class Stall
    {
        inWrites, // the reader is there but takes nothing
        inOpen    // nobody reads: opening for writing waits for a reader
    };

    struct Case
    {
        Stall stall;
        size_t payloadBytes;
        const char* name;
    };

    void PrintTo(const Case& value, std::ostream* out) { *out << value.name; }

    class PCapperStalledDiskTest : public testing::TestWithParam<Case>
    {
    protected:
        void SetUp() override
        {
            // As in the engine's process: a writer left without a reader must not be killed.
            PlatformInit();
            ASSERT_TRUE(temp.valid());
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
        }
        void TearDown() override { PlatformDeinit(); }

        size_t recordBytes() const { return GetParam().payloadBytes + PCapper::kRecordOverheadBytes; }
        // Whichever of the queue's bounds these records reach first.
        size_t queueBound() const
        {
            return std::min(PCapper::kMaxQueuedRecords, PCapper::kMaxQueuedBytes / recordBytes());
        }

        std::vector<uint8_t> payload(size_t index) const
        {
            std::vector<uint8_t> bytes(GetParam().payloadBytes, 0xA5);
            std::memcpy(bytes.data(), &index, sizeof(index));
            return bytes;
        }

        // Captures for kStall from a thread of its own (a call stuck on the disk must not hang the
        // suite): a burst past the queue's bound, then a record every 5 ms; then the capturer goes.
        Calls capture(RecordingLogger& logger, size_t burst)
        {
            Calls calls;
            auto measure = [&](auto&& call) {
                const Clock::time_point before = Clock::now();
                call();
                calls.slowestMs = std::max(calls.slowestMs, msSince(before));
            };
            const Clock::time_point start = Clock::now();
            {
                PCapper capper;
                if (GetParam().stall == Stall::inWrites)
                    measure([&] { EXPECT_TRUE(capper.open(path.c_str(), true, 0)); });
                else
                    measure([&] { capper.openInBackground(path.c_str(), 0, {}, [this](bool ok) { opened = ok; }); });
                while (Clock::now() - start < kStall)
                {
                    const std::vector<uint8_t> bytes = payload(calls.made);
                    measure([&] { capper.writeRecord(bytes.data(), bytes.size()); });
                    ++calls.made;
                    if (calls.made > burst)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                calls.stallMs = msSince(start);
                calls.dropped = capper.droppedRecords();
                calls.linesBeforeClose = logger.linesStartingWith(dropLinePrefix()).size();
                const Clock::time_point closing = Clock::now();
                capper.close();
                calls.closeMs = msSince(closing);
            }
            return calls;
        }

        std::string dropLinePrefix() const
        {
            return "W/PCapper: packet capture to '" + path + "' is behind the disk: ";
        }

        TestFiles::TempDir temp{"pcapper-stall"};
        const std::string path = temp.file("tx.pcap");
        Reader reader;
        std::atomic<bool> opened{false};
    };

    TEST_P(PCapperStalledDiskTest, CallsReturnAtOnceAndWhatWasQueuedIsWrittenInOrderLater)
    {
        RecordingLogger logger;
        // What the writer gets rid of before it stalls: the pipe, the file's buffer, one record.
        size_t slack = 0;
        if (GetParam().stall == Stall::inWrites)
        {
            ASSERT_TRUE(reader.open(path));
            slack = (static_cast<size_t>(reader.pipeSize()) + BUFSIZ) / recordBytes() + 1;
        }
        const size_t burst = queueBound() + slack + 200;
        std::future<Calls> done = std::async(std::launch::async, [&] { return capture(logger, burst); });

        std::vector<uint8_t> file;
        const Clock::time_point giveUp = Clock::now() + kStall + std::chrono::seconds(20);
        if (done.wait_until(Clock::now() + kStall + std::chrono::seconds(5)) != std::future_status::ready)
        {
            ADD_FAILURE() << "a capture call waited for the stalled file";
            if (!reader.isOpen())
            {
                ASSERT_TRUE(reader.open(path));
            }
            while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && Clock::now() < giveUp)
                reader.drain(file, SIZE_MAX, Clock::now() + std::chrono::milliseconds(100));
            ASSERT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
        }
        const Calls calls = done.get();
        const int64_t closedAtMicros = wallMicros();

        EXPECT_LT(calls.slowestMs, kPromptly.count());
        EXPECT_LT(calls.closeMs, kPromptly.count());

        // Only what came once the queue was full is dropped: the rest is the first records.
        ASSERT_GT(calls.dropped, 0u);
        ASSERT_LT(calls.dropped, calls.made);
        const size_t kept = calls.made - calls.dropped;
        EXPECT_GE(kept, queueBound());
        EXPECT_LE(kept, queueBound() + slack);

        // A line a second at most, each with the records dropped since the one before; closing
        // names the rest.
        const std::vector<std::string> lines = logger.linesStartingWith(dropLinePrefix());
        EXPECT_GE(calls.linesBeforeClose, 2u);
        EXPECT_LE(calls.linesBeforeClose, static_cast<size_t>(calls.stallMs / PCapper::kDropLineSpacingMs + 1));
        uint64_t reported = 0;
        for (const std::string& line : lines)
        {
            const std::string count = line.substr(dropLinePrefix().size());
            char* end = nullptr;
            reported += std::strtoull(count.c_str(), &end, 10);
            EXPECT_STREQ(end, " records dropped") << line;
        }
        EXPECT_EQ(reported, calls.dropped);

        // The disk comes back after the capturer has gone: its thread writes what it held.
        if (!reader.isOpen())
        {
            ASSERT_TRUE(reader.open(path));
        }
        const size_t wanted = PCapper::kGlobalHeaderBytes + kept * recordBytes();
        reader.drain(file, wanted, giveUp);
        ASSERT_EQ(file.size(), wanted);
        const CaptureReader::Capture written = CaptureReader::readCapture(file);
        ASSERT_TRUE(written.valid);
        ASSERT_EQ(written.payloads.size(), kept);
        for (size_t i = 0; i < kept; ++i)
        {
            ASSERT_EQ(written.payloads[i], payload(i)) << "record " << i;
        }
        if (GetParam().stall == Stall::inOpen)
        {
            EXPECT_TRUE(opened);
        }

        // Stamped when captured, not when the disk took them.
        const uint8_t* last = file.data() + wanted - recordBytes();
        const int64_t stamp = static_cast<int64_t>(CaptureReader::le32(last)) * 1000000 + CaptureReader::le32(last + 4);
        EXPECT_LE(stamp, closedAtMicros);
    }

    // Small records reach the bound in records, large ones the bound in bytes.
    INSTANTIATE_TEST_SUITE_P(Stalls, PCapperStalledDiskTest,
                             testing::Values(Case{Stall::inWrites, 200, "InWritesSmallRecords"},
                                             Case{Stall::inOpen, 1000, "InOpenLargeRecords"}),
                             [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
