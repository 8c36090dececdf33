/*
 * Builds whole frames as bytes with TestRelay, runs them through linkFrameViolation and looks at
 * the text that comes back: empty for a frame that passes, a description of the broken rule
 * otherwise. One test holds frames that must pass; the other is a table that pairs a faulty frame
 * with a fragment its description must contain. Both draw on the same registration payload, so a
 * registration that fails in the table differs from a passing one in a single point.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LinkFrameRules.h"
#include "TestRelay.h"

namespace RelayTest
{
    namespace
    {

        // The size comes from the vector and not from the header, so a frame whose length field
        // disagrees with its real size can be tested too.
        std::string violationOf(const std::vector<uint8_t>& frame)
        {
            return linkFrameViolation(frame.data(), frame.size());
        }

        // Keys stand in ascending order with no space between tokens, because the rules refuse any
        // other order or spacing. A new key has to go in at its sorted place, or the passing test
        // fails.
        const char kRegistration[] =
            R"({"clientToken":1,"deviceId":"d","forwardToUnicastMesh":true,"leafId":"{l}","missionId":"m",)"
            R"("multicastReflectRxAddress":"","multicastReflectRxPort":0,"multicastReflectTxAddress":"",)"
            R"("multicastReflectTxPort":0,"nodeId":"n","securityLevel":0,"streamId":"s"})";

        // The test relay refuses what breaks the rules of link frames; these are the rules.
        TEST(LinkFrameRulesTest, FramesALinkMaySendPass)
        {
            // The second argument is the transaction id: ops 17 and 19 go with 0, the requests
            // with a nonzero one. Op 10 appears twice because its two sku keys may be left out.
            for (const std::vector<uint8_t>& frame :
                 {TestRelay::frameBytes(1, 1, kRegistration), TestRelay::frameBytes(3, 2, R"({"serverToken":7})"),
                  TestRelay::frameBytes(10, 3, R"({"clientTs":5})"),
                  TestRelay::frameBytes(10, 3, R"({"clientTs":5,"skuUdpLastRxTs":4,"skuUdpRxOk":true})"),
                  TestRelay::frameBytes(17, 0, ""), TestRelay::streamFrameBytes(7, {1, 2}),
                  TestRelay::frameBytes(19, 0,
                                        R"({"capabilities":["udpStreaming","sharedKeyAes256FullIv",)"
                                        R"("sharedKeyAes256IdxIv","sharedKeyChaCha20FullIv",)"
                                        R"("sharedKeyChaCha20IdxIv","noMessageSigning"]})"),
                  TestRelay::frameBytes(25, 4, R"({"cert":"-----BEGIN CERTIFICATE-----\n","sig":"0A1B"})")})
                EXPECT_EQ(violationOf(frame), "") << std::string(frame.begin(), frame.end());
        }

        TEST(LinkFrameRulesTest, EachBrokenRuleIsNamed)
        {
            // frameBytes writes a correct header, so faults in the header are patched in
            // afterwards; byte 1 follows the version.
            std::vector<uint8_t> reserved = TestRelay::frameBytes(17, 0, "");
            reserved[1] = 1;
            // The payload is 17 bytes and the header says so. The added space makes 18 bytes
            // follow a header that still says 17.
            std::vector<uint8_t> longer = TestRelay::frameBytes(3, 2, R"({"serverToken":7})");
            longer.push_back(' ');
            // A std::string, so that the table can cut it before the last key and close the brace
            // again: still valid JSON, with only streamId missing.
            const std::string registration = kRegistration;
            struct Case
            {
                std::vector<uint8_t> frame;
                // A fragment of the expected description, not the whole of it.
                const char* rule;
            };
            // A rule with several ways to break it has several rows: serverToken fails as a
            // string, as 70000 (over 65535) and as -7, while 0 fits 16 bits and gets a rule of its
            // own.
            const Case cases[] = {
                {{1, 0, 0, 17}, "no whole header"},
                {TestRelay::frameBytes(17, 0, "", 2), "version 2"},
                {reserved, "reserved byte 1"},
                {longer, "header length 17 for 18 payload bytes"},
                {TestRelay::frameBytes(2, 1, "{}"), "not an op a link sends"},
                {TestRelay::frameBytes(1, 0, kRegistration), "a request without a transaction id"},
                {TestRelay::frameBytes(19, 5, R"({"capabilities":[]})"), "transaction id 5 on a frame that opens none"},
                {TestRelay::streamFrameBytes(0, {1}), "stream id 0"},
                {TestRelay::frameBytes(9, 0, "x"), "no stream id"},
                {TestRelay::frameBytes(18, 0, "{}"), "payload on a frame that has none"},
                {TestRelay::frameBytes(3, 1, "[7]"), "not one JSON object"},
                {TestRelay::frameBytes(3, 1, R"({ "serverToken":7})"), "not compact"},
                {TestRelay::frameBytes(10, 1, R"({"skuUdpRxOk":true,"clientTs":5})"), "ascending order"},
                {TestRelay::frameBytes(3, 1, R"({"serverToken":7,"serverToken":8})"), "ascending order"},
                {TestRelay::frameBytes(3, 1, R"({"serverToken":"7"})"), "serverToken is not an unsigned 16-bit"},
                {TestRelay::frameBytes(3, 1, R"({"serverToken":70000})"), "serverToken is not an unsigned 16-bit"},
                {TestRelay::frameBytes(3, 1, R"({"serverToken":-7})"), "serverToken is not an unsigned 16-bit"},
                {TestRelay::frameBytes(3, 1, R"({"serverToken":0})"), "serverToken 0 names no stream"},
                {TestRelay::frameBytes(3, 1, R"({"extra":1,"serverToken":7})"), "key extra is not one"},
                {TestRelay::frameBytes(1, 1, registration.substr(0, registration.find(",\"streamId\"")) + "}"),
                 "key streamId missing"},
                {TestRelay::frameBytes(10, 1, R"({"clientTs":5.5})"), "clientTs is not an unsigned number"},
                {TestRelay::frameBytes(10, 1, R"({"clientTs":5,"skuUdpRxOk":false})"), "skuUdpRxOk must come as true"},
                {TestRelay::frameBytes(19, 0, R"({"capabilities":["udpStreaming"]})"), "capabilities are not"},
                {TestRelay::frameBytes(25, 1, R"({"cert":"-----BEGIN CERTIFICATE-----","sig":"0a1b"})"),
                 "sig is not upper-case hex"},
            };
            // A frame that wrongly passes fails here as well, since no fragment is found in an
            // empty description.
            for (const Case& c : cases)
                EXPECT_NE(violationOf(c.frame).find(c.rule), std::string::npos)
                    << c.rule << ": " << violationOf(c.frame);
        }

    }
}
