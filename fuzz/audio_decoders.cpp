// RTP audio payloads as a group's receive path hands them to a decoder. The first byte chooses the
// codec, the second the engine format, the next two the caller's area (1 to 40000 samples, the
// area the receive path decodes into); then come payloads, each after its 16-bit length, and a
// length of 0 asks for loss concealment. Each call gets an area of exactly that size, so a write
// past it stops the run; the count returned must fit the area, and a failed conversion returns nothing.

#include <functional>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "tavric/audio/codec/AmrNbCodec.h"
#include "tavric/audio/codec/Codec2Codec.h"
#include "tavric/audio/codec/CvsdCodec.h"
#include "tavric/audio/codec/G711Codec.h"
#include "tavric/audio/codec/G729Codec.h"
#include "tavric/audio/codec/GsmCodec.h"
#include "tavric/audio/codec/MelpeCodec.h"
#include "tavric/audio/codec/OpusCodec.h"
#include "tavric/audio/codec/PcmCodec.h"
#include "tavric/audio/codec/SpeexNbCodec.h"

namespace
{
    constexpr size_t kLargestArea = 40000;

    using MakeDecoder = std::function<std::unique_ptr<IDecoder>()>;

    template <typename Decoder, typename... Args>
    MakeDecoder maker(Args... args)
    {
        return [=] { return std::make_unique<Decoder>(args...); };
    }

    const MakeDecoder kDecoders[] = {
        maker<PcmDecoder>(),
        maker<G711Decoder>(G711Base::tMulaw),
        maker<G711Decoder>(G711Base::tAlaw),
        maker<SpeexNbDecoder>(),
        maker<AmrNbDecoder>(),
        maker<GsmDecoder>(),
        maker<G729Decoder>(),
        maker<OpusCodecDecoder>(),
        maker<Codec2Decoder>(450),
        maker<Codec2Decoder>(700),
        maker<Codec2Decoder>(1200),
        maker<Codec2Decoder>(1300),
        maker<Codec2Decoder>(1400),
        maker<Codec2Decoder>(1600),
        maker<Codec2Decoder>(2400),
        maker<Codec2Decoder>(3200),
        // A rate outside the table falls back to a mode of its own.
        maker<Codec2Decoder>(999),
        maker<CVSDDecoder>(),
        maker<MelpeDecoder>(2400),
        maker<MelpeDecoder>(1200),
        maker<MelpeDecoder>(600),
        // A rate outside the table decodes nothing.
        maker<MelpeDecoder>(3000),
    };

    struct _EngineFormat_t
    {
        int rate;
        int channels;
    };
    // The engine runs at 8000 or 16000 Hz, mono or stereo.
    constexpr _EngineFormat_t kFormats[] = {{16000, 2}, {8000, 1}, {16000, 1}, {8000, 2}};

    void checkResult(const IDecoder& decoder, int samples, size_t capacity)
    {
        FUZZ_CHECK(samples >= 0 && static_cast<size_t>(samples) <= capacity);
        // A codec error may still hand on the frames before it (GSM does); a failed conversion
        // hands on nothing.
        if (decoder.getDecodeStatus() == IDecoder::dsResampleFailed)
            FUZZ_CHECK(samples == 0);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    Fuzz::InputReader input(data, size);
    const MakeDecoder& make = kDecoders[input.byte() % std::size(kDecoders)];
    const _EngineFormat_t format = kFormats[input.byte() % std::size(kFormats)];
    const size_t capacity = 1 + input.u16() % kLargestArea;

    std::unique_ptr<IDecoder> decoder = make();
    decoder->setSamplingRate(format.rate);
    decoder->setChannels(format.channels);
    decoder->setInternalFormat(format.rate, format.channels);
    FUZZ_CHECK(decoder->start());
    while (input.restSize() > 0)
    {
        const size_t length = input.take(input.u16());
        auto area = std::make_unique<int16_t[]>(capacity);
        if (length == 0)
        {
            if (decoder->supportsPlc())
                checkResult(*decoder, decoder->decodePlc(area.get(), capacity), capacity);
            continue;
        }
        // Its own allocation, so a read past the payload stops the run too.
        const std::vector<uint8_t> payload(input.rest(), input.rest() + length);
        for (size_t i = 0; i < length; ++i)
            input.byte();
        checkResult(*decoder, decoder->decode(payload.data(), length, area.get(), capacity), capacity);
    }
    decoder->stop();
    return 0;
}
