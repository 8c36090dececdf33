#pragma once

#include <cstdint>
#include <memory>

#include "tavric/audio/codec/Codec.h"

// The frame constants of the three MELPe rates; any other rate gives 0 for all four.
namespace MelpeShared
{
    double msOfRate(int bitRate);
    int pcmFrameSizeOfRate(int bitRate);
    int encodedFrameSizeOfRate(int bitRate);
    int encodedBitsPerEncodedFrameOfRate(int bitRate);
}

// MELPe at 8000 Hz mono through the platform's codec kit: block count frames per packet, each
// frame's bytes as the kit writes them.
class MelpeEncoder : public IEncoder
{
public:
    explicit MelpeEncoder(int bitRate);
    ~MelpeEncoder() override;

    bool start() override;
    bool stop() override;
    // The out count is the samples at 8000 Hz the packet carries, the RTP timestamp step.
    size_t extract(uint8_t* out, size_t capacity, size_t* count) override;
    size_t getMaxPayloadBytes() const override;
    bool framesByBlocks() const override { return true; }
    int getImplementationSamplingRate() const override { return 8000; }
    int getImplementationChannels() const override { return 1; }
    double getSmoothingTxMs() const override;

private:
    std::unique_ptr<uint8_t[]> _state;
    int32_t _bitRate;
};

class MelpeDecoder : public IDecoder
{
public:
    explicit MelpeDecoder(int bitRate);
    ~MelpeDecoder() override;

    bool start() override;
    bool stop() override;
    // Whole frames only; a payload whose samples would not fit the capacity is refused (0, status 1).
    int decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity) override;
    int getImplementationSamplingRate() const override { return 8000; }
    int getImplementationChannels() const override { return 1; }

private:
    std::unique_ptr<uint8_t[]> _state;
    int32_t _bitRate;
};
