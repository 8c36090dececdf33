#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The announcements devices send to discovery: SSDP-style NOTIFY datagrams of Zelmar devices and
// the mDNS datagrams of Cistech GV1 radios. Neither reads a byte past the datagram.
namespace DeviceAnnouncements
{
    inline constexpr long kDefaultValiditySecs = 900;
    // The longest a device's notice keeps it known: a day. A longer max-age is cut to it, so a
    // device holds its place in the table no longer and its expiry stays far from overflowing.
    inline constexpr long kMaxValiditySecs = 86400;

    struct SsdpNotify
    {
        std::string id;       // X-ZELMAR-ID
        uint64_t version = 0; // X-ZELMAR-CV: its leading decimal digits, 0 for none or a negative value
        std::string location; // LOCATION
        long validitySecs = kDefaultValiditySecs;
        // The digits of an X-ZELMAR-CV beyond 64 bits, which refuse a notice that names a device
        // and a location.
        std::string tooLarge;
    };

    // True for a NOTIFY that names a device, a version above 0 that fits 64 bits, and a location.
    bool readSsdpNotify(const uint8_t* data, size_t length, SsdpNotify& out);

    struct CistechAnnouncement
    {
        std::string name;
        std::string address;
        std::string port;
    };

    // False when the datagram lacks the GV1 labels, is too short to hold the fields, or holds a
    // field that is longer than 63 characters or not terminated.
    bool readCistechAnnouncement(const uint8_t* data, size_t length, CistechAnnouncement& out);
}
