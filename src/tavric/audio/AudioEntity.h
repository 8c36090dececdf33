#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tavric/audio/AudioResampler.h"

// The base of audio devices and codecs: the two formats (the entity's own and the engine's
// internal one), buffer sizing and the optional format converter.
class AudioEntity
{
public:
    AudioEntity() = default;
    virtual ~AudioEntity() = default;
    AudioEntity(const AudioEntity&) = delete;
    AudioEntity& operator=(const AudioEntity&) = delete;

    virtual void addUsage() { ++_usageCount; }
    virtual void removeUsage() { --_usageCount; }
    virtual int getUsageCount() const { return _usageCount; }
    virtual bool start() = 0;
    virtual bool stop() = 0;
    virtual void pause() {}
    virtual void resume() {}
    virtual void mute() {}
    virtual void unmute() {}
    virtual void reset() {}
    virtual int getDefaultBufferCount() const { return 3; }
    virtual int getDefaultBufferMs() const { return 50; }
    virtual void setChannels(int channels) { _channels = channels; }
    virtual int getChannels() const { return _channels; }
    virtual void setSamplingRate(int rate) { _samplingRate = rate; }
    virtual int getSamplingRate() const { return _samplingRate; }
    // Below 1 selects the default.
    virtual void setMsPerBuffer(int ms) { _msPerBuffer = ms < 1 ? getDefaultBufferMs() : ms; }
    virtual int getMsPerBuffer() const { return _msPerBuffer; }
    virtual void setBufferCount(int count) { _bufferCount = count < 1 ? getDefaultBufferCount() : count; }
    virtual int getBufferCount() const { return _bufferCount; }

    // Replaces any converter by one between the two formats; its output buffer holds twice one
    // buffer's worth of the output format.
    virtual void createResampler(int inRate, int inChannels, int outRate, int outChannels);
    virtual void cleanupResampler();

    void setInternalFormat(int rate, int channels)
    {
        _internalRate = rate;
        _internalChannels = channels;
    }
    int getInternalRate() const { return _internalRate; }
    int getInternalChannels() const { return _internalChannels; }

protected:
    int _samplingRate = 16000;
    int _channels = 2;
    int _msPerBuffer = 50;
    int _bufferCount = 3;
    int _internalRate = 16000;
    int _internalChannels = 2;
    int _usageCount = 0;
    std::unique_ptr<AudioUtils::Resampler> _resampler;
    std::unique_ptr<int16_t[]> _resampleBuffer;
    size_t _resampleMaxSamples = 0;
};
