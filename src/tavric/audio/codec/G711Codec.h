/*
 * Declares an encoder and a decoder that each handle both G.711 laws, the law being picked by a
 * G711Base::Type at construction. Each reports 8000 Hz mono as its own format and plugs into the
 * IEncoder or IDecoder interface; neither holds a codec handle.
 */
#pragma once

#include <string>

#include "tavric/audio/codec/Codec.h"

class G711Base
{
public:
    enum Type : int
    {
        tMulaw = 0,
        tAlaw = 1
    };
};

// G.711 at 8000 Hz mono, one byte per sample.
class G711Encoder : public IEncoder
{
public:
    explicit G711Encoder(G711Base::Type type);
    ~G711Encoder() override;

    bool start() override;
    // There is no codec handle to release, so stopping reports success unconditionally.
    bool stop() override { return true; }
    size_t extract(uint8_t* out, size_t capacity, size_t* count) override;
    size_t getMaxPayloadBytes() const override;
    int getImplementationSamplingRate() const override { return 8000; }
    int getImplementationChannels() const override { return 1; }
    double getSmoothingTxMs() const override { return _framingMs; }

private:
    // Const, so changing the law means building a new encoder; it also rules out assignment
    // between encoders.
    const G711Base::Type _type;
    const char* const _tag;
};

class G711Decoder : public IDecoder
{
public:
    explicit G711Decoder(G711Base::Type type);
    ~G711Decoder() override;

    bool start() override;
    bool stop() override { return true; }
    // A payload whose samples in the engine format exceed the capacity is refused (0, status 1).
    int decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity) override;
    int getImplementationSamplingRate() const override { return 8000; }
    int getImplementationChannels() const override { return 1; }

private:
    const G711Base::Type _type;
    const char* const _tag;
};
