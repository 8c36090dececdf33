/*
 * Turns a capture file held in memory into the UDP payloads of its records. readCapture sets valid
 * only when the last record ends exactly at the end of the file; at the first mismatch it returns
 * what it has so far with valid still false.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "shared/base/BigEndian.h"

// A small reader of the subset a capture viewer needs: the global header and then whole records,
// each a UDP datagram in IPv4 in Ethernet whose lengths agree.
namespace CaptureReader
{
    // The top byte is widened before the shift, since a value of 128 or more shifted by 24 would
    // not fit an int.
    inline uint32_t le32(const uint8_t* at)
    {
        return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<uint32_t>(at[3]) << 24);
    }

    struct Capture
    {
        bool valid = false;
        std::vector<std::vector<uint8_t>> payloads;
    };

    inline Capture readCapture(const std::vector<uint8_t>& file)
    {
        Capture capture;
        if (file.size() < 24 || le32(file.data()) != 0xA1B2C3D4 || le32(file.data() + 20) != 1)
        {
            return capture;
        }
        size_t at = 24;
        while (at < file.size())
        {
            if (file.size() - at < 16)
            {
                return capture;
            }
            const uint8_t* record = file.data() + at;
            const uint32_t captured = le32(record + 8);
            // Offsets count the 16-byte record header: Ethernet adds 14, IPv4 20 and UDP 8, so the
            // payload starts at 58 and a record captures at least 42 bytes. Subtracting from the
            // file size avoids a sum that could wrap.
            if (captured != le32(record + 12) || captured < 42 || file.size() - at - 16 < captured ||
                BigEndian::read16(record + 28) != 0x0800 || record[39] != 17 ||
                BigEndian::read16(record + 32) != captured - 14 || BigEndian::read16(record + 54) != captured - 34)
            {
                return capture;
            }
            capture.payloads.emplace_back(record + 58, record + 16 + captured);
            at += 16 + captured;
        }
        capture.valid = true;
        return capture;
    }
}
