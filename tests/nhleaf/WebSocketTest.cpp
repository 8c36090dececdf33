/*
 * Tests the client's WebSocket framing and its HTTP upgrade handshake. The codec tests compare
 * built frames byte by byte and feed hand-made server frames to the assembler; the upgrade tests
 * check the request text and how parsed answers are judged. pattern and serverFrame supply the
 * input, and the tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nhleaf/ProtocolUtils.h"
#include "nhleaf/WebSocketCodec.h"
#include "nhleaf/WebSocketUpgrade.h"
#include "shared/util/UtilsHttp.h"

namespace
{

    using Status = WebSocket::FrameAssembler::Status;

    // Since 31 is odd, the values repeat only after 256 bytes (7, 38, 69 and so on), so a shifted
    // or swapped byte shows up in a comparison.
    std::vector<uint8_t> pattern(size_t length)
    {
        std::vector<uint8_t> bytes(length);
        for (size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<uint8_t>(i * 31 + 7);
        return bytes;
    }

    // The lengths sit on both sides of the two form changes. The second byte is the mask bit plus
    // 125, 126 or 127, and the header is 2 bytes plus 0, 2 or 8 of extended length plus 4 of mask:
    // 6, 8 or 14.
    TEST(WebSocketCodecTest, ClientFramesTakeTheShortestLengthFormAndMaskAfterComplementing)
    {
        struct Case
        {
            size_t length;
            uint8_t lengthByte;
            size_t headerSize;
        };
        const uint32_t key = 0x11223344;
        for (const Case& c : {Case{125, 0xFD, 6}, Case{126, 0xFE, 8}, Case{65535, 0xFE, 8}, Case{65536, 0xFF, 14}})
        {
            const std::vector<uint8_t> payload = pattern(c.length);
            std::vector<uint8_t> frame;
            ASSERT_TRUE(WebSocket::buildClientFrame(frame, WebSocket::opBinary, payload.data(), payload.size(), key));
            ASSERT_EQ(frame.size(), c.headerSize + c.length);
            // Final fragment bit 0x80 plus the binary opcode 2.
            EXPECT_EQ(frame[0], 0x82);
            EXPECT_EQ(frame[1], c.lengthByte);
            // The mask is the last four header bytes, with the key's most significant byte first.
            const uint8_t* mask = frame.data() + c.headerSize - 4;
            EXPECT_EQ(mask[0], 0x11);
            EXPECT_EQ(mask[3], 0x44);
            // Binary payloads are inverted before masking: the first byte 7 becomes 0xF8, then
            // 0xE9 after the XOR with 0x11. The step of 997 keeps the large cases quick, and as it
            // leaves 1 when divided by 4, successive samples go through the four mask bytes in
            // turn.
            for (size_t i = 0; i < c.length; i += 997)
                ASSERT_EQ(frame[c.headerSize + i], static_cast<uint8_t>(~payload[i] ^ mask[i % 4])) << i;
        }
        std::vector<uint8_t> frame;
        // An empty payload may come with a null pointer; the frame still carries the mask bit and
        // the key.
        ASSERT_TRUE(WebSocket::buildClientFrame(frame, WebSocket::opBinary, nullptr, 0, key));
        EXPECT_EQ(frame, (std::vector<uint8_t>{0x82, 0x80, 0x11, 0x22, 0x33, 0x44}));
    }

    TEST(WebSocketCodecTest, PongPayloadIsNotComplementedAndStaysWithin125Bytes)
    {
        const std::vector<uint8_t> payload = pattern(125);
        std::vector<uint8_t> frame;
        // A key of 0 makes masking change nothing, so the payload in the frame shows directly that
        // pongs are not inverted.
        ASSERT_TRUE(WebSocket::buildClientFrame(frame, WebSocket::opPong, payload.data(), payload.size(), 0));
        EXPECT_EQ(frame[0], 0x8A);
        EXPECT_EQ(frame[1], 0x80 | 125);
        EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 6, frame.end()), payload);
        const std::vector<uint8_t> tooLong = pattern(126);
        // WebSocket limits control frames to 125 payload bytes, so the builder must refuse 126
        // instead of moving to the longer length form.
        EXPECT_FALSE(WebSocket::buildClientFrame(frame, WebSocket::opPong, tooLong.data(), tooLong.size(), 0));
    }

    // Builds a frame as a server would send it, without the inversion client frames get. Only the
    // 7-bit and 16-bit length forms are written, so payloads must stay below 65536 bytes.
    std::vector<uint8_t> serverFrame(uint8_t first, const std::vector<uint8_t>& payload, const uint8_t* mask = nullptr)
    {
        std::vector<uint8_t> frame = {first};
        const uint8_t maskBit = mask != nullptr ? 0x80 : 0;
        if (payload.size() <= 125)
            frame.push_back(static_cast<uint8_t>(maskBit | payload.size()));
        else
        {
            frame.push_back(maskBit | 126);
            // High byte first: 300 becomes 0x01, 0x2C.
            frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
            frame.push_back(static_cast<uint8_t>(payload.size()));
        }
        if (mask != nullptr)
            frame.insert(frame.end(), mask, mask + 4);
        for (size_t i = 0; i < payload.size(); ++i)
            frame.push_back(mask != nullptr ? payload[i] ^ mask[i % 4] : payload[i]);
        return frame;
    }

    // A long unmasked binary frame is followed by a short masked ping, so the assembler must
    // handle both length forms, remove a mask and start the second frame exactly where the first
    // ends.
    TEST(WebSocketCodecTest, AssemblerHandsOutWholeFramesMaskedOrNot)
    {
        WebSocket::FrameAssembler assembler(ProtocolUtils::kMaxFrameSize);
        const std::vector<uint8_t> first = pattern(300);
        const uint8_t mask[4] = {9, 8, 7, 6};
        std::vector<uint8_t> bytes = serverFrame(0x82, first);
        const std::vector<uint8_t> second = serverFrame(0x89, {1, 2, 3}, mask);
        bytes.insert(bytes.end(), second.begin(), second.end());

        // One byte at a time: nothing comes out before a frame is whole.
        size_t frames = 0;
        for (size_t i = 0; i < bytes.size(); ++i)
        {
            assembler.append(&bytes[i], 1);
            const auto frame = assembler.next();
            if (frame.status == Status::needMore)
                continue;
            ASSERT_EQ(frame.status, Status::frame);
            if (frames++ == 0)
            {
                // The first frame is 4 header bytes plus 300 of payload, so it completes at index
                // 303, neither earlier nor later.
                EXPECT_EQ(i, 303u);
                EXPECT_EQ(frame.opcode, WebSocket::opBinary);
                EXPECT_EQ(std::vector<uint8_t>(frame.payload, frame.payload + frame.length), first);
            }
            else
            {
                EXPECT_EQ(frame.opcode, WebSocket::opPing);
                EXPECT_EQ(std::vector<uint8_t>(frame.payload, frame.payload + frame.length),
                          (std::vector<uint8_t>{1, 2, 3}));
            }
        }
        EXPECT_EQ(frames, 2u);
        // Nothing may stay behind once both frames have been handed out.
        EXPECT_EQ(assembler.bufferedBytes(), 0u);
    }

    TEST(WebSocketCodecTest, AssemblerRefusesBrokenFramesOnTheirHeader)
    {
        struct Case
        {
            std::vector<uint8_t> bytes;
            Status status;
        };
        // No case supplies any payload, so a refusal can rest on the header alone. 0xC2 and 0x92
        // set reserved bits, 0x09 is a ping without the final bit, and 0x89 announces a 126-byte
        // ping. 0x7C0B (31755) is one byte over the limit while 0x7C0A is still accepted and waits
        // for its payload; the 64-bit length has its top bit set.
        const Case cases[] = {
            {{0xC2, 0x00}, Status::rsvBitsSet},          {{0x92, 0x00}, Status::rsvBitsSet},
            {{0x09, 0x00}, Status::fragmentedControl},   {{0x89, 126, 0x00, 126}, Status::controlTooLong},
            {{0x82, 126, 0x7C, 0x0B}, Status::tooLong},  {{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}, Status::tooLong},
            {{0x82, 126, 0x7C, 0x0A}, Status::needMore},
        };
        for (const Case& c : cases)
        {
            // A new assembler per case keeps one refusal from affecting the next.
            WebSocket::FrameAssembler assembler(ProtocolUtils::kMaxFrameSize);
            assembler.append(c.bytes.data(), c.bytes.size());
            EXPECT_EQ(assembler.next().status, c.status) << int(c.bytes[0]) << "/" << int(c.bytes[1]);
        }
    }

    TEST(WebSocketUpgradeTest, RequestNamesTheSubprotocolAndAnyOthers)
    {
        // The whole text is compared, including header order and the closing blank line. An empty
        // list of further subprotocols must leave no trailing comma.
        EXPECT_EQ(
            WebSocketUpgrade::buildRequest("/relay", "10.0.0.5", 8443, "a2V5", ""),
            "GET /relay HTTP/1.1\r\nHost: 10.0.0.5:8443\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: zqv-nexhub-v1\r\n\r\n");
        // Further names follow the built-in one after a comma, exactly as given.
        EXPECT_NE(WebSocketUpgrade::buildRequest("/", "h", 1, "k", "x,y")
                      .find("Sec-WebSocket-Protocol: zqv-nexhub-v1,x,y\r\n"),
                  std::string::npos);
    }

    TEST(WebSocketUpgradeTest, RedirectTargets)
    {
        struct Case
        {
            const char* location;
            const char* host;
            int port;
            const char* path;
            int protocol;
        };
        // The cases cover an upper-case scheme, default ports (8443 for wss, 7443 for tcp), a
        // missing path that becomes "/", and a query kept in the path. An unknown scheme still
        // yields a target, but with protocol -1. An empty host falls back to the current one,
        // which is passed to evaluateAnswer as its last argument.
        const Case cases[] = {
            {"HTTPS://relay2.example:9443/nh?x", "relay2.example", 9443, "/nh?x", 1},
            {"wss://relay2.example/nh", "relay2.example", 8443, "/nh", 1},
            {"tcp://relay2.example", "relay2.example", 7443, "/", 0},
            {"quic://relay2.example:1", "relay2.example", 1, "/", 2},
            {"ftp://relay2.example:21/x", "relay2.example", 21, "/x", -1},
            {"wss://:9000/p", "current.example", 9000, "/p", 1},
        };
        for (const Case& c : cases)
        {
            const auto answer = Utils::HttpResponse::parseHttpResponse(std::string("HTTP/1.1 301 Moved\r\nLocation: ") +
                                                                       c.location + "\r\n\r\n");
            const auto outcome = WebSocketUpgrade::evaluateAnswer(answer, "k", "current.example");
            ASSERT_EQ(outcome.kind, WebSocketUpgrade::Outcome::redirect) << c.location;
            // An assertion, not an expectation, since the target fields mean something only when
            // hasTarget is set.
            ASSERT_TRUE(outcome.hasTarget);
            EXPECT_EQ(outcome.target.host, c.host) << c.location;
            EXPECT_EQ(outcome.target.port, c.port) << c.location;
            EXPECT_EQ(outcome.target.path, c.path) << c.location;
            EXPECT_EQ(outcome.target.protocol, c.protocol) << c.location;
        }
        // A redirect without a Location is still a redirect, so callers must check hasTarget
        // before using the target.
        const auto noLocation = WebSocketUpgrade::evaluateAnswer(
            Utils::HttpResponse::parseHttpResponse("HTTP/1.1 307 Temporary\r\n\r\n"), "k", "h");
        EXPECT_EQ(noLocation.kind, WebSocketUpgrade::Outcome::redirect);
        EXPECT_FALSE(noLocation.hasTarget);
    }

    TEST(WebSocketUpgradeTest, AcceptOrFail)
    {
        // The sample key from RFC 6455 with its matching accept value, the Base64 SHA-1 of the key
        // joined to the protocol's fixed GUID. Changing either string alone breaks the match.
        const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
        const auto good = Utils::HttpResponse::parseHttpResponse(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
        EXPECT_EQ(WebSocketUpgrade::evaluateAnswer(good, key, "h").kind, WebSocketUpgrade::Outcome::accepted);
        const auto bad = Utils::HttpResponse::parseHttpResponse("HTTP/1.1 403 Forbidden\r\n\r\n");
        const auto outcome = WebSocketUpgrade::evaluateAnswer(bad, key, "h");
        EXPECT_EQ(outcome.kind, WebSocketUpgrade::Outcome::failed);
        // The error names the missing Upgrade header and not the 403 status, so this text is what
        // a refused client reports.
        EXPECT_EQ(outcome.error, "missing or invalid Upgrade header");
    }

}
