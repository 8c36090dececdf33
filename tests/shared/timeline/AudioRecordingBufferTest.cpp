/*
 * Feeds ramps of samples to an AudioRecordingBuffer, so that the values left inside tell which
 * samples survived, and checks its growth, its overflow, its fixed size and the quota it takes and
 * gives back. A small quota manager counts the bytes that are out, and the logger captures the
 * buffer's warnings, which show steps that leave no other trace. The buffers get their format
 * before they are written to or fixed, since their sizes are worked out from rate and channels.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "shared/RecordingLogger.h"
#include "shared/base/ReferencePtr.h"
#include "shared/timeline/AudioRecordingBuffer.h"
#include "shared/timeline/IQuotaManager.h"

namespace
{
    // Grants up to what it has left and keeps count of what is out.
    class CountingQuota : public IQuotaManager
    {
    public:
        explicit CountingQuota(size_t available) : _available(available) {}
        size_t allocateQuotaBytes(size_t size) override
        {
            // Relies on outstanding staying at or below _available: the difference is unsigned and
            // would otherwise wrap to a huge grant. With 0 available, a request gets 0.
            const size_t granted = std::min(size, _available - outstanding);
            outstanding += granted;
            return granted;
        }
        void releaseQuotaBytes(size_t size) override { outstanding -= size; }
        size_t outstanding = 0;

    private:
        size_t _available;
    };

    std::vector<int16_t> ramp(size_t count, int16_t first = 0)
    {
        std::vector<int16_t> samples(count);
        std::iota(samples.begin(), samples.end(), first);
        return samples;
    }

    std::vector<int16_t> held(AudioRecordingBuffer& buffer)
    {
        // Held until the copy is built, so that pointer, count and samples belong to the same
        // state as long as others take the same lock.
        std::lock_guard<std::recursive_mutex> guard(buffer.lock());
        const int16_t* samples = buffer.samples();
        return samples == nullptr ? std::vector<int16_t>{}
                                  : std::vector<int16_t>(samples, samples + buffer.getSampleCount());
    }
}

TEST(AudioRecordingBufferTest, GrowsInFiveSecondStepsUntilTheEventLimitThenKeepsTheNewest)
{
    RecordingLogger logger;
    ReferencePtr<AudioRecordingBuffer> buffer = makeReferenced<AudioRecordingBuffer>();
    buffer->setFormat(8000, 1);
    buffer->write(ramp(10).data(), 10);
    // Ten samples already take a whole step: 8000 samples a second x 1 channel x 5 seconds =
    // 40000.
    EXPECT_EQ(40000u, buffer->getAllocatedCount());

    // 100000 bytes are 50000 samples of 16 bits, so a second full step of 40000 no longer fits.
    buffer->setEventLimitBytes(100000);
    const std::vector<int16_t> block = ramp(20000, 100);
    for (int i = 0; i < 4; ++i)
        buffer->write(block.data(), block.size());
    EXPECT_EQ(50000u, buffer->getAllocatedCount());
    EXPECT_EQ(50000u, buffer->getSampleCount());
    EXPECT_TRUE(buffer->hasOverflowed());
    // The newest 50000 of 80010 samples: the last two blocks whole and 10000 of the one before.
    const std::vector<int16_t> kept = held(*buffer);
    EXPECT_EQ(block[10000], kept.front());
    EXPECT_EQ(block.back(), kept.back());
    size_t resized = 0, refused = 0;
    for (const std::string& line : logger.linesStartingWith("W/AudioRecordingBuffer: {"))
    {
        resized += line.find("alloc=40000 - toGrow resized") != std::string::npos;
        refused += line.find("alloc=50000 - cannot grow because of event-level limit") != std::string::npos;
    }
    // After the first block 20010 samples fit in 40000. The second makes 40010, so the buffer
    // grows by a step cut to 10000. The third and fourth find it at the limit, which gives two
    // refusals.
    EXPECT_EQ(1u, resized);
    EXPECT_EQ(2u, refused);
}

TEST(AudioRecordingBufferTest, QuotaOfNothingAbandonsEveryWrite)
{
    RecordingLogger logger;
    CountingQuota quota(0);
    ReferencePtr<AudioRecordingBuffer> buffer = makeReferenced<AudioRecordingBuffer>();
    buffer->setFormat(8000, 1);
    buffer->setQuotaManager(&quota);
    for (int i = 0; i < 3; ++i)
        buffer->write(ramp(160).data(), 160);
    EXPECT_EQ(0u, buffer->getSampleCount());
    EXPECT_EQ(3u, logger.linesStartingWith("W/AudioRecordingBuffer: buffer too small for write - abandoning").size());
}

TEST(AudioRecordingBufferTest, FixedSizeDividesTheRateFirstAndKeepsTheNewestOfAWrite)
{
    RecordingLogger logger;
    ReferencePtr<AudioRecordingBuffer> large = makeReferenced<AudioRecordingBuffer>();
    large->setFormat(44100, 1);
    large->fixSize(1000);
    // 44100 / 1000 = 44 samples per ms with the remainder dropped, then x 1000 ms = 44000;
    // multiplying first would give 44100.
    EXPECT_EQ(44000u, large->getAllocatedCount());

    // 100 samples: 1 ms of 50 kHz stereo.
    ReferencePtr<AudioRecordingBuffer> buffer = makeReferenced<AudioRecordingBuffer>();
    buffer->setFormat(50000, 2);
    buffer->fixSize(1);
    ASSERT_EQ(100u, buffer->getAllocatedCount());
    buffer->write(ramp(160).data(), 160);
    const std::vector<int16_t> kept = held(*buffer);
    ASSERT_EQ(100u, kept.size());
    EXPECT_EQ(60, kept.front());
    EXPECT_EQ(159, kept.back());
    // With 100 held, 250 more would need 250 thrown away (100 + 250 - 100), the figure in the
    // warning. This write is dropped whole and the held samples stay.
    buffer->write(ramp(250).data(), 250);
    EXPECT_EQ(kept, held(*buffer));
    EXPECT_EQ(1u, logger
                      .linesStartingWith("W/AudioRecordingBuffer: buffer too small for write - abandoning, "
                                         "_allocatedCount=100, _usedCount=100, samplesToThrowAway=250")
                      .size());
}

TEST(AudioRecordingBufferTest, UnloadReturnsEveryGrantedByteAndKeepsTheCount)
{
    RecordingLogger logger;
    // Declared before the buffers that point to it, so it is destroyed after them and can still
    // take back their bytes.
    CountingQuota quota(1000000);
    ReferencePtr<AudioRecordingBuffer> buffer = makeReferenced<AudioRecordingBuffer>();
    buffer->setFormat(8000, 1);
    buffer->setQuotaManager(&quota);
    for (int i = 0; i < 5; ++i)
        buffer->write(ramp(10000).data(), 10000);
    // Four blocks fill the first step exactly and the fifth needs the second: 80000 samples x 2
    // bytes = 160000.
    EXPECT_EQ(160000u, quota.outstanding) << "two steps of 40000 samples";

    buffer->finalize();
    buffer->write(ramp(10).data(), 10);
    EXPECT_EQ(50000u, buffer->getSampleCount());

    // Taken for the disk, the samples leave the quota with the buffer.
    std::unique_ptr<int16_t[]> taken = buffer->takeSamples();
    ASSERT_NE(nullptr, taken);
    EXPECT_EQ(ramp(10000)[9999], taken[49999]);
    EXPECT_FALSE(buffer->isLoaded());
    EXPECT_EQ(0u, quota.outstanding);
    EXPECT_EQ(50000u, buffer->getSampleCount());
    EXPECT_EQ(nullptr, buffer->takeSamples());
    // Nothing is left to give back; a second release would wrap the unsigned outstanding count far
    // above 0.
    buffer->unload();
    EXPECT_EQ(0u, quota.outstanding);
    EXPECT_EQ(1u, logger.linesStartingWith("W/AudioRecordingBuffer: attempt to write to an already-finalized").size());

    // Dropped while loaded, the buffer gives its quota back.
    ReferencePtr<AudioRecordingBuffer> dropped = makeReferenced<AudioRecordingBuffer>();
    dropped->setFormat(8000, 1);
    dropped->setQuotaManager(&quota);
    dropped->fixSize(100);
    EXPECT_EQ(1600u, quota.outstanding);
    dropped.reset();
    EXPECT_EQ(0u, quota.outstanding);
}
