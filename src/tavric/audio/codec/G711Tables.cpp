/*
 * Converts 16-bit PCM to and from A-law and mu-law bytes by table lookup. The four per-sample
 * routines do the bit arithmetic, the tableinit functions run them over every possible input, and
 * the buffer converters then index the results. g711TablesInit has to finish before the first
 * buffer conversion, since the converters don't check and would read zeros from unfilled tables.
 */
#include "tavric/audio/codec/G711Tables.h"

#include <mutex>

namespace
{

    // Indexed by the sample's bits taken as unsigned: -1 is entry 65535. The fill loops run to
    // 65536, where the cast wraps to 0, so the last entry repeats entry 0.
    uint8_t g_linearToAlaw[65537];
    uint8_t g_linearToUlaw[65537];
    int16_t g_alawToLinear[256];
    int16_t g_ulawToLinear[256];
    std::once_flag g_tablesOnce;

    const int16_t kAlawSegmentEnds[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    const int16_t kUlawSegmentEnds[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};

    int segmentOf(int value, const int16_t* ends)
    {
        for (int i = 0; i < 8; ++i)
        {
            if (value <= ends[i])
                return i;
        }
        return 8;
    }

    constexpr int kUlawBias = 0x84;
    constexpr int kUlawClip = 8159;

}

// Works on the top 13 bits. For 1000: value 125 falls in segment 2, the code is 0x2F, and the XOR
// with 0xD5 gives 0xFA, which alaw2linear turns back into 1008.
uint8_t linear2alaw(int16_t sample)
{
    int value = sample >> 3;
    int mask;
    if (value >= 0)
    {
        mask = 0xD5;
    }
    else
    {
        mask = 0x55;
        value = -value - 1;
    }
    const int segment = segmentOf(value, kAlawSegmentEnds);
    if (segment >= 8)
        return static_cast<uint8_t>(0x7F ^ mask);
    int code = segment << 4;
    code |= segment < 2 ? (value >> 1) & 0xF : (value >> segment) & 0xF;
    return static_cast<uint8_t>(code ^ mask);
}

int16_t alaw2linear(uint8_t code)
{
    const int value = code ^ 0x55;
    int t = (value & 0xF) << 4;
    const int segment = (value & 0x70) >> 4;
    switch (segment)
    {
    // Adding 8 puts the result in the middle of its 16-wide step, so code 0xD5, made from sample
    // 0, decodes to 8.
    case 0: t += 8; break;
    case 1: t += 0x108; break;
    default: t += 0x108; t <<= segment - 1;
    }
    return static_cast<int16_t>((value & 0x80) != 0 ? t : -t);
}

uint8_t linear2ulaw(int16_t sample)
{
    int value = sample >> 2;
    int mask;
    if (value < 0)
    {
        value = -value;
        mask = 0x7F;
    }
    else
    {
        mask = 0xFF;
    }
    if (value > kUlawClip)
        value = kUlawClip;
    // The bias, 33 at this 14-bit scale, lines the segments up with powers of two. For 1000: 250 +
    // 33 = 283, segment 3, code 0x31, returned as 0xCE; ulaw2linear gives 988.
    value += kUlawBias >> 2;
    const int segment = segmentOf(value, kUlawSegmentEnds);
    // A clipped value reaches this: 8159 + 33 = 8192 lies past the last end of 8191, so 32767
    // encodes as 0x80 and decodes to 32124.
    if (segment >= 8)
        return static_cast<uint8_t>(0x7F ^ mask);
    const int code = (segment << 4) | ((value >> (segment + 1)) & 0xF);
    return static_cast<uint8_t>(code ^ mask);
}

int16_t ulaw2linear(uint8_t code)
{
    const int value = ~code & 0xFF;
    int t = ((value & 0xF) << 3) + kUlawBias;
    t <<= (value & 0x70) >> 4;
    return static_cast<int16_t>((value & 0x80) != 0 ? kUlawBias - t : t - kUlawBias);
}

void pcm16_alaw_tableinit()
{
    for (int i = 0; i <= 65536; ++i)
        g_linearToAlaw[i] = linear2alaw(static_cast<int16_t>(static_cast<uint16_t>(i)));
}

void pcm16_ulaw_tableinit()
{
    for (int i = 0; i <= 65536; ++i)
        g_linearToUlaw[i] = linear2ulaw(static_cast<int16_t>(static_cast<uint16_t>(i)));
}

void alaw_pcm16_tableinit()
{
    for (int i = 0; i < 256; ++i)
        g_alawToLinear[i] = alaw2linear(static_cast<uint8_t>(i));
}

void ulaw_pcm16_tableinit()
{
    for (int i = 0; i < 256; ++i)
        g_ulawToLinear[i] = ulaw2linear(static_cast<uint8_t>(i));
}

void g711TablesInit()
{
    std::call_once(g_tablesOnce, [] {
        pcm16_alaw_tableinit();
        pcm16_ulaw_tableinit();
        alaw_pcm16_tableinit();
        ulaw_pcm16_tableinit();
    });
}

void pcm16_to_alaw(int count, const int16_t* in, uint8_t* out)
{
    for (int i = 0; i < count; ++i)
        out[i] = g_linearToAlaw[static_cast<uint16_t>(in[i])];
}

void pcm16_to_ulaw(int count, const int16_t* in, uint8_t* out)
{
    for (int i = 0; i < count; ++i)
        out[i] = g_linearToUlaw[static_cast<uint16_t>(in[i])];
}

void alaw_to_pcm16(int count, const uint8_t* in, int16_t* out)
{
    for (int i = 0; i < count; ++i)
        out[i] = g_alawToLinear[in[i]];
}

void ulaw_to_pcm16(int count, const uint8_t* in, int16_t* out)
{
    for (int i = 0; i < count; ++i)
        out[i] = g_ulawToLinear[in[i]];
}
