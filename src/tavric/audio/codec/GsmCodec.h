/*
 * Declares a GSM full-rate encoder and decoder, each owning a libgsm handle from start until stop.
 * Both run at 8000 Hz mono, and extract and decode give 0 without a handle.
 */
#pragma once

#include "tavric/audio/codec/Codec.h"

// The handle type in gsm.h is a pointer to this struct, so declaring it is enough and the library
// header stays out of includers.
struct gsm_state;

// GSM 06.10 full rate: framing/20 frames of 33 bytes, 160 samples each at 8000 Hz mono.
class GsmEncoder : public IEncoder
{
public:
    GsmEncoder();
    ~GsmEncoder() override;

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
    gsm_state* _handle = nullptr;
};

class GsmDecoder : public IDecoder
{
public:
    GsmDecoder() = default;
    ~GsmDecoder() override;

    bool start() override;
    bool stop() override;
    int decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity) override;
    int getImplementationSamplingRate() const override { return 8000; }
    int getImplementationChannels() const override { return 1; }

private:
    gsm_state* _handle = nullptr;
};
