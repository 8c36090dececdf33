/*
 * Loads a whole audio file into memory as 16-bit samples and converts them to the format a user
 * asks for. load takes rate and channels from the WAVE header, while loadRaw trusts the caller's.
 * Either one fills the samples, count and format that ensureFormatMatches later replaces together.
 * The count covers all channels, not frames.
 */
#include "tavric/audio/device/CachedAudioResource.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "shared/base/Logger.h"
#include "shared/util/RiffUtils.h"
#include "tavric/audio/dsp/AudioResampler.h"

namespace
{
    constexpr const char* TAG = "CachedAudioResource";

    struct FileCloser
    {
        void operator()(FILE* file) const { std::fclose(file); }
    };
}

bool CachedAudioResource::load(const char* path)
{
    int channels = 0;
    int rate = 0;
    int16_t* samples = nullptr;
    size_t count = 0;
    const bool read = RiffUtils::readPcm16BitWaveFile(path, &channels, &rate, &samples, &count, nullptr, nullptr, false,
                                                      nullptr, nullptr);
    // Takes over the array at once, so it is freed on every return, a failed read included.
    std::unique_ptr<int16_t[]> owned(samples);
    if (!read)
        return false;
    // Conversions divide by both.
    if (channels < 1 || rate < 1)
    {
        TAVRIC_LOGE(TAG, "'%s' declares %d channels at %d Hz", path, channels, rate);
        return false;
    }
    // Reached only once the file has proved usable, so a failed load leaves the earlier samples
    // and format in place.
    _samples.freeStorage();
    _samples.append(owned.get(), count);
    _sampleCount = count;
    _channels = channels;
    _samplingRate = rate;
    return true;
}

bool CachedAudioResource::loadRaw(const char* path, int rate, int channels)
{
    _samplingRate = rate;
    _channels = channels;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "rb"));
    if (file == nullptr)
    {
        TAVRIC_LOGE(TAG, "cannot open file '%s'", path);
        return false;
    }
    if (std::fseek(file.get(), 0, SEEK_END) != 0)
    {
        TAVRIC_LOGE(TAG, "fseek(SEEK_END) failed for file '%s'", path);
        return false;
    }
    const long size = std::ftell(file.get());
    // ftell gives -1 on failure, which this catches along with an empty file.
    if (size < 1)
    {
        TAVRIC_LOGE(TAG, "ftell() failed or returned 0 for file '%s'", path);
        return false;
    }
    if (size == 1)
    {
        TAVRIC_LOGE(TAG, "no samples in file '%s'", path);
        return false;
    }
    if (std::fseek(file.get(), 0, SEEK_SET) != 0)
    {
        TAVRIC_LOGE(TAG, "fseek(SEEK_SET) failed for file '%s'", path);
        return false;
    }
    _sampleCount = static_cast<size_t>(size) / 2;
    _samples.length = 0;
    _samples.reserve(_sampleCount + 2);
    // One sample more than counted is cleared to hold an odd last byte: a 5-byte file counts 2
    // samples, 6 bytes are zeroed and the read fills 5 of them.
    std::memset(_samples.data, 0, (_sampleCount + 1) * sizeof(int16_t));
    if (std::fread(_samples.data, 1, static_cast<size_t>(size), file.get()) != static_cast<size_t>(size))
    {
        TAVRIC_LOGE(TAG, "cannot read from file '%s'", path);
        _samples.freeStorage();
        _sampleCount = 0;
        return false;
    }
    _samples.length = _sampleCount;
    return true;
}

bool CachedAudioResource::ensureFormatMatches(int rate, int channels)
{
    if (rate == _samplingRate && channels == _channels)
        return true;
    TAVRIC_LOGW(TAG, "CachedAudioResource has incurred a performance hit by resampling source audio file");
    if (_samplingRate < 1 || _channels < 1)
        return false;
    // The length is cut to whole milliseconds: 24010 mono samples at 16000 Hz last 1500.625 ms, so
    // ms is 1500 and input below is 24000, leaving out the last 10 samples.
    const auto ms = static_cast<size_t>(static_cast<float>(_sampleCount) / static_cast<float>(_samplingRate) /
                                        static_cast<float>(_channels) * 1000.0f);
    const size_t target = AudioUtils::getBufferSamplesCountFor(rate, channels, ms);
    SmartBuffer<int16_t> converted;
    converted.reserve(target + 1);
    // The minimum keeps the resampler inside the source if float rounding makes ms too large.
    const size_t input =
        std::min(_sampleCount, ms * static_cast<size_t>(_samplingRate) * static_cast<size_t>(_channels) / 1000);
    AudioUtils::Resampler resampler(_samplingRate, _channels, rate, channels);
    const size_t produced = resampler.process(_samples.data, input, converted.data, target);
    // Nothing has been replaced yet, so a failed conversion, or a source under one millisecond,
    // keeps the original samples and format.
    if (produced == 0)
        return false;
    converted.length = produced;
    _samples = std::move(converted);
    _sampleCount = produced;
    _samplingRate = rate;
    _channels = channels;
    return true;
}
