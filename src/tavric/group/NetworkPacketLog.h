#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Groups log every datagram they send and receive while set (TAVRIC_LOG_ALL_TRAFFIC).
extern std::atomic<bool> g_logAllTraffic;

namespace NetworkPacketLog
{
    // One debug line for a datagram ("RX" clear bytes, "TX" as sent), a second one for its talker
    // extension; owner and id name the group the line is about.
    void write(const void* owner, const char* id, const char* direction, const uint8_t* bytes, size_t size);
}
