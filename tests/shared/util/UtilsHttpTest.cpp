#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/util/UtilsHttp.h"

namespace
{

    struct UrlCase
    {
        const char* url;
        const char* protocol;
        const char* host;
        int port;
        const char* path;
    };

    const UrlCase kUrlCases[] = {
        {"wss://10.0.0.5:8443/a/b?x=1", "wss", "10.0.0.5", 8443, "/a/b?x=1"},
        {"10.0.0.5", "", "10.0.0.5", 0, ""},
        {"wss://10.0.0.5:99999/x", "wss", "10.0.0.5", 0, "/x"},
        {"wss://10.0.0.5:-5", "wss", "10.0.0.5", 0, ""},
        {"tcp://10.0.0.5", "tcp", "10.0.0.5", 0, ""},
        {"relay.example:  +7443", "", "relay.example", 7443, ""},
        {"relay.example:0007443", "", "relay.example", 7443, ""},
        {"relay.example:74a3", "", "relay.example", 0, ""},
        {"relay.example:", "", "relay.example", 0, ""},
        {"HTTPS://host/p", "HTTPS", "host", 0, "/p"},
        {"://host:1", "", "host", 1, ""},
        {"wss://[::1]:443/", "wss", "[", 0, "/"},
        {"a:/", "", "a", 0, "/"},
        {"", "", "", 0, ""},
    };

    TEST(UtilsHttpTest, ParseUrlSplitsEveryPart)
    {
        for (const UrlCase& c : kUrlCases)
        {
            std::string protocol = "stale", host = "stale", path = "stale";
            int port = 77;
            Utils::parseUrl(c.url, protocol, host, port, path);
            EXPECT_EQ(protocol, c.protocol) << c.url;
            EXPECT_EQ(host, c.host) << c.url;
            EXPECT_EQ(port, c.port) << c.url;
            EXPECT_EQ(path, c.path) << c.url;
        }
    }

    TEST(UtilsHttpTest, ProtocolNamesAreExact)
    {
        EXPECT_EQ(Utils::getProtocolFromString("tcp"), 0);
        EXPECT_EQ(Utils::getProtocolFromString("wss"), 1);
        EXPECT_EQ(Utils::getProtocolFromString("quic"), 2);
        EXPECT_EQ(Utils::getProtocolFromString("WSS"), -1);
        EXPECT_EQ(Utils::getProtocolFromString("https"), -1);
        EXPECT_EQ(Utils::getProtocolFromString(""), -1);
    }

    TEST(UtilsHttpTest, Base64RoundTripsEveryLengthAndSkipsWhiteSpace)
    {
        std::vector<uint8_t> bytes;
        for (int length = 0; length < 40; ++length)
        {
            const std::string text = Utils::base64Encode(bytes.data(), bytes.size());
            std::string spaced;
            for (size_t i = 0; i < text.size(); ++i)
            {
                spaced += text[i];
                if (i % 5 == 4)
                    spaced += "\r\n";
            }
            std::vector<uint8_t> back;
            ASSERT_TRUE(Utils::base64Decode(spaced, back)) << spaced;
            EXPECT_EQ(back, bytes);
            bytes.push_back(static_cast<uint8_t>(length * 37 + 250));
        }
        EXPECT_EQ(Utils::base64Encode(reinterpret_cast<const uint8_t*>("foob"), 4), "Zm9vYg==");
        EXPECT_EQ(Utils::base64Encode(reinterpret_cast<const uint8_t*>("fooba"), 5), "Zm9vYmE=");
    }

    TEST(UtilsHttpTest, Base64RefusesMalformedText)
    {
        for (const char* bad : {"Zm9", "Z===", "Zg=a", "Zg==Zm9v", "=Zm9", "Zm-v", "Zm_v",
                                "Zm9v\x01"
                                "AAA"})
        {
            std::string out = "stale";
            EXPECT_FALSE(Utils::base64Decode(bad, out)) << bad;
            EXPECT_TRUE(out.empty()) << bad;
        }
        std::string out = "stale";
        EXPECT_TRUE(Utils::base64Decode(" \t\n", out));
        EXPECT_TRUE(out.empty());
    }

    TEST(UtilsHttpTest, TransformInvertsEveryBit)
    {
        uint8_t data[] = {0x00, 0xFF, 0x5A};
        Utils::transformWebsocketData(data, sizeof(data));
        EXPECT_EQ(data[0], 0xFF);
        EXPECT_EQ(data[1], 0x00);
        EXPECT_EQ(data[2], 0xA5);
    }

    TEST(UtilsHttpTest, AcceptValueOfTheRfcSampleKey)
    {
        EXPECT_EQ(Utils::webSocketAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    }

    const char* const kKey = "dGhlIHNhbXBsZSBub25jZQ==";

    TEST(UtilsHttpTest, UpgradeResponseCheck)
    {
        struct Case
        {
            const char* headers;
            bool ok;
            const char* error;
        };
        const Case cases[] = {
            {"Upgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n",
             true, ""},
            {"Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Accept: "
             "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n",
             false, "missing or invalid Connection header"},
            {"Connection: Upgrade\r\n", false, "missing or invalid Upgrade header"},
            {"Upgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Accept: s3pplmbitxaq9kygzzhzrbk+xoo=\r\n",
             false,
             "invalid WebSocket-Accept header\nExpected: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\nGot: "
             "s3pplmbitxaq9kygzzhzrbk+xoo="},
            {"Upgrade: websocket\r\nConnection: upgrade\r\n", false,
             "invalid WebSocket-Accept header\nExpected: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\nGot: "},
        };
        for (const Case& c : cases)
        {
            const auto response = Utils::HttpResponse::parseHttpResponse(
                std::string("HTTP/1.1 101 Switching Protocols\r\n") + c.headers + "\r\n");
            std::string error = "stale";
            EXPECT_EQ(response.isWebSocketUpgradeResponse(kKey, error), c.ok) << c.headers;
            EXPECT_EQ(error, c.error);
        }
    }

    TEST(UtilsHttpTest, ResponseParsing)
    {
        auto r = Utils::HttpResponse::parseHttpResponse(
            "HTTP/1.1 301 Moved  Permanently\r\nX-Test :  a b  \r\nx-test: second\r\nno colon here\r\n"
            "Location: wss://h:1/p\r\n\r\n\r\nbody\r\n");
        EXPECT_EQ(r.httpVersion, "HTTP/1.1");
        EXPECT_EQ(r.statusCode, 301);
        EXPECT_EQ(r.statusText, "Moved  Permanently\r");
        EXPECT_EQ(r.headerValue("x-test"), "second");
        EXPECT_EQ(r.headerValue("location"), "wss://h:1/p");
        EXPECT_EQ(r.headerValue("Location"), "");
        EXPECT_EQ(r.body, "body\r\n");
        EXPECT_EQ(r.headers.size(), 2u);

        r = Utils::HttpResponse::parseHttpResponse("HTTP/1.1 1x\nX-Test :  a b  \n");
        EXPECT_EQ(r.statusCode, 1);
        EXPECT_EQ(r.statusText, "x");
        EXPECT_EQ(r.headerValue("x-test"), "a b");
        EXPECT_EQ(r.body, "");

        for (const char* line : {"HTTP/1.1 OK fine", "HTTP/1.1 99999999999 Big", "HTTP/1.1"})
        {
            r = Utils::HttpResponse::parseHttpResponse(std::string(line) + "\r\n\r\n");
            EXPECT_EQ(r.statusCode, 0) << line;
            EXPECT_EQ(r.statusText, "") << line;
        }
        r = Utils::HttpResponse::parseHttpResponse("");
        EXPECT_EQ(r.httpVersion, "");
        EXPECT_TRUE(r.headers.empty());
    }

    TEST(UtilsHttpTest, UpgradeRequestCheck)
    {
        struct Case
        {
            const char* headers;
            const char* error; // "" when it passes
        };
        const Case cases[] = {
            {"Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Key: k\r\n", ""},
            {"Upgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: k\r\n",
             "Missing or invalid Upgrade header"},
            {"Upgrade: websocket\r\nSec-WebSocket-Key: k\r\n", "Missing Connection header"},
            {"Upgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Key: k\r\n",
             "Connection header does not contain Upgrade"},
            {"Upgrade: websocket\r\nConnection: Upgrade\r\n", "Missing sec-websocket-key header"},
        };
        for (const Case& c : cases)
        {
            const auto request =
                Utils::HttpRequest::parseHttpRequest(std::string("GET /relay HTTP/1.1\r\n") + c.headers + "\r\n");
            EXPECT_EQ(request.method, "GET");
            EXPECT_EQ(request.uri, "/relay");
            EXPECT_EQ(request.httpVersion, "HTTP/1.1\r");
            std::string error = "untouched";
            EXPECT_EQ(request.isWebSocketUpgradeRequest(error), c.error[0] == '\0') << c.headers;
            EXPECT_EQ(error, c.error[0] == '\0' ? "untouched" : c.error);
        }
    }

}
