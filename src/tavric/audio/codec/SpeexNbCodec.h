#pragma once

#include <speex/speex_bits.h>

#include "tavric/audio/codec/Codec.h"

// Speex narrowband: framing/20 frames of 160 samples at 8000 Hz mono in one bit stream.
class SpeexNbEncoder : public IEncoder
{
public:
    SpeexNbEncoder(bool dtx, bool vbr, int bitRate);
    ~SpeexNbEncoder() override;

    bool start() override;
    bool stop() override;
    size_t extract(uint8_t* out, size_t capacity, size_t* count) override;
    size_t getMaxPayloadBytes() const override;
    // Multiples of 20 (0 included); anything else becomes 20.
    void setFramingMs(uint16_t ms) override;
    int getImplementationSamplingRate() const override { return 8000; }
    int getImplementationChannels() const override { return 1; }
    double getSmoothingTxMs() const override { return _framingMs; }

private:
    void* _state = nullptr;
    SpeexBits _bits{};
    int32_t _bitRate;
    // The bit rate of the mode the library chose, read back at start.
    int32_t _modeBitRate = 0;
    uint8_t _vbr;
    uint8_t _dtx;
};

class SpeexNbDecoder : public IDecoder
{
public:
    SpeexNbDecoder() = default;
    ~SpeexNbDecoder() override;

    bool start() override;
    bool stop() override;
    int decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity) override;
    int getImplementationSamplingRate() const override { return 8000; }
    int getImplementationChannels() const override { return 1; }

private:
    void* _state = nullptr;
    SpeexBits _bits{};
};
