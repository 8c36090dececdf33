#pragma once

#include "tavric/audio/codec/Codec.h"

// Raw 16-bit PCM in the engine format, native byte order.
class PcmEncoder : public IEncoder
{
public:
    PcmEncoder();
    ~PcmEncoder() override;

    bool start() override { return true; }
    bool stop() override { return true; }
    size_t extract(uint8_t* out, size_t capacity, size_t* count) override;
    size_t getMaxPayloadBytes() const override;
    int getImplementationSamplingRate() const override { return _internalRate; }
    int getImplementationChannels() const override { return _internalChannels; }
    double getSmoothingTxMs() const override { return _framingMs; }
};

class PcmDecoder : public IDecoder
{
public:
    PcmDecoder();
    ~PcmDecoder() override;

    bool start() override { return true; }
    bool stop() override { return true; }
    // A trailing odd byte is not a sample; a payload larger than the capacity is refused.
    int decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity) override;
    int getImplementationSamplingRate() const override { return _internalRate; }
    int getImplementationChannels() const override { return _internalChannels; }
};
