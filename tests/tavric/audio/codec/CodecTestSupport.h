#pragma once

// What the codec tests share: a codec set to one format on both of its sides, and a level.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace CodecTest
{
    // The codec exchanges PCM in the given format, the same as the engine's, so no conversion runs.
    template <typename Codec>
    std::unique_ptr<Codec> stamped(Codec* codec, int rate, int channels)
    {
        codec->setSamplingRate(rate);
        codec->setChannels(channels);
        codec->setInternalFormat(rate, channels);
        return std::unique_ptr<Codec>(codec);
    }

    inline double rms(const int16_t* pcm, size_t count)
    {
        double sum = 0;
        for (size_t i = 0; i < count; ++i)
            sum += static_cast<double>(pcm[i]) * pcm[i];
        return count == 0 ? 0 : std::sqrt(sum / static_cast<double>(count));
    }
}
