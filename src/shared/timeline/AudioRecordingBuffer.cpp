/*
 * Collects the samples of a recording in one array whose front is the oldest sample. write()
 * appends; when room is short, a buffer without a fixed size first tries grow() for a single step,
 * and whatever still does not fit pushes samples out at the front. fixSize() swaps the array for
 * an empty one sized by duration, and takeSamples() ends the buffer's life by handing the array
 * out. Sizes are kept in samples while the event limit and the quota count bytes, hence the
 * factors of 2.
 */
#include "shared/timeline/AudioRecordingBuffer.h"

#include <algorithm>
#include <cstring>

#include "shared/base/Logger.h"
#include "shared/timeline/IQuotaManager.h"

namespace
{
    constexpr const char* TAG = "AudioRecordingBuffer";
    constexpr size_t kGrowthSeconds = 5;

    using Guard = std::lock_guard<std::recursive_mutex>;

    // Lets the lock go for the length of a call to the quota manager.
    class Unlocked
    {
    public:
        // Must be built while the thread holds the lock exactly once: unlock() gives up one level
        // of a recursive mutex. Other threads may change the buffer until the destructor locks
        // again.
        explicit Unlocked(std::recursive_mutex& lock) : _lock(lock) { _lock.unlock(); }
        ~Unlocked() { _lock.lock(); }
        Unlocked(const Unlocked&) = delete;
        Unlocked& operator=(const Unlocked&) = delete;

    private:
        std::recursive_mutex& _lock;
    };
}

AudioRecordingBuffer::~AudioRecordingBuffer() { unload(); }

void AudioRecordingBuffer::setFormat(int samplingRate, int channels)
{
    Guard guard(_lock);
    _samplingRate = samplingRate;
    _channels = channels;
}

void AudioRecordingBuffer::setEventLimitBytes(size_t limit)
{
    Guard guard(_lock);
    _eventLimitBytes = limit;
}

void AudioRecordingBuffer::setQuotaManager(IQuotaManager* manager)
{
    Guard guard(_lock);
    _quotaManager = manager;
}

// Swaps in a larger array and carries the held samples over. newAllocated must be at least _used,
// or the copy would run past the new array. Quota is the caller's business.
void AudioRecordingBuffer::resize(size_t newAllocated)
{
    auto grown = std::make_unique<int16_t[]>(newAllocated);
    if (_used > 0)
    {
        std::memcpy(grown.get(), _samples.get(), _used * sizeof(int16_t));
    }
    _samples = std::move(grown);
    _allocated = newAllocated;
}

void AudioRecordingBuffer::grow()
{
    // Five seconds of one channel: at 16000 Hz a step is 80000 samples. Without a sampling rate
    // the step is 0 and the buffer does not grow.
    size_t step = static_cast<size_t>(std::max(_samplingRate, 0)) * kGrowthSeconds;
    if (_eventLimitBytes > 0)
    {
        const size_t limitSamples = _eventLimitBytes / 2;
        if (_allocated + step > limitSamples)
        {
            if (_allocated >= limitSamples)
            {
                TAVRIC_LOGW(TAG, "{%p} %s/%d alloc=%zu - cannot grow because of event-level limit",
                            static_cast<void*>(this), "write", __LINE__, _allocated);
                return;
            }
            TAVRIC_LOGW(TAG, "{%p} %s/%d alloc=%zu - toGrow resized", static_cast<void*>(this), "write", __LINE__,
                        _allocated);
            // Takes only what the limit leaves: with a limit of 200000 bytes (100000 samples) and
            // 80000 allocated, a step of 80000 shrinks to 20000.
            step = limitSamples - _allocated;
        }
    }
    if (step > 0 && _quotaManager != nullptr)
    {
        size_t granted = 0;
        {
            Unlocked unlocked(_lock);
            granted = _quotaManager->allocateQuotaBytes(step * 2);
        }
        if (granted == 0)
        {
            TAVRIC_LOGW(TAG, "{%p} %s/%d alloc=%zu - cannot grow because quota manager disallowed it",
                        static_cast<void*>(this), "write", __LINE__, _allocated);
            return;
        }
        // The manager may grant less than was asked, so the step follows the bytes granted.
        step = granted / 2;
    }
    if (step > 0)
    {
        resize(_allocated + step);
    }
}

void AudioRecordingBuffer::write(const int16_t* samples, size_t count)
{
    Guard guard(_lock);
    if (!_loaded || count == 0)
    {
        return;
    }
    if (_finalized)
    {
        TAVRIC_LOGW(TAG, "attempt to write to an already-finalized audio recording");
        return;
    }
    // fixSize() leaves no array when the duration comes to nothing or the quota refuses; the flag
    // keeps this to one warning per buffer instead of one per write.
    if (_fixedSize && _allocated == 0)
    {
        if (!_sizeWarningGiven)
        {
            _sizeWarningGiven = true;
            TAVRIC_LOGW(TAG, "fixed-size buffer has no size - not saving recording");
        }
        return;
    }
    if (!_fixedSize && _allocated - _used < count)
    {
        grow();
    }
    const size_t room = _allocated - _used;
    if (room < count)
    {
        const size_t drop = count - room;
        // More would have to go than the whole buffer holds, so the write is dropped and the old
        // samples stay. This also catches a buffer with nothing allocated, before its null array
        // is touched.
        if (drop > _allocated)
        {
            TAVRIC_LOGW(TAG,
                        "buffer too small for write - abandoning, _allocatedCount=%zu, _usedCount=%zu, "
                        "samplesToThrowAway=%zu",
                        _allocated, _used, drop);
            return;
        }
        _overflowed = true;
        // With 1000 allocated, 900 used and 300 arriving, room is 100, so the oldest 200 go and
        // 700 move to the front. The regions can overlap, hence memmove.
        const size_t discarded = std::min(drop, _used);
        std::memmove(_samples.get(), _samples.get() + discarded, (_used - discarded) * sizeof(int16_t));
        _used -= discarded;
    }
    // Input larger than the whole buffer loses its own beginning: with 1000 allocated, 400 used
    // and 1200 arriving, all 400 are discarded and the last 1000 of the input are copied.
    const size_t fitting = std::min(count, _allocated - _used);
    std::memcpy(_samples.get() + _used, samples + (count - fitting), fitting * sizeof(int16_t));
    _used += fitting;
}

void AudioRecordingBuffer::fixSize(uint32_t milliseconds)
{
    Guard guard(_lock);
    if (!_loaded)
    {
        return;
    }
    _fixedSize = true;
    const size_t previousBytes = _allocated * 2;
    // The buffer is emptied before the lock is let go below, so a write arriving meanwhile finds a
    // fixed size with nothing allocated and returns.
    _samples.reset();
    _allocated = 0;
    _used = 0;
    _overflowed = false;
    // Whole samples per millisecond: 2000 ms of one channel at 16000 Hz is 2000 * 1 * 16 = 32000
    // samples, asked of the quota as 64000 bytes.
    size_t count = static_cast<size_t>(milliseconds) * static_cast<size_t>(std::max(_channels, 0)) *
                   static_cast<size_t>(std::max(_samplingRate, 0) / 1000);
    if (_quotaManager != nullptr)
    {
        Unlocked unlocked(_lock);
        if (previousBytes > 0)
        {
            // Returned before the new request, so that the old bytes are not held against it.
            _quotaManager->releaseQuotaBytes(previousBytes);
        }
        count = count > 0 ? _quotaManager->allocateQuotaBytes(count * 2) / 2 : 0;
    }
    if (count > 0)
    {
        resize(count);
    }
}

void AudioRecordingBuffer::finalize()
{
    Guard guard(_lock);
    if (_loaded)
    {
        _finalized = true;
    }
}

void AudioRecordingBuffer::unload() { takeSamples(); }

std::unique_ptr<int16_t[]> AudioRecordingBuffer::takeSamples()
{
    Guard guard(_lock);
    if (!_loaded)
    {
        return nullptr;
    }
    // Cleared before the lock is let go, so that a second call, the destructor's included, returns
    // null and the quota is given back once.
    _loaded = false;
    std::unique_ptr<int16_t[]> taken = std::move(_samples);
    _countAfterUnload = _used;
    const size_t bytes = _allocated * 2;
    _allocated = 0;
    _used = 0;
    _overflowed = false;
    if (_quotaManager != nullptr && bytes > 0)
    {
        Unlocked unlocked(_lock);
        _quotaManager->releaseQuotaBytes(bytes);
    }
    return taken;
}

size_t AudioRecordingBuffer::getSampleCount()
{
    Guard guard(_lock);
    return _loaded ? _used : _countAfterUnload;
}

size_t AudioRecordingBuffer::getAllocatedCount()
{
    Guard guard(_lock);
    return _allocated;
}

int AudioRecordingBuffer::getSamplingRate()
{
    Guard guard(_lock);
    return _samplingRate;
}

int AudioRecordingBuffer::getChannels()
{
    Guard guard(_lock);
    return _channels;
}

bool AudioRecordingBuffer::isFinalized()
{
    Guard guard(_lock);
    return _finalized;
}

bool AudioRecordingBuffer::isLoaded()
{
    Guard guard(_lock);
    return _loaded;
}

bool AudioRecordingBuffer::hasOverflowed()
{
    Guard guard(_lock);
    return _overflowed;
}
