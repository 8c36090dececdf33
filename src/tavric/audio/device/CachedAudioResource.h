#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/base/ReferenceCountedObject.h"
#include "shared/base/SmartBuffer.h"

// A PCM file held in memory, converted once to the format its user wants.
class CachedAudioResource : public ReferenceCountedObject
{
public:
    CachedAudioResource() = default;

    // A 16-bit PCM WAVE file.
    bool load(const char* path);
    // Raw 16-bit samples in the given format.
    bool loadRaw(const char* path, int rate, int channels);
    // Converts the samples to the format; true when they are (now) in it.
    bool ensureFormatMatches(int rate, int channels);

    int getChannels() const { return _channels; }
    int getSamplingRate() const { return _samplingRate; }
    const int16_t* getSamples() const { return _samples.data; }
    size_t getSampleCount() const { return _sampleCount; }

private:
    int _channels = 0;
    int _samplingRate = 0;
    SmartBuffer<int16_t> _samples;
    size_t _sampleCount = 0;
};
