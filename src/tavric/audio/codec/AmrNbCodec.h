#pragma once

#include "tavric/audio/codec/Codec.h"

// AMR-NB at 8000 Hz mono, 20 ms per packet: the byte 0xF0, then one frame in the storage format
// (a header byte with the frame type, then the speech bits).
class AmrNbEncoder : public IEncoder
{
public:
    // The library's mode numbers: 4750, 5150, 5900, 6700, 7400, 7950, 10200 and 12200 bit/s.
    enum Rate : int
    {
        r4750 = 0,
        r5150,
        r5900,
        r6700,
        r7400,
        r7950,
        r10200,
        r12200
    };

    AmrNbEncoder(bool dtx, Rate rate);
    ~AmrNbEncoder() override;

    bool start() override;
    bool stop() override;
    size_t extract(uint8_t* out, size_t capacity, size_t* count) override;
    size_t getMaxPayloadBytes() const override;
    // Always 20 ms.
    void setFramingMs(uint16_t ms) override;
    int getImplementationSamplingRate() const override { return 8000; }
    int getImplementationChannels() const override { return 1; }
    double getSmoothingTxMs() const override { return _framingMs; }

private:
    void* _state = nullptr;
    Rate _rate;
    bool _dtx;
};

class AmrNbDecoder : public IDecoder
{
public:
    AmrNbDecoder() = default;
    ~AmrNbDecoder() override;

    bool start() override;
    bool stop() override;
    // Decodes the first frame only, and only when the payload holds all of it.
    int decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity) override;
    int getImplementationSamplingRate() const override { return 8000; }
    int getImplementationChannels() const override { return 1; }

    // Bytes after the header byte of a frame of this type; -1 for a type that carries no frame.
    static int frameBytesOfType(int frameType);

private:
    void* _state = nullptr;
};
