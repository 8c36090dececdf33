#pragma once

// What a relay sends, built here on its own (not with the link's code): link frames, WebSocket
// server frames and the upgrade's accept value. For the test relay, the fuzz targets and benchmarks.

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace RelayTest
{

    // A big-endian link frame.
    inline std::vector<uint8_t> linkFrameBytes(uint16_t op, uint32_t transactionId, const std::string& payload,
                                               uint8_t version = 1)
    {
        std::vector<uint8_t> frame = {version,
                                      0,
                                      static_cast<uint8_t>(op >> 8),
                                      static_cast<uint8_t>(op),
                                      static_cast<uint8_t>(transactionId >> 24),
                                      static_cast<uint8_t>(transactionId >> 16),
                                      static_cast<uint8_t>(transactionId >> 8),
                                      static_cast<uint8_t>(transactionId),
                                      static_cast<uint8_t>(payload.size() >> 8),
                                      static_cast<uint8_t>(payload.size())};
        frame.insert(frame.end(), payload.begin(), payload.end());
        return frame;
    }

    // Op 9 for the server token.
    inline std::vector<uint8_t> streamFrameBytes(uint16_t serverToken, const std::vector<uint8_t>& packet)
    {
        std::string payload = {static_cast<char>(serverToken >> 8), static_cast<char>(serverToken & 0xFF)};
        payload.append(packet.begin(), packet.end());
        return linkFrameBytes(9, 0, payload);
    }

    // One unmasked server frame, the payload as given.
    inline std::vector<uint8_t> webSocketServerFrame(uint8_t firstByte, const std::vector<uint8_t>& payload)
    {
        std::vector<uint8_t> frame = {firstByte};
        if (payload.size() <= 125)
        {
            frame.push_back(static_cast<uint8_t>(payload.size()));
        }
        else if (payload.size() <= 0xFFFF)
        {
            frame.push_back(126);
            frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
            frame.push_back(static_cast<uint8_t>(payload.size()));
        }
        else
        {
            frame.push_back(127);
            for (int shift = 56; shift >= 0; shift -= 8)
                frame.push_back(static_cast<uint8_t>(static_cast<uint64_t>(payload.size()) >> shift));
        }
        frame.insert(frame.end(), payload.begin(), payload.end());
        return frame;
    }

    // A link frame as a binary server frame: every byte complemented, as the link expects.
    inline std::vector<uint8_t> webSocketLinkFrame(std::vector<uint8_t> frame)
    {
        for (uint8_t& byte : frame)
            byte = static_cast<uint8_t>(~byte);
        return webSocketServerFrame(0x82, frame);
    }

    // The Sec-WebSocket-Accept value of RFC 6455 for the key, worked out with OpenSSL alone.
    inline std::string webSocketAcceptFor(const std::string& key)
    {
        const std::string material = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(material.data(), material.size(), digest, &length, EVP_sha1(), nullptr);
        unsigned char text[64] = {};
        const int written = EVP_EncodeBlock(text, digest, static_cast<int>(length));
        return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(written));
    }

}
