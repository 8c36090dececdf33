#pragma once

#include <cstdint>

#include "shared/util/WirelineBits.h"
#include "tavric/audio/codec/Codec.h"

struct CODEC2;

// Bit rate to library mode and frame length; a rate outside the table runs mode 1 (2400 bit/s)
// with its 20 ms frame.
namespace Codec2Shared
{
    int modeOfRate(int bitRate);
    int msOfRate(int bitRate);
}

// Codec 2 at 8000 Hz mono: block count frames per packet, their bits back to back. Any other
// engine format is converted on both paths, as for the other 8000 Hz mono codecs.
class Codec2Encoder : public IEncoder
{
public:
    explicit Codec2Encoder(int bitRate);
    ~Codec2Encoder() override;

    bool start() override;
    bool stop() override;
    size_t extract(uint8_t* out, size_t capacity, size_t* count) override;
    size_t getMaxPayloadBytes() const override;
    bool framesByBlocks() const override { return true; }
    int getImplementationSamplingRate() const override { return 8000; }
    int getImplementationChannels() const override { return 1; }
    double getSmoothingTxMs() const override { return _framingMs; }

private:
    CODEC2* _state = nullptr;
    int32_t _bitRate;
    int _samplesPerFrame = 0;
    int _bitsPerFrame = 0;
    uint8_t _frame[8]{};
    WirelineBitPacker _packer;
};

class Codec2Decoder : public IDecoder
{
public:
    explicit Codec2Decoder(int bitRate);
    ~Codec2Decoder() override;

    bool start() override;
    bool stop() override;
    int decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity) override;
    int getImplementationSamplingRate() const override { return 8000; }
    int getImplementationChannels() const override { return 1; }

private:
    CODEC2* _state = nullptr;
    int32_t _bitRate;
    int _samplesPerFrame = 0;
    int _bitsPerFrame = 0;
    uint8_t _frame[8]{};
    WirelineBitUnpacker _unpacker;
};
