/*
 * Converts PCM to G.711 mu-law or A-law bytes and back, with the law fixed at construction.
 * extract takes one packet from the inherited cache, brings it to 8000 Hz mono and writes one byte
 * per sample. decode expands the bytes into the caller's buffer, where finishDecode then converts
 * them to the engine format.
 */
#include "tavric/audio/codec/G711Codec.h"

#include <algorithm>

#include "shared/base/Logger.h"
#include "tavric/audio/codec/G711Tables.h"

// A type other than tMulaw is handled as A-law, here and in extract. The tag points to a string
// literal, so the destructor can still log with it.
G711Encoder::G711Encoder(G711Base::Type type)
    : _type(type), _tag(type == G711Base::tMulaw ? "G711ulawEncoder" : "G711alawEncoder")
{
    g711TablesInit();
    setFramingMs(20);
    setRtpTsMultiplier(8);
}

G711Encoder::~G711Encoder() { TAVRIC_LOGD(_tag, "{%p} destroyed encoder", static_cast<void*>(this)); }

bool G711Encoder::start()
{
    TAVRIC_LOGD(_tag, "{%p} created encoder", static_cast<void*>(this));
    return IEncoder::start();
}

size_t G711Encoder::getMaxPayloadBytes() const { return 8u * _framingMs; }

size_t G711Encoder::extract(uint8_t* out, size_t capacity, size_t* count)
{
    const size_t input = inputSamplesPerPacket();
    const size_t expected = 8u * _framingMs;
    if (count != nullptr)
        *count = 0;
    // The size check stands last because it drops the cached PCM on failure, and that should wait
    // for a full packet.
    if (input == 0 || _pcmCache.length < input || !fits(_tag, expected, capacity))
        return 0;

    size_t samples = 0;
    const int16_t* source = implementationInput(input, expected, &samples);
    if (source == nullptr)
    {
        TAVRIC_LOGD(_tag, "abandoned %zu samples due to resampling", samples);
        // Unlike the CVSD encoder, this one drops input it could not convert, so the next call
        // goes on with later audio.
        shiftCache(input);
        return 0;
    }
    if (_type == G711Base::tMulaw)
        pcm16_to_ulaw(static_cast<int>(samples), source, out);
    else
        pcm16_to_alaw(static_cast<int>(samples), source, out);
    // source may be the cache itself, so the samples are released only after they have been
    // converted.
    shiftCache(input);
    if (count != nullptr)
        *count = samples;
    // At one byte per sample the same number serves as payload size and timestamp advance: 20 ms
    // gives 160 of each.
    return samples;
}

G711Decoder::G711Decoder(G711Base::Type type)
    : _type(type), _tag(type == G711Base::tMulaw ? "G711ulawDecoder" : "G711alawDecoder")
{
    g711TablesInit();
}

G711Decoder::~G711Decoder() { TAVRIC_LOGD(_tag, "{%p} destroyed decoder", static_cast<void*>(this)); }

bool G711Decoder::start()
{
    TAVRIC_LOGD(_tag, "{%p} created decoder", static_cast<void*>(this));
    return IDecoder::start();
}

int G711Decoder::decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity)
{
    _decodeStatus = dsOk;
    if (payload == nullptr || pcm == nullptr || length == 0)
        return 0;
    // The output holds the expansion first, then the conversion to the engine format.
    if (refuseBeyondCapacity(length, capacity))
        return 0;
    if (_type == G711Base::tMulaw)
        ulaw_to_pcm16(static_cast<int>(length), payload, pcm);
    else
        alaw_to_pcm16(static_cast<int>(length), payload, pcm);
    // A 160-byte payload fills 160 samples first and 1920 once converted for a 48000 Hz stereo
    // engine.
    return finishDecode(pcm, length, capacity);
}
