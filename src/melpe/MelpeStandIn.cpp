// A stand-in for a MELPe kit, with the kit's entry points and frame sizes. It is no speech coder:
// each frame carries the levels of eight stretches of the frame and a pitch taken from its zero
// crossings, and the decoder plays a tone with those levels. It is deterministic and follows the
// input level, so transmissions can be carried and measured, but no other MELPe implementation
// understands its frames.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "melpe/MelpeKit.h"
#include "shared/base/Logger.h"

namespace
{
    constexpr const char* TAG = "MelpeStandIn";
    constexpr int kStretches = 8;
    constexpr int kCodeBits = 6;
    // Codes run from 0 to 63. A frame holds eight level codes and one pitch code, 9 * 6 = 54 bits,
    // which fits the 56 bits of the smallest frame.
    constexpr int kMaxCode = (1 << kCodeBits) - 1;
    // Code 63 stands for 3937.5 Hz, just under the 4000 Hz that 8000 samples a second can carry.
    constexpr double kPitchStepHz = 62.5;
    // The two marks differ, so a block initialized for one direction is refused by the other.
    constexpr uint32_t kEncoderMagic = 0x4D454E43;
    constexpr uint32_t kDecoderMagic = 0x4D444543;

    struct _EncoderState_t
    {
        uint32_t magic;
    };

    struct _DecoderState_t
    {
        uint32_t magic;
        // Radians, kept from frame to frame so that the tone runs on without a jump at the frame
        // border.
        double phase;
        // The peak reached at the end of the last stretch, from which the next glide starts.
        double amplitude;
    };

    struct _Frame_t
    {
        int samples;
        int bytes;
    };

    // At 8000 samples a second 180 samples last 22.5 ms, and 2400 bit/s over that time makes 54
    // bits, rounded up to 7 bytes. Likewise 1200 bit/s over 67.5 ms makes 81 bits, so 11 bytes. An
    // unknown rate gives zero samples, which the callers answer with -1.
    _Frame_t frameOf(int16_t bitRate)
    {
        switch (bitRate)
        {
        case 2400: return {180, 7};
        case 1200: return {540, 11};
        case 600: return {720, 7};
        default: return {0, 0};
        }
    }

    void warnOnce()
    {
        static std::atomic<bool> warned{false};
        // exchange() returns the old value, so one caller logs even when encoders and decoders
        // start on several threads at once.
        if (!warned.exchange(true))
            TAVRIC_LOGW(TAG, "the MELPe stand-in kit is in use: its frames cannot interoperate with any other "
                             "MELPe implementation");
    }

    // Four codes per doubling, with 1 added so that silence is code 0. An RMS of 1000 gives 4 *
    // log2(1001) = 39.9, so code 40, which levelOf turns back into 1023. Full scale lands at 60,
    // inside the range.
    int levelCode(double rms) { return std::min(kMaxCode, static_cast<int>(std::lround(4.0 * std::log2(1.0 + rms)))); }
    double levelOf(int code) { return std::exp2(code / 4.0) - 1.0; }

    class BitWriter
    {
    public:
        explicit BitWriter(uint8_t* out) : _out(out) {}
        // Writes the highest bit first and only ever sets bits, so the buffer must be zeroed
        // beforehand.
        void put(int value, int bits)
        {
            for (int bit = bits - 1; bit >= 0; --bit, ++_at)
            {
                if ((value >> bit) & 1)
                    _out[_at / 8] = static_cast<uint8_t>(_out[_at / 8] | (0x80 >> (_at % 8)));
            }
        }

    private:
        uint8_t* _out;
        int _at = 0;
    };

    class BitReader
    {
    public:
        explicit BitReader(const uint8_t* in) : _in(in) {}
        int take(int bits)
        {
            int value = 0;
            for (int i = 0; i < bits; ++i, ++_at)
                value = (value << 1) | ((_in[_at / 8] >> (7 - _at % 8)) & 1);
            return value;
        }

    private:
        const uint8_t* _in;
        int _at = 0;
    };
}

extern "C"
{
    int E_IF_melpe_queryBlockSize(int* size)
    {
        *size = static_cast<int>(sizeof(_EncoderState_t));
        return 0;
    }

    int E_IF_melpe_init(void* state)
    {
        warnOnce();
        static_cast<_EncoderState_t*>(state)->magic = kEncoderMagic;
        return 0;
    }

    int E_IF_melpe_encode(void* state, const int16_t pcm[], int, int16_t bitRate, uint8_t out[])
    {
        const _Frame_t frame = frameOf(bitRate);
        // The null test must precede the read of the mark.
        if (state == nullptr || static_cast<_EncoderState_t*>(state)->magic != kEncoderMagic || frame.samples == 0)
            return -1;
        std::memset(out, 0, static_cast<size_t>(frame.bytes));
        BitWriter writer(out);
        for (int stretch = 0; stretch < kStretches; ++stretch)
        {
            // Multiplying before dividing leaves no gap or overlap when the frame is not divisible
            // by eight: 180 samples split at 0, 22, 45, 67 and so on up to 180.
            const int begin = stretch * frame.samples / kStretches;
            const int end = (stretch + 1) * frame.samples / kStretches;
            double sum = 0;
            for (int i = begin; i < end; ++i)
                sum += static_cast<double>(pcm[i]) * pcm[i];
            writer.put(levelCode(std::sqrt(sum / (end - begin))), kCodeBits);
        }
        int crossings = 0;
        for (int i = 1; i < frame.samples; ++i)
            crossings += (pcm[i - 1] < 0) != (pcm[i] < 0) ? 1 : 0;
        // A tone crosses zero twice per cycle. 20 crossings in 180 samples give 444 Hz, stored as
        // code 7 and played as 437.5 Hz.
        const double hz = crossings * 8000.0 / (2.0 * frame.samples);
        writer.put(std::min(kMaxCode, static_cast<int>(std::lround(hz / kPitchStepHz))), kCodeBits);
        return 0;
    }

    int D_IF_melpe_queryBlockSize(int* size)
    {
        *size = static_cast<int>(sizeof(_DecoderState_t));
        return 0;
    }

    int D_IF_melpe_init(void* state)
    {
        warnOnce();
        *static_cast<_DecoderState_t*>(state) = {kDecoderMagic, 0.0, 0.0};
        return 0;
    }

    int D_IF_melpe_decode(void* state, int16_t out[], int, int samples, int16_t bitRate, const uint8_t in[])
    {
        auto* decoder = static_cast<_DecoderState_t*>(state);
        const _Frame_t frame = frameOf(bitRate);
        if (decoder == nullptr || decoder->magic != kDecoderMagic || frame.samples == 0 || samples != frame.samples)
            return -1;
        BitReader reader(in);
        double levels[kStretches];
        for (double& level : levels)
            level = levelOf(reader.take(kCodeBits));
        // Code 0 is raised to 1, since with no advance the phase would stand still and the output
        // would not oscillate.
        const double hz = std::max(1, reader.take(kCodeBits)) * kPitchStepHz;
        const double advance = 2.0 * M_PI * hz / 8000.0;
        for (int stretch = 0; stretch < kStretches; ++stretch)
        {
            const int begin = stretch * frame.samples / kStretches;
            const int end = (stretch + 1) * frame.samples / kStretches;
            // Glides from the last amplitude to this stretch's, so level steps do not click.
            const double target = levels[stretch] * std::sqrt(2.0);
            for (int i = begin; i < end; ++i)
            {
                // The target is a sine's peak, √2 times the stored RMS level. The +1 makes the
                // last sample of the stretch reach it exactly.
                const double amplitude =
                    decoder->amplitude + (target - decoder->amplitude) * (i - begin + 1) / (end - begin);
                // Loud codes exceed 16 bits, as code 60 gives a peak near 46339, and converting
                // such a double to int16_t without the clamp would be undefined.
                out[i] = static_cast<int16_t>(std::clamp(amplitude * std::sin(decoder->phase), -32768.0, 32767.0));
                decoder->phase = std::fmod(decoder->phase + advance, 2.0 * M_PI);
            }
            // Set only after the loop, because each sample above is interpolated from the old
            // value.
            decoder->amplitude = target;
        }
        return 0;
    }
}
