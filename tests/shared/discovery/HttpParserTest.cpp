/*
 * Runs the HTTP and URL parsers over tables of literal texts and compares result codes and
 * extracted parts. Response rows go through a helper that copies what it needs out of the parser's
 * pointers. Header blocks without a status line, as datagrams carry them, are parsed directly. URL
 * rows are parsed in a mutable copy, because the parser works in place.
 */
#include <gtest/gtest.h>

#include <string>

#include "shared/discovery/HttpParser.h"
#include "shared/discovery/UrlParser.h"

namespace
{
    // Holds copies of the first header's text, so a result outlives the parser's pointers into the
    // input.
    struct Parsed
    {
        int result = 0;
        int status = 0;
        size_t headers = 0;
        std::string firstName;
        std::string firstValue;
    };

    // The header count goes in as the capacity and comes back as the number read. The capacity
    // must not exceed the 70 entries of the local array; the default of 64 is the limit that the
    // table tests.
    Parsed parseResponse(const std::string& text, size_t capacity = 64)
    {
        Parsed out;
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

    // Ends without the empty line that closes a header block, so the caller has to add it.
    std::string headerLines(int count)
    {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += "X-" + std::to_string(i) + ": v\r\n";
        return text;
    }
}

TEST(HttpParserTest, ResponseResults)
{
    struct Case
    {
        std::string text;
        int result;
        int status;
        size_t headers;
    };
    // The blank and tab after the 5 must be trimmed from the value, which the last check of this
    // test confirms.
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5 \t\r\nServer: x\r\n\r\nhello";
    // A positive result is the number of bytes up to and including the empty line, so the first
    // row leaves out the 5 bytes of "hello". In the second row 13 bytes of status line, 4 of
    // header and 1 of empty line make 18. A result of -1 means malformed and -2 means cut short. A
    // header counts once its line end is complete: "A: b\r\n" gives 1, "A: b\r" gives 0.
    const Case cases[] = {
        {ok, static_cast<int>(ok.size() - 5), 200, 2},
        {"HTTP/1.0 404\nA:b\n\n", 18, 404, 1},
        {"HTTP/1.1 200 OK\r\nA: b\r\n", -2, 200, 1},
        {"HTTP/1.1 200 OK\r\nA: b\r", -2, 200, 0},
        {"HTT", -2, 0, 0},
        {"HTTX/1.1 200 OK\r\n\r\n", -1, 0, 0},
        {"HTTP/1.1 20 OK\r\n\r\n", -1, 0, 0},
        {"HTTP/1.1 200OK\r\n\r\n", -1, 0, 0},
        {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", -1, 200, 0},
        {"HTTP/1.1 200 OK\r\n: x\r\n\r\n", -1, 200, 0},
        {"HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n", -1, 200, 0},
        {"HTTP/1.1 200 OK\r\n" + headerLines(64) + "\r\n", static_cast<int>(17 + headerLines(64).size() + 2), 200, 64},
        {"HTTP/1.1 200 OK\r\n" + headerLines(65) + "\r\n", -1, 200, 64},
    };
    for (const Case& c : cases)
    {
        const Parsed parsed = parseResponse(c.text);
        EXPECT_EQ(c.result, parsed.result) << c.text.substr(0, 40);
        // For malformed input the count is compared just where the row expects one above zero, as
        // with 65 headers, where 64 were stored before the refusal.
        if (c.result != -1 || c.headers > 0)
        {
            EXPECT_EQ(c.headers, parsed.headers) << c.text.substr(0, 40);
        }
        // The status column of the rows that fail is not compared.
        if (c.result > 0)
        {
            EXPECT_EQ(c.status, parsed.status);
        }
    }
    const Parsed first = parseResponse(ok);
    EXPECT_EQ("Content-Length", first.firstName);
    EXPECT_EQ("5", first.firstValue);
}

TEST(HttpParserTest, HeadersAloneWithAContinuationLine)
{
    const std::string text = "LOCATION: http://a/b\r\n  more\r\nX-Y:z\r\n\r\n";
    phr_header headers[4];
    size_t count = 4;
    EXPECT_EQ(static_cast<int>(text.size()), phr_parse_headers(text.data(), text.size(), headers, &count, 0));
    ASSERT_EQ(3u, count);
    // A continuation line takes an entry of its own with a null name, so three lines fill three
    // entries, and code that reads names has to allow for null.
    EXPECT_EQ(nullptr, headers[1].name);
    EXPECT_EQ("more", std::string(headers[1].value, headers[1].value_len));
    EXPECT_EQ("z", std::string(headers[2].value, headers[2].value_len));

    // A datagram without the final empty line still yields the headers read before its end.
    const std::string cut = "A: 1\r\nB: 2\r\nC: 3";
    // The first call left 3 here, and the parser takes the value as its capacity, so it has to be
    // set again.
    count = 4;
    EXPECT_EQ(-2, phr_parse_headers(cut.data(), cut.size(), headers, &count, 0));
    EXPECT_EQ(2u, count);
}

TEST(UrlParserTest, SplitsUrls)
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
    // A port that is out of range or has trailing characters reads as 0, the same as no port,
    // while an empty one after the colon refuses the whole URL. So does a user name without a
    // password. The path comes back without its leading slash.
    const Case cases[] = {
        {"https://10.1.2.3/raw/x?y=1", 0, "https", "10.1.2.3", 0, "raw/x", "y=1"},
        {"http://u:p@dev.local:8080/c#frag", 0, "http", "dev.local", 8080, "c", nullptr},
        {"http://dev:99999", 0, "http", "dev", 0, nullptr, nullptr},
        {"http://dev:80x", 0, "http", "dev", 0, nullptr, nullptr},
        {"/relative/doc?q", 0, nullptr, nullptr, 0, "relative/doc", "q"},
        {"http://dev:/x", -1, nullptr, nullptr, 0, nullptr, nullptr},
        {"http://u@dev/x", -1, nullptr, nullptr, 0, nullptr, nullptr},
        {"http://u:p@/x", -1, nullptr, nullptr, 0, nullptr, nullptr},
        {"://dev/x", -1, nullptr, nullptr, 0, nullptr, nullptr},
        {"http:/dev/x", -1, nullptr, nullptr, 0, nullptr, nullptr},
        {"http://", -1, nullptr, nullptr, 0, nullptr, nullptr},
    };
    // A null expectation means that the part must be absent, which differs from being empty.
    auto same = [](const char* expected, const char* actual) {
        return expected == nullptr ? actual == nullptr : actual != nullptr && std::string(expected) == actual;
    };
    for (const Case& c : cases)
    {
        // The parser writes terminators into this text and its results point into it, so each row
        // needs its own copy that lives until the checks are done.
        std::string text = c.text;
        yuarel url;
        ASSERT_EQ(c.result, yuarel_parse(&url, text.data())) << c.text;
        // After a refusal the parts are not read, and the nulls in those rows just fill the
        // columns.
        if (c.result != 0)
            continue;
        EXPECT_TRUE(same(c.scheme, url.scheme)) << c.text;
        EXPECT_TRUE(same(c.host, url.host)) << c.text;
        EXPECT_EQ(c.port, url.port) << c.text;
        EXPECT_TRUE(same(c.path, url.path)) << c.text;
        EXPECT_TRUE(same(c.query, url.query)) << c.text;
    }
}
