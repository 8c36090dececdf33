/*
 * Builds a 16-bit PCM WAVE file in memory from interleaved samples, header first and then data,
 * and hands the bytes to TestFiles::writeFile. Numbers are appended byte by byte, low byte first,
 * so the result does not depend on the host's byte order.
 */
#pragma once
// Small WAVE and raw files for device and resource tests.

#include <cstdint>
#include <string>
#include <vector>

#include "shared/TestFiles.h"

namespace WaveTestFiles
{
    inline void put16(std::vector<uint8_t>& out, uint32_t v)
    {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    }
    inline void put32(std::vector<uint8_t>& out, uint32_t v)
    {
        put16(out, v & 0xFFFF);
        put16(out, v >> 16);
    }

    inline std::vector<uint8_t> wave(const std::vector<int16_t>& samples, int rate, int channels)
    {
        std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
        // The size of what follows this field: 4 bytes of "WAVE", 24 of format chunk, 8 of data
        // header, two per sample. 160 samples give 356.
        put32(out, static_cast<uint32_t>(36 + 2 * samples.size()));
        for (char c : std::string("WAVEfmt "))
            out.push_back(static_cast<uint8_t>(c));
        put32(out, 16);
        put16(out, 1);
        put16(out, static_cast<uint32_t>(channels));
        put32(out, static_cast<uint32_t>(rate));
        put32(out, static_cast<uint32_t>(rate * channels * 2));
        put16(out, static_cast<uint32_t>(channels * 2));
        put16(out, 16);
        for (char c : std::string("data"))
            out.push_back(static_cast<uint8_t>(c));
        put32(out, static_cast<uint32_t>(2 * samples.size()));
        // The unsigned cast keeps the bit pattern: -2 becomes 0xFFFE, stored as FE FF.
        for (int16_t s : samples)
            put16(out, static_cast<uint16_t>(s));
        return out;
    }

    inline void writeWave(const std::string& path, const std::vector<int16_t>& samples, int rate, int channels)
    {
        TestFiles::writeFile(path, wave(samples, rate, channels));
    }
}
