// URL, base64 and HTTP message texts (the first input byte chooses). A URL's parts come from the
// URL and its port is 0 to 65535; base64 that reads writes back to text that reads the same, and
// bytes written read back; HTTP messages parse into lower-case header names. The strict readers:
// every header and URL part lies inside its input, and a header block they take ends where the
// forgiving reader ends it.

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "shared/util/UtilsHttp.h"

namespace
{
    void checkUrl(const std::string& url)
    {
        std::string protocol, host, path;
        // Starts out of range, so the port check also fails if parseUrl leaves the port unset.
        int port = -1;
        Utils::parseUrl(url, protocol, host, port, path);
        FUZZ_CHECK(port >= 0 && port <= 65535);
        // Searching for an empty string finds it at 0, so a URL without a protocol or host passes.
        FUZZ_CHECK(url.find(protocol) != std::string::npos);
        FUZZ_CHECK(url.find(host) != std::string::npos);
        // The path must be the URL's tail: with 20 characters and a 5-character path, the
        // comparison starts at index 15.
        FUZZ_CHECK(path.empty() || (path[0] == '/' && url.compare(url.size() - path.size(), path.size(), path) == 0));
        Utils::getProtocolFromString(protocol);
    }

    void checkBase64(const std::string& text)
    {
        std::vector<uint8_t> bytes;
        if (Utils::base64Decode(text, bytes))
        {
            // Bytes are compared rather than text, so the input need not be spelled the way the
            // encoder would write it.
            const std::string again = Utils::base64Encode(bytes.data(), bytes.size());
            FUZZ_CHECK(again.size() % 4 == 0);
            std::vector<uint8_t> reread;
            FUZZ_CHECK(Utils::base64Decode(again, reread) && reread == bytes);
        }
        // Here the same input serves as raw bytes, so this half also runs for text that is not
        // base64.
        const std::string encoded = Utils::base64Encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        std::string decoded;
        FUZZ_CHECK(Utils::base64Decode(encoded, decoded) && decoded == text);
    }

    void checkHeaders(const Utils::HttpHeaders& headers)
    {
        for (const auto& [name, value] : headers)
        {
            // The cast matters because isupper is undefined for the negative values that bytes
            // above 0x7F have where char is signed.
            for (char c : name)
                FUZZ_CHECK(!std::isupper(static_cast<unsigned char>(c)));
            FUZZ_CHECK(value.find('\n') == std::string::npos);
        }
    }

    void checkMessages(const std::string& text)
    {
        const Utils::HttpResponse response = Utils::HttpResponse::parseHttpResponse(text);
        checkHeaders(response.headers);
        std::string error;
        response.isWebSocketUpgradeResponse("a2V5", error);
        const Utils::HttpRequest request = Utils::HttpRequest::parseHttpRequest(text);
        checkHeaders(request.headers);
        if (!request.isWebSocketUpgradeRequest(error))
            FUZZ_CHECK(!error.empty());
    }

    bool inside(const char* at, size_t length, const char* begin, size_t size)
    {
        // A null pointer passes only with length 0. With size 10, an empty part at offset 10 is
        // inside, but one byte there is not.
        return at == nullptr ? length == 0 : at >= begin && at + length <= begin + size;
    }

    void checkStrictMessages(const std::string& input)
    {
        // An exact copy, so that a read past the input is caught.
        const size_t size = input.size();
        const std::unique_ptr<char[]> exact(new char[size == 0 ? 1 : size]);
        std::memcpy(exact.get(), input.data(), size);
        const char* text = exact.get();

        phr_header headers[64];
        // The count goes in as the array's capacity and comes back as the number of headers
        // parsed.
        size_t count = 64;
        int minor = 0;
        int status = 0;
        const char* message = nullptr;
        size_t messageLength = 0;
        const int response =
            phr_parse_response(text, size, &minor, &status, &message, &messageLength, headers, &count, 0);
        // -1 is a malformed message, -2 an incomplete one, and a positive result is the number of
        // bytes consumed.
        FUZZ_CHECK(response >= -2 && (response < 0 || static_cast<size_t>(response) <= size) && count <= 64);
        // Runs after a failed parse too, so headers counted before the failure are checked as
        // well.
        for (size_t i = 0; i < count; ++i)
            FUZZ_CHECK(inside(headers[i].name, headers[i].name_len, text, size) &&
                       inside(headers[i].value, headers[i].value_len, text, size));
        if (response > 0)
        {
            FUZZ_CHECK(status >= 0 && status <= 999 && inside(message, messageLength, text, size));
            // Both are offsets just past the blank line: "HTTP/1.1 200 OK" followed by two CRLFs
            // gives 19.
            FUZZ_CHECK(Utils::findEndOfHeaders(input) == static_cast<size_t>(response));
        }

        // Restores the capacity, which the response parse overwrote; a leftover 3 would limit this
        // parse to three headers.
        count = 64;
        const int block = phr_parse_headers(text, size, headers, &count, 0);
        FUZZ_CHECK(block >= -2 && (block < 0 || static_cast<size_t>(block) <= size) && count <= 64);
    }

    void checkStrictUrl(const std::string& input)
    {
        // Stops at the first zero byte, so the length agrees with strlen. yuarel_parse writes
        // terminators into this copy and its parts point into it, so the copy must outlive them.
        std::string url(input.c_str());
        const size_t urlLength = url.size();
        yuarel parts;
        if (yuarel_parse(&parts, url.data()) == 0)
        {
            for (const char* part :
                 {parts.scheme, parts.username, parts.password, parts.host, parts.path, parts.query, parts.fragment})
                FUZZ_CHECK(part == nullptr ||
                           (part >= url.data() && part + std::strlen(part) <= url.data() + urlLength));
            FUZZ_CHECK(parts.port >= 0 && parts.port <= 65535);
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    // Without a selector byte there is nothing to choose by, and size - 1 below would wrap around.
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The remainder gives every byte value a check: 7 selects case 2.
    switch (data[0] % 5)
    {
    case 0: checkUrl(text); break;
    case 1: checkBase64(text); break;
    case 2: checkMessages(text); break;
    case 3: checkStrictMessages(text); break;
    default: checkStrictUrl(text); break;
    }
    return 0;
}
