#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/base/LogRateLimiter.h"

// SAP datagrams of group announcements (docs/discovery.md): a 37-byte header naming the payload
// type, then text lines ending in CR LF, proven by a SHA-256 digest that starts from a key every
// node shares and nobody sends.
namespace SapAnnouncement
{
    inline constexpr size_t kHeaderLength = 37;
    inline constexpr const char* kPayloadType = "application/vnd.brennick.zgd";
    inline constexpr size_t kMaxGroupLineLength = 127;

    struct AdvertisedGroupInfo
    {
        int type = 0;
        std::string id;
        std::string rxAddress;
        int rxPort = 0;
        std::string txAddress;
        int txPort = 0;
    };

    // "a=tavricgroup:..." with four fields, or six when tx differs from rx; "" (with an error line)
    // for an id that would break the line or a line longer than the format allows.
    std::string groupLine(const AdvertisedGroupInfo& group);

    // The whole datagram for the group lines; `text` receives its text payload.
    std::vector<uint8_t> buildDatagram(const std::vector<std::string>& groupLines, const std::string& nodeId,
                                       const std::string& tool, const std::string& digestKey,
                                       const std::string& sapAddress, std::string* text);

    // The group lines spread over as few datagrams as hold them, each complete with its own
    // trailer and digest and at most `maxBytes` long, since receivers cut longer ones. A line
    // that fits no datagram beside the trailer is left out with an error line.
    std::vector<std::vector<uint8_t>> buildDatagrams(const std::vector<std::string>& groupLines,
                                                     const std::string& nodeId, const std::string& tool,
                                                     const std::string& digestKey, const std::string& sapAddress,
                                                     size_t maxBytes);

    struct Received
    {
        std::string nodeId; // upper case; empty when no node line came
        std::string tool;
        std::vector<AdvertisedGroupInfo> groups;
    };

    // False, with a warning naming `owner`, for a datagram to drop. A datagram without a node line
    // is read but yields no groups. With `warnings`, every warning passes that limiter first.
    bool readDatagram(const uint8_t* data, size_t length, const std::string& digestKey, const void* owner,
                      Received& out, LogRateLimiter* warnings = nullptr);
}
