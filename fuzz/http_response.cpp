// HTTP responses and header blocks as devices send them, and URLs as they announce them: every
// header lies inside the input, a complete block is no longer than the input, and a URL splits
// into parts that lie inside its text.

#include <cstring>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "shared/discovery/HttpParser.h"
#include "shared/discovery/UrlParser.h"

namespace
{
    bool inside(const char* at, size_t length, const char* begin, size_t size)
    {
        return at == nullptr ? length == 0 : at >= begin && at + length <= begin + size;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    const std::unique_ptr<char[]> exact(new char[size == 0 ? 1 : size]);
    std::memcpy(exact.get(), data, size);
    const char* text = exact.get();

    phr_header headers[64];
    size_t count = 64;
    int minor = 0;
    int status = 0;
    const char* message = nullptr;
    size_t messageLength = 0;
    const int response = phr_parse_response(text, size, &minor, &status, &message, &messageLength, headers, &count, 0);
    FUZZ_CHECK(response >= -2 && (response < 0 || static_cast<size_t>(response) <= size) && count <= 64);
    for (size_t i = 0; i < count; ++i)
        FUZZ_CHECK(inside(headers[i].name, headers[i].name_len, text, size) &&
                   inside(headers[i].value, headers[i].value_len, text, size));
    if (response > 0)
        FUZZ_CHECK(status >= 0 && status <= 999 && inside(message, messageLength, text, size));

    count = 64;
    const int block = phr_parse_headers(text, size, headers, &count, 0);
    FUZZ_CHECK(block >= -2 && (block < 0 || static_cast<size_t>(block) <= size) && count <= 64);

    std::string url(text, size);
    url.resize(std::strlen(url.c_str()));
    const size_t urlLength = url.size();
    yuarel parts;
    if (yuarel_parse(&parts, url.data()) == 0)
    {
        for (const char* part : {parts.scheme, parts.host, parts.path, parts.query, parts.fragment})
            FUZZ_CHECK(part == nullptr || (part >= url.data() && part + std::strlen(part) <= url.data() + urlLength));
        FUZZ_CHECK(parts.port >= 0 && parts.port <= 65535);
    }
    return 0;
}
