/*
 * Declares a G.729 encoder and decoder, each owning one bcg729 channel between start and stop.
 * Start the object before calling extract or decode; stopping does nothing when no channel is
 * open.
 */
#pragma once

#include "tavric/audio/codec/Codec.h"

// Forward declarations with the library's own struct names keep its headers out of this one; the
// names have to match for the pointers to be passed on.
struct bcg729EncoderChannelContextStruct_struct;
struct bcg729DecoderChannelContextStruct_struct;

// G.729 Annex A: framing/10 frames of 10 bytes, 80 samples each at 8000 Hz mono.
class G729Encoder : public IEncoder
{
public:
    G729Encoder();
    ~G729Encoder() override;

    bool start() override;
    bool stop() override;
    size_t extract(uint8_t* out, size_t capacity, size_t* count) override;
    size_t getMaxPayloadBytes() const override;
    // Multiples of 20 (0 included); anything else becomes 20 with a warning.
    void setFramingMs(uint16_t ms) override;
    int getImplementationSamplingRate() const override { return 8000; }
    int getImplementationChannels() const override { return 1; }
    double getSmoothingTxMs() const override { return _framingMs; }

private:
    // Null while stopped; extract returns 0 in that state.
    bcg729EncoderChannelContextStruct_struct* _context = nullptr;
};

class G729Decoder : public IDecoder
{
public:
    G729Decoder() = default;
    ~G729Decoder() override;

    bool start() override;
    bool stop() override;
    int decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity) override;
    int getImplementationSamplingRate() const override { return 8000; }
    int getImplementationChannels() const override { return 1; }

private:
    bcg729DecoderChannelContextStruct_struct* _context = nullptr;
};
