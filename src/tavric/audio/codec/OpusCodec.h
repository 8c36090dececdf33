/*
 * Declares a mono Opus encoder and decoder that run at the engine's internal rate. Set the framing
 * before start, because the encoder's settings are applied when it is created. decodePlc needs an
 * earlier successful decode, whose length it reuses.
 */
#pragma once

#include <cstdint>

#include "tavric/audio/codec/Codec.h"

// Declared here so that includers don't need the Opus headers; the struct names are the library's
// own.
struct OpusEncoder;
struct OpusDecoder;

// Opus at the engine rate, mono: one packet per framing of 20 to 120 ms.
class OpusCodecEncoder : public IEncoder
{
public:
    explicit OpusCodecEncoder(int bitRate);
    ~OpusCodecEncoder() override;

    bool start() override;
    bool stop() override;
    size_t extract(uint8_t* out, size_t capacity, size_t* count) override;
    size_t getMaxPayloadBytes() const override;
    // 20, 40, 60, 80, 100 or 120; anything else becomes 60 with a warning.
    void setFramingMs(uint16_t ms) override;
    int getImplementationSamplingRate() const override { return _internalRate; }
    int getImplementationChannels() const override { return 1; }
    double getSmoothingTxMs() const override { return _framingMs; }

private:
    void applySettings();

    OpusEncoder* _state = nullptr;
    int32_t _bitRate;
    // An OPUS_FRAMESIZE constant, not milliseconds; it goes with the framing kept in the base
    // class.
    int _frameDuration;
};

class OpusCodecDecoder : public IDecoder
{
public:
    OpusCodecDecoder() { setRtpTsMultiplier(48); }
    ~OpusCodecDecoder() override;

    bool start() override;
    bool stop() override;
    int decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity) override;
    bool supportsPlc() const override { return true; }
    int decodePlc(int16_t* pcm, size_t capacity) override;
    int getImplementationSamplingRate() const override { return _internalRate; }
    int getImplementationChannels() const override { return 1; }

private:
    OpusDecoder* _state = nullptr;
    // Samples in the last packet decoded since start or stop cleared it; 0 means decodePlc has no
    // length to work with.
    int32_t _lastFrameSize = 0;
};
