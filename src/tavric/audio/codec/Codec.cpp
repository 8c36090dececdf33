/*
 * Holds what the codecs share: a sample cache cut into packets for encoders, and conversion
 * between the engine format and the codec's own. On the sending side feed appends,
 * implementationInput supplies a packet in the codec's format, and shiftCache removes it once
 * encoded. On the receiving side a codec checks capacity first, decodes into the caller's buffer
 * and lets finishDecode convert it there. start has to run before either direction if the formats
 * differ, since it creates the converter.
 */
#include "tavric/audio/codec/Codec.h"

#include <algorithm>
#include <cstring>

#include "shared/base/Logger.h"

namespace
{
    constexpr size_t kInitialCacheSamples = 4001;
}

IEncoder::IEncoder() { _pcmCache.reserve(kInitialCacheSamples); }

bool IEncoder::start()
{
    // A restart keeps the converter from the first start, and it is not primed again.
    if (_resampler)
        return true;
    if (getImplementationSamplingRate() == _internalRate && getImplementationChannels() == _internalChannels)
        return true;
    createResampler(_internalRate, _internalChannels, getImplementationSamplingRate(), getImplementationChannels());
    // Primed, the converter gives the first packet whole: a transmission's first words are sent.
    _resampler->prime();
    return true;
}

void IEncoder::feed(const int16_t* pcm, size_t count, AudioUtils::Vad::VadResult_t)
{
    if (pcm != nullptr && count != 0)
        _pcmCache.append(pcm, count);
}

void IEncoder::setFramingMs(uint16_t ms)
{
    _framingMs = ms;
    setMsPerBuffer(ms);
}

// Dropping more than is cached just empties the cache. With 1000 samples held, dropping 320 moves
// the remaining 680 to the front.
void IEncoder::shiftCache(size_t count)
{
    const size_t dropped = std::min(count, _pcmCache.length);
    if (dropped == 0)
        return;
    std::memmove(_pcmCache.data, _pcmCache.data + dropped, (_pcmCache.length - dropped) * sizeof(int16_t));
    _pcmCache.length -= dropped;
}

// Works in whole 10 ms steps: 16000 Hz mono at 20 ms gives 160 * 1 * 2 = 320. A framing below 10
// ms gives 0, which the encoders have to treat as no packet.
size_t IEncoder::inputSamplesPerPacket() const
{
    return static_cast<size_t>(getSamplingRate() / 100) * static_cast<size_t>(getChannels()) * (_framingMs / 10u);
}

size_t IEncoder::expectedSamplesPerPacket() const
{
    return (_framingMs / 10u) * static_cast<size_t>(getImplementationChannels()) *
           static_cast<size_t>(getImplementationSamplingRate() / 100);
}

// Returns the cache itself or the converter's output, so the pointer has to be used before
// shiftCache or the next conversion. Null means the conversion did not give exactly one packet;
// the caller then drops the input.
const int16_t* IEncoder::implementationInput(size_t input, size_t expected, size_t* produced)
{
    if (!_resampler)
    {
        *produced = input;
        return _pcmCache.data;
    }
    // A framing raised after start would not fit the converter's output area.
    *produced = expected > 2 * _resampleMaxSamples
                    ? 0
                    : _resampler->process(_pcmCache.data, input, _resampleBuffer.get(), 2 * _resampleMaxSamples);
    return *produced == expected ? _resampleBuffer.get() : nullptr;
}

bool IEncoder::fits(const char* tag, size_t bytes, size_t capacity)
{
    if (bytes <= capacity)
        return true;
    IEncoder::reset();
    // The settings stay the same from packet to packet, so the error is logged once and not for
    // each packet.
    if (!_oversizeReported)
        TAVRIC_LOGE(tag, "{%p} a %zu-byte packet exceeds the %zu-byte area: packets of these settings are dropped",
                    static_cast<void*>(this), bytes, capacity);
    _oversizeReported = true;
    return false;
}

bool IDecoder::start()
{
    if (getImplementationSamplingRate() == _internalRate && getImplementationChannels() == _internalChannels)
        return true;
    createResampler(getImplementationSamplingRate(), getImplementationChannels(), _internalRate, _internalChannels);
    return true;
}

// Rounds up, so the estimate is not short by a partial frame: 161 mono samples from 8000 to 44100
// Hz are 887.5 frames and count as 888. Stereo output doubles that.
size_t IDecoder::engineSamplesFor(size_t count) const
{
    const auto rate = static_cast<size_t>(std::max(getImplementationSamplingRate(), 1));
    const auto channels = static_cast<size_t>(std::max(getImplementationChannels(), 1));
    const size_t frames = (count + channels - 1) / channels;
    const size_t engineFrames = (frames * static_cast<size_t>(std::max(_internalRate, 1)) + rate - 1) / rate;
    return engineFrames * static_cast<size_t>(std::max(_internalChannels, 1));
}

bool IDecoder::refuseBeyondCapacity(size_t count, size_t capacity)
{
    // The buffer holds the decoded samples before the converted ones, so the larger count decides:
    // 960 samples at 48000 Hz shrink to 320 at 16000 but still need room for 960.
    if (std::max(count, engineSamplesFor(count)) <= capacity)
        return false;
    _decodeStatus = dsCodecError;
    return true;
}

// Expects the capacity to have been checked, as the conversion writes back into pcm. Unlike the
// encoding side it accepts any nonzero amount from the converter; only zero counts as a failure.
int IDecoder::finishDecode(int16_t* pcm, size_t count, size_t capacity)
{
    if (count == 0 || !_resampler)
        return static_cast<int>(count);
    const size_t produced = _resampler->process(pcm, count, pcm, capacity);
    if (produced == 0)
    {
        _decodeStatus = dsResampleFailed;
        return 0;
    }
    return static_cast<int>(produced);
}
