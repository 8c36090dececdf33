#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "shared/base/ReferenceCountedObject.h"

class IQuotaManager;

// The 16-bit samples of one recording. It grows in steps within its byte limit and the quota,
// or is sized once; when it cannot grow it keeps the newest audio. Written on capture and media
// threads while others read it, so every member is under the recursive lock, which is let go
// while the quota manager is asked (that manager has a lock of its own).
class AudioRecordingBuffer : public ReferenceCountedObject
{
public:
    AudioRecordingBuffer() = default;
    ~AudioRecordingBuffer() override;

    // Set by the creator before the first write.
    void setFormat(int samplingRate, int channels);
    void setEventLimitBytes(size_t limit);
    void setQuotaManager(IQuotaManager* manager);

    void write(const int16_t* samples, size_t count);
    void fixSize(uint32_t milliseconds);
    void finalize();
    // Frees the samples and returns their quota; the count stays readable.
    void unload();
    // As unload(), the samples handed to the caller (null once unloaded); the count stays readable.
    std::unique_ptr<int16_t[]> takeSamples();

    std::recursive_mutex& lock() { return _lock; }
    // Under the lock: the samples held, oldest first (null once unloaded).
    const int16_t* samples() const { return _samples.get(); }
    size_t getSampleCount();
    size_t getAllocatedCount();
    int getSamplingRate();
    int getChannels();
    bool isFinalized();
    bool isLoaded();
    bool hasOverflowed();

private:
    // One step more, within the event limit and the quota.
    void grow();
    void resize(size_t newAllocated);

    std::recursive_mutex _lock;
    std::unique_ptr<int16_t[]> _samples;
    size_t _allocated = 0;
    size_t _used = 0;
    size_t _eventLimitBytes = 0;
    int _samplingRate = 0;
    int _channels = 0;
    bool _fixedSize = false;
    IQuotaManager* _quotaManager = nullptr;
    bool _sizeWarningGiven = false;
    bool _finalized = false;
    bool _loaded = true;
    size_t _countAfterUnload = 0;
    bool _overflowed = false;
};
