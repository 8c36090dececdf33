/*
 * Checks URL splitting, Base64, the WebSocket handshake and HTTP parsing by feeding short texts to
 * the helpers and comparing what comes out. Many tests walk a table of cases and print the input
 * on a mismatch, so a new case is usually one more row. HTTP is read in two ways: by the forgiving
 * HttpResponse, HttpRequest and findEndOfHeaders, and by the strict phr_ functions, which
 * parseStrictly wraps. One test compares the two on where a header block ends. Output variables
 * often start with a marker such as "stale", which exposes a helper that leaves one unwritten.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/util/UtilsHttp.h"

namespace
{

    // Expected parts of one URL. An absent part is "", and port 0 stands both for a missing port
    // and for one that cannot be used.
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

    // Matching is case-sensitive and unknown names give -1. Since parseUrl keeps the scheme's
    // case, as its "HTTPS" row shows, an upper-case scheme passed on from there is not recognised
    // here.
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
        // The buffer grows by one byte at the end of each pass, so it holds exactly length bytes
        // when encoded. Sizes 0 to 39 cover the three possible remainders of a division by 3, and
        // with them no padding, one "=" and two.
        for (int length = 0; length < 40; ++length)
        {
            const std::string text = Utils::base64Encode(bytes.data(), bytes.size());
            std::string spaced;
            for (size_t i = 0; i < text.size(); ++i)
            {
                // A line break after every fifth character drifts through the groups of four, so
                // white space lands inside groups, between them and next to the padding.
                spaced += text[i];
                if (i % 5 == 4)
                    spaced += "\r\n";
            }
            std::vector<uint8_t> back;
            ASSERT_TRUE(Utils::base64Decode(spaced, back)) << spaced;
            EXPECT_EQ(back, bytes);
            // The cast keeps the low eight bits: the first bytes are 250, then 287 - 256 = 31,
            // then 324 - 256 = 68. The values spread over the byte range instead of staying small.
            bytes.push_back(static_cast<uint8_t>(length * 37 + 250));
        }
        // Fixed texts are needed besides the round trip, because an encoder and decoder sharing
        // the same wrong alphabet would still agree with each other. Four bytes leave one over,
        // giving "==", and five leave two, giving "=".
        EXPECT_EQ(Utils::base64Encode(reinterpret_cast<const uint8_t*>("foob"), 4), "Zm9vYg==");
        EXPECT_EQ(Utils::base64Encode(reinterpret_cast<const uint8_t*>("fooba"), 5), "Zm9vYmE=");
    }

    TEST(UtilsHttpTest, Base64RefusesMalformedText)
    {
        // Covers a cut group, padding that comes too early, data after padding, the URL alphabet's
        // "-" and "_", and a control byte. The last literal is split because "A" is a hex digit:
        // written in one piece, the \x01 escape would swallow the letters after it.
        for (const char* bad : {"Zm9", "Z===", "Zg=a", "Zg==Zm9v", "=Zm9", "Zm-v", "Zm_v",
                                "Zm9v\x01"
                                "AAA"})
        {
            // A refused text must also empty the output, so a caller that ignores the result does
            // not go on with old or half-decoded data.
            std::string out = "stale";
            EXPECT_FALSE(Utils::base64Decode(bad, out)) << bad;
            EXPECT_TRUE(out.empty()) << bad;
        }
        std::string out = "stale";
        // Nothing but white space is a valid encoding of zero bytes, so the result is true here,
        // unlike the refusals above that also leave the output empty.
        EXPECT_TRUE(Utils::base64Decode(" \t\n", out));
        EXPECT_TRUE(out.empty());
    }

    TEST(UtilsHttpTest, TransformInvertsEveryBit)
    {
        // 0x5A is 01011010 in bits and turns into 10100101, which is 0xA5. Inverting is its own
        // reverse, so a second call on the same buffer would restore it.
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

    // Same key as in the test above, so the accept value in the table below is already known to
    // belong to it.
    const char* const kHttpKey = "dGhlIHNhbXBsZSBub25jZQ==";

    TEST(UtilsHttpTest, UpgradeResponseCheck)
    {
        struct Case
        {
            const char* headers;
            bool ok;
            const char* error;
        };
        // The checks run in the order Upgrade, Connection, accept value, and the first failure is
        // the one reported: the row with only a Connection header gets the Upgrade error. Upgrade
        // may be in any case, but Connection must be the single word, so "keep-alive, Upgrade" is
        // refused. The accept value is Base64 and therefore compared with its case. When it is
        // missing, the message ends after "Got: ".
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
            // Success must clear the error text, so the passing row expects "" and not "stale".
            std::string error = "stale";
            EXPECT_EQ(response.isWebSocketUpgradeResponse(kHttpKey, error), c.ok) << c.headers;
            EXPECT_EQ(error, c.error);
        }
    }

    TEST(UtilsHttpTest, ResponseParsing)
    {
        // Names are stored in lower case and looked up exactly, so "location" is found and
        // "Location" is not. A repeated name keeps the last value, and the line without a colon is
        // dropped, which leaves two headers. The status text keeps its inner double blank and the
        // "\r" before the line feed. The second empty line is not part of the body.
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

        // The number is read up to the first character that is no digit, so "1x" gives code 1 and
        // text "x". Bare line feeds work as well, and headers count even when the input ends
        // without an empty line.
        r = Utils::HttpResponse::parseHttpResponse("HTTP/1.1 1x\nX-Test :  a b  \n");
        EXPECT_EQ(r.statusCode, 1);
        EXPECT_EQ(r.statusText, "x");
        EXPECT_EQ(r.headerValue("x-test"), "a b");
        EXPECT_EQ(r.body, "");

        // No number, a number too large for an int and no status at all end alike: code 0 and an
        // empty text, even where words such as "fine" or "Big" follow.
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
        // The rules differ from those for a response: "WebSocket" with capitals is refused here,
        // while a Connection list is accepted as long as it contains Upgrade. The key only has to
        // be present, so "k" is enough.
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
            // Unlike the response check, a passing request leaves the error text as it was.
            std::string error = "untouched";
            EXPECT_EQ(request.isWebSocketUpgradeRequest(error), c.error[0] == '\0') << c.headers;
            EXPECT_EQ(error, c.error[0] == '\0' ? "untouched" : c.error);
        }
    }

    TEST(UtilsHttpTest, EndOfHeaders)
    {
        // The result is the offset just past the empty line: 16 bytes of status line, 6 of header
        // and 2 for the empty line make 24. Line ends may be mixed, and a block still lacking its
        // last line feed gives npos.
        EXPECT_EQ(Utils::findEndOfHeaders("HTTP/1.1 101 X\r\nA: b\r\n\r\nrest"), 24u);
        EXPECT_EQ(Utils::findEndOfHeaders("HTTP/1.1 101 X\nA: b\n\nrest"), 21u);
        EXPECT_EQ(Utils::findEndOfHeaders("HTTP/1.1 101 X\nA: b\n\r\n"), 22u);
        EXPECT_EQ(Utils::findEndOfHeaders("\r\n\r\n"), 4u);
        EXPECT_EQ(Utils::findEndOfHeaders("HTTP/1.1 101 X\r\nA: b\r\n"), std::string::npos);
        EXPECT_EQ(Utils::findEndOfHeaders("HTTP/1.1 101 X\r\nA: b\r\n\r"), std::string::npos);
        EXPECT_EQ(Utils::findEndOfHeaders(""), std::string::npos);
    }

    // Outcome of one strict parse. The first header is copied into strings because the parser's
    // own entries only point into the text it was given.
    struct Strict
    {
        int result = 0;
        int status = 0;
        size_t headers = 0;
        std::string firstName;
        std::string firstValue;
    };

    // The headers field goes in as the capacity and comes back as the number of entries filled.
    // The capacity must not exceed the 70 entries of the local array. The count is tested before
    // the first entry is read, as the array is not initialised, and the name is null for a
    // continuation line.
    Strict parseStrictly(const std::string& text, size_t capacity = 64)
    {
        Strict out;
        int minor = -1;
        const char* message = nullptr;
        size_t messageLength = 0;
        phr_header headers[70];
        out.headers = capacity;
        out.result = phr_parse_response(text.data(), text.size(), &minor, &out.status, &message, &messageLength,
                                        headers, &out.headers, 0);
        if (out.headers > 0 && headers[0].name != nullptr)
        {
            out.firstName.assign(headers[0].name, headers[0].name_len);
            out.firstValue.assign(headers[0].value, headers[0].value_len);
        }
        return out;
    }

    std::string headerLines(int count)
    {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += "X-" + std::to_string(i) + ": v\r\n";
        return text;
    }

    TEST(UtilsHttpTest, StrictResponseResults)
    {
        struct Case
        {
            std::string text;
            int result;
            int status;
            size_t headers;
        };
        const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5 \t\r\nServer: x\r\n\r\nhello";
        // A positive result is the length of the header block, -2 means more input is needed and
        // -1 means malformed. The first text is 56 bytes with a 5-byte body, so it gives 51. A
        // header is counted once its line end is complete, so "A: b\r" still gives 0. With 64
        // headers the block is 17 + 566 + 2 = 585 bytes, and one more header overflows the default
        // capacity.
        const Case cases[] = {
            {ok, static_cast<int>(ok.size() - 5), 200, 2},
            {"HTTP/1.0 404\nA:b\n\n", 18, 404, 1},
            {"HTTP/1.1 200 OK\r\nA: b\r\n", -2, 200, 1},
            {"HTTP/1.1 200 OK\r\nA: b\r", -2, 200, 0},
            {"HTTP/1.1 200 OK\r", -2, 0, 0},
            {"HTT", -2, 0, 0},
            {"", -2, 0, 0},
            {"HTTX/1.1 200 OK\r\n\r\n", -1, 0, 0},
            {"HTTP/1.1 20 OK\r\n\r\n", -1, 0, 0},
            {"HTTP/1.1 200OK\r\n\r\n", -1, 0, 0},
            {"HTTP/1.1 200 O\rK\r\n\r\n", -1, 0, 0},
            {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", -1, 200, 0},
            {"HTTP/1.1 200 OK\r\n: x\r\n\r\n", -1, 200, 0},
            {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", -1, 200, 0},
            {"HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n", -1, 200, 0},
            {"HTTP/1.1 200 OK\r\n" + headerLines(64) + "\r\n", static_cast<int>(17 + headerLines(64).size() + 2), 200,
             64},
            {"HTTP/1.1 200 OK\r\n" + headerLines(65) + "\r\n", -1, 200, 64},
        };
        for (const Case& c : cases)
        {
            const Strict parsed = parseStrictly(c.text);
            EXPECT_EQ(c.result, parsed.result) << c.text.substr(0, 40);
            // The count is not compared for refused rows that list 0 headers. The status is
            // compared only for complete responses, so its column has no effect in the other rows.
            if (c.result != -1 || c.headers > 0)
            {
                EXPECT_EQ(c.headers, parsed.headers) << c.text.substr(0, 40);
            }
            if (c.result > 0)
            {
                EXPECT_EQ(c.status, parsed.status);
            }
        }
        const Strict first = parseStrictly(ok);
        EXPECT_EQ("Content-Length", first.firstName);
        EXPECT_EQ("5", first.firstValue);
    }

    // Where both readers take a response, they end its header block at the same byte.
    TEST(UtilsHttpTest, StrictAndForgivingReadersEndTheBlockAlike)
    {
        for (const std::string text : {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", "HTTP/1.0 404\nA:b\n\nx",
                                       "HTTP/1.1 101 Switching\r\nUpgrade: websocket\r\n  more\r\n\r\n"})
        {
            EXPECT_EQ(static_cast<size_t>(parseStrictly(text).result), Utils::findEndOfHeaders(text)) << text;
        }
    }

    TEST(UtilsHttpTest, StrictHeadersAloneWithAContinuationLine)
    {
        // A continuation line takes an entry of its own with a null name and a trimmed value, so
        // three lines fill three entries. The entries point into this string, which has to outlive
        // them.
        const std::string text = "LOCATION: http://a/b\r\n  more\r\nX-Y:z\r\n\r\n";
        phr_header headers[4];
        size_t count = 4;
        EXPECT_EQ(static_cast<int>(text.size()), phr_parse_headers(text.data(), text.size(), headers, &count, 0));
        ASSERT_EQ(3u, count);
        EXPECT_EQ(nullptr, headers[1].name);
        EXPECT_EQ("more", std::string(headers[1].value, headers[1].value_len));
        EXPECT_EQ("z", std::string(headers[2].value, headers[2].value_len));

        // A datagram without the final empty line still yields the headers read before its end.
        const std::string cut = "A: 1\r\nB: 2\r\nC: 3";
        // The call before left 3 here, so the capacity must be set again.
        count = 4;
        EXPECT_EQ(-2, phr_parse_headers(cut.data(), cut.size(), headers, &count, 0));
        EXPECT_EQ(2u, count);
    }

    TEST(UtilsHttpTest, YuarelSplitsUrls)
    {
        struct Case
        {
            const char* text;
            int result;
            const char* scheme;
            const char* host;
            int port;
            const char* path;
            const char* query;
        };
        // Paths come back without their leading slash. A missing part is null, not "". "80x" gives
        // 0 at the end of the text but 80 in front of a path. An empty port, a user without a
        // password, an empty host and an empty scheme are refused.
        const Case cases[] = {
            {"https://10.1.2.3/raw/x?y=1", 0, "https", "10.1.2.3", 0, "raw/x", "y=1"},
            {"http://u:p@dev.local:8080/c#frag", 0, "http", "dev.local", 8080, "c", nullptr},
            {"http://dev:99999", 0, "http", "dev", 0, nullptr, nullptr},
            {"http://dev:80x", 0, "http", "dev", 0, nullptr, nullptr},
            {"http://dev:80x/p", 0, "http", "dev", 80, "p", nullptr},
            {"/relative/doc?q", 0, nullptr, nullptr, 0, "relative/doc", "q"},
            {"http://dev:/x", -1, nullptr, nullptr, 0, nullptr, nullptr},
            {"http://u@dev/x", -1, nullptr, nullptr, 0, nullptr, nullptr},
            {"http://u:p@/x", -1, nullptr, nullptr, 0, nullptr, nullptr},
            {"://dev/x", -1, nullptr, nullptr, 0, nullptr, nullptr},
            {"http:/dev/x", -1, nullptr, nullptr, 0, nullptr, nullptr},
            {"http://", -1, nullptr, nullptr, 0, nullptr, nullptr},
        };
        // Null and "" must stay distinct, and comparing through std::string is only allowed once
        // both pointers are known to be non-null.
        auto same = [](const char* expected, const char* actual) {
            return expected == nullptr ? actual == nullptr : actual != nullptr && std::string(expected) == actual;
        };
        for (const Case& c : cases)
        {
            // yuarel_parse cuts the text up in place and its results point into it, so it needs a
            // writable copy that lives through the comparisons. The table's literal stays whole
            // for the messages.
            std::string text = c.text;
            yuarel url;
            ASSERT_EQ(c.result, yuarel_parse(&url, text.data())) << c.text;
            if (c.result != 0)
                continue;
            EXPECT_TRUE(same(c.scheme, url.scheme)) << c.text;
            EXPECT_TRUE(same(c.host, url.host)) << c.text;
            EXPECT_EQ(c.port, url.port) << c.text;
            EXPECT_TRUE(same(c.path, url.path)) << c.text;
            EXPECT_TRUE(same(c.query, url.query)) << c.text;
        }
    }

}
