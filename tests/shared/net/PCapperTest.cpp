/*
 * Drives the capture writer against a real file in a temporary directory and compares the bytes it
 * leaves with the classic pcap layout. Records are handed over by the test and reach the disk on
 * another thread, so checks of content or size first wait through written(). The arithmetic rests
 * on a fixed overhead of 58 bytes per record, which the shared payload size allows for, so that
 * the cap can be met to the byte. The other cases cover refusals: unusable paths, links, closed
 * writers and too many writer threads.
 */
#include "shared/net/PCapper.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/TestFiles.h"
#include "shared/net/CaptureReader.h"

namespace
{

    using CaptureReader::Capture;
    using CaptureReader::le32;
    using CaptureReader::readCapture;

    class PCapperTest : public testing::Test
    {
    protected:
        void SetUp() override { ASSERT_TRUE(temp.valid()); }

        std::vector<uint8_t> fileBytes() const { return TestFiles::readFile(path); }

        // The file is the writer thread's: what a test reads must have reached it.
        static void written(PCapper& capper) { ASSERT_TRUE(capper.waitUntilWritten(10000)); }

        // Fills a writer with a cap of 1 MB up to 990000 bytes of records (99 of 10000).
        void fillNearTheCap(PCapper& capper)
        {
            // The 24-byte global header does not count towards the cap, so after 99 records there
            // is room for exactly 10000 bytes more, although the file is already 990024 bytes
            // long.
            ASSERT_TRUE(capper.open(path.c_str(), true, 1));
            for (int i = 0; i < 99; ++i)
            {
                capper.writeRecord(payload.data(), payload.size());
            }
            written(capper);
            ASSERT_EQ(std::filesystem::file_size(path), 24u + 990000u);
        }

        // Threads of capturers that an earlier test let go may still be ending.
        static bool openSoon(PCapper& capper, const std::string& file)
        {
            // 200 tries, 10 ms apart, give the old threads about two seconds to end.
            for (int attempt = 0; attempt < 200; ++attempt)
            {
                if (capper.open(file.c_str(), true, 0))
                {
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return false;
        }

        // Declared first because dir and path are computed from it, and members initialise in
        // declaration order.
        TestFiles::TempDir temp{"pcapper-test"};
        const std::string dir = temp.path();
        const std::string path = temp.file("rx.pcap");
        // 16 bytes of record header and 42 of synthetic headers make 58, so one payload takes
        // exactly 10000 bytes on disk.
        std::vector<uint8_t> payload = std::vector<uint8_t>(10000 - 58, 0x5A);
    };

    TEST_F(PCapperTest, OpenAndCloseLeavesTheGlobalHeader)
    {
        PCapper capper;
        ASSERT_TRUE(capper.open(path.c_str(), true, 10));
        capper.close();
        written(capper);
        // Little-endian fields: magic 0xA1B2C3D4, version 2.4, zero time zone and accuracy,
        // snapshot length 0x200000, link type 1 for Ethernet.
        const std::vector<uint8_t> expected{0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4,    0, 0, 0, 0, 0,
                                            0,    0,    0,    0,    0, 0, 0x20, 0, 1, 0, 0, 0};
        EXPECT_EQ(fileBytes(), expected);
    }

    TEST_F(PCapperTest, RecordCarriesSyntheticHeaders)
    {
        std::vector<uint8_t> data(100);
        for (size_t i = 0; i < data.size(); ++i)
        {
            data[i] = static_cast<uint8_t>(i);
        }
        timeval before{};
        gettimeofday(&before, nullptr);
        {
            PCapper capper;
            ASSERT_TRUE(capper.open(path.c_str(), true, 0));
            capper.writeRecord(data.data(), data.size());
            written(capper);
        }
        const std::vector<uint8_t> file = fileBytes();
        ASSERT_EQ(file.size(), 24u + 158u);
        const uint8_t* record = file.data() + 24;

        const uint32_t seconds = le32(record);
        EXPECT_GE(seconds, static_cast<uint32_t>(before.tv_sec));
        EXPECT_LE(seconds, static_cast<uint32_t>(before.tv_sec) + 5);
        EXPECT_LT(le32(record + 4), 1000000u);

        const std::vector<uint8_t> lengths(record + 8, record + 16);
        // 142 is 14 Ethernet + 20 IPv4 + 8 UDP + 100 payload. Captured and original length agree
        // because nothing is cut.
        EXPECT_EQ(lengths, (std::vector<uint8_t>{142, 0, 0, 0, 142, 0, 0, 0}));
        const std::vector<uint8_t> headers(record + 16, record + 58);
        // The lengths nest: 128 in IPv4 is 20 + 8 + 100 and 108 in UDP is 8 + 100, both
        // big-endian, unlike the pcap fields. The ports are 998 and 999, and both checksums stay
        // zero.
        const std::vector<uint8_t> expected{
            0,    0,    0,    0,    0, 0,   0, 0, 0,  0,  0, 0, 0x08, 0x00, // Ethernet
            0x45, 0,    0,    128,  0, 0,   0, 0, 63, 17, 0, 0,             // IPv4 up to the checksum
            0,    0,    0,    0,    0, 0,   0, 0,                           // addresses
            0x03, 0xE6, 0x03, 0xE7, 0, 108, 0, 0};                          // UDP
        EXPECT_EQ(headers, expected);
        EXPECT_EQ(std::vector<uint8_t>(record + 58, record + 158), data);

        const Capture capture = readCapture(file);
        EXPECT_TRUE(capture.valid);
        EXPECT_EQ(capture.payloads.size(), 1u);
    }

    TEST_F(PCapperTest, RecordPassingTheCapStartsAFreshFile)
    {
        PCapper capper;
        fillNearTheCap(capper);
        capper.writeRecord(payload.data(), payload.size()); // exactly 1000000: still fits
        written(capper);
        EXPECT_EQ(readCapture(fileBytes()).payloads.size(), 100u);

        const std::vector<uint8_t> last(20, 0x77);
        // 20 bytes become a record of 78, which would bring the total to 1000078, so the file
        // starts again with this record alone.
        capper.writeRecord(last.data(), last.size());
        written(capper);
        const Capture capture = readCapture(fileBytes());
        ASSERT_TRUE(capture.valid);
        ASSERT_EQ(capture.payloads.size(), 1u);
        EXPECT_EQ(capture.payloads[0], last);
    }

    TEST_F(PCapperTest, CallsWithNothingToWriteNeverRestartTheFile)
    {
        PCapper capper;
        fillNearTheCap(capper);
        // 20000 bytes do not fit in the 10000 left, so testing the cap before the empty or null
        // input would restart the file and shrink it.
        const std::vector<uint8_t> big(20000, 1);
        capper.writeRecord(big.data(), 0);
        capper.writeRecord(nullptr, big.size());
        written(capper);
        EXPECT_EQ(std::filesystem::file_size(path), 24u + 990000u);

        capper.close();
        std::filesystem::remove(path);
        // With the file removed, a write that still opened it after close() would show up as a new
        // file.
        capper.writeRecord(big.data(), big.size());
        written(capper);
        EXPECT_FALSE(std::filesystem::exists(path));
    }

    TEST_F(PCapperTest, AFailedRestartLeavesTheWriterClosed)
    {
        PCapper capper;
        fillNearTheCap(capper);
        std::filesystem::remove_all(dir);
        const std::vector<uint8_t> big(20000, 1);
        capper.writeRecord(big.data(), big.size()); // the restart cannot create the file
        written(capper);

        // The directory is back, so only the writer's closed state can keep the next write from
        // creating the file.
        std::filesystem::create_directory(dir);
        capper.writeRecord(big.data(), big.size());
        written(capper);
        EXPECT_FALSE(std::filesystem::exists(path));
    }

    TEST_F(PCapperTest, CapsOfManyGigabytesDoNotWrap)
    {
        PCapper capper;
        ASSERT_TRUE(capper.open(path.c_str(), true, 4295)); // 4295000000 wraps to 32704 in 32 bits
        // With a cap wrapped to 32704 the fourth record would already restart the file, and fewer
        // than ten would be left.
        for (int i = 0; i < 10; ++i)
        {
            capper.writeRecord(payload.data(), payload.size());
        }
        written(capper);
        EXPECT_EQ(readCapture(fileBytes()).payloads.size(), 10u);
    }

    TEST_F(PCapperTest, OpenFailsForAPathThatCannotBeCreated)
    {
        PCapper capper;
        EXPECT_FALSE(capper.open((dir + "/missing/rx.pcap").c_str(), true, 0));
        // This path is usable; it is the false second argument that makes open() refuse.
        EXPECT_FALSE(capper.open(path.c_str(), false, 0));
        capper.writeRecord(payload.data(), payload.size());
        written(capper);
        EXPECT_FALSE(std::filesystem::exists(path));
    }

    TEST_F(PCapperTest, OpenDoesNotFollowALinkPlantedAtThePath)
    {
        const std::string target = dir + "/elsewhere";
        // The link dangles, so an open that followed it would create the target, and the last
        // check would see it.
        std::filesystem::create_symlink(target, path);
        PCapper capper;
        EXPECT_FALSE(capper.open(path.c_str(), true, 0));
        EXPECT_FALSE(std::filesystem::exists(target));
    }

    TEST_F(PCapperTest, WriterThreadsAreBoundedAndEndWithTheirCapturers)
    {
        std::vector<std::unique_ptr<PCapper>> cappers;
        for (int i = 0; i < PCapper::kMaxWriterThreads; ++i)
        {
            cappers.push_back(std::make_unique<PCapper>());
            ASSERT_TRUE(openSoon(*cappers.back(), temp.file("c" + std::to_string(i)))) << i;
        }
        PCapper oneMore;
        // Plain open(), because the refusal must come while every slot is held. Once a capturer is
        // gone its thread may need a moment to end, hence openSoon() below.
        EXPECT_FALSE(oneMore.open(path.c_str(), true, 0));
        cappers.pop_back();
        EXPECT_TRUE(openSoon(oneMore, path));
    }

} // namespace
