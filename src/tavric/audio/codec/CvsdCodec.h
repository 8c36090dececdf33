#pragma once

#include "tavric/audio/codec/Codec.h"

// The slope-adaptive delta modulator shared by both sides: one bit per sample, with the step
// growing on runs of equal bits and shrinking on every change, so an encoder and a decoder fed
// the same bits hold the same integrator.
class CvsdCoder
{
public:
    // Applies one bit to the integrator and adapts the step for the next one.
    void apply(int bit);
    // The bit that moves the integrator toward the sample.
    int encode(float sample);
    float integrator() const { return _integrator; }
    float step() const { return _step; }

private:
    float _integrator = 0.0f;
    float _step = 2000.0f;
    int _runCount = 0;
    int _previousBit = 0;
    float _previousInput = 0.0f;
};

// CVSD at 8000 Hz mono, 8000 bit/s, most significant bit first.
class CVSDEncoder : public IEncoder
{
public:
    CVSDEncoder();
    ~CVSDEncoder() override;

    bool start() override;
    bool stop() override { return true; }
    size_t extract(uint8_t* out, size_t capacity, size_t* count) override;
    size_t getMaxPayloadBytes() const override;
    int getImplementationSamplingRate() const override { return 8000; }
    int getImplementationChannels() const override { return 1; }
    double getSmoothingTxMs() const override { return _framingMs; }

private:
    CvsdCoder _coder;
};

class CVSDDecoder : public IDecoder
{
public:
    ~CVSDDecoder() override;

    bool start() override;
    bool stop() override { return true; }
    // Eight samples per byte; a payload whose samples would not fit the capacity is refused
    // (0, status 1).
    int decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity) override;
    int getImplementationSamplingRate() const override { return 8000; }
    int getImplementationChannels() const override { return 1; }

private:
    CvsdCoder _coder;
};
