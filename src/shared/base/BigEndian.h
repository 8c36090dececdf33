#pragma once

#include <cstdint>

// Network byte order fields of datagrams and files, read and written one byte at a time so that
// neither alignment nor the host's order matters.
namespace BigEndian
{
    inline uint16_t read16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

    inline uint32_t read32(const uint8_t* at)
    {
        return (uint32_t(at[0]) << 24) | (uint32_t(at[1]) << 16) | (uint32_t(at[2]) << 8) | uint32_t(at[3]);
    }

    inline void write16(uint8_t* at, uint16_t value)
    {
        at[0] = static_cast<uint8_t>(value >> 8);
        at[1] = static_cast<uint8_t>(value);
    }

    inline void write32(uint8_t* at, uint32_t value)
    {
        at[0] = static_cast<uint8_t>(value >> 24);
        at[1] = static_cast<uint8_t>(value >> 16);
        at[2] = static_cast<uint8_t>(value >> 8);
        at[3] = static_cast<uint8_t>(value);
    }
}
