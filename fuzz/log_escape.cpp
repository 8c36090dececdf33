// Text as a peer sends it, escaped for a log line: what comes out is printable throughout, reads
// back as what went in, and a line cut to any length ends on a whole escape or character.

#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "shared/logging/LogEscape.h"

namespace
{
    int hexValue(char c) { return c >= '0' && c <= '9' ? c - '0' : (c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1); }

    // Reads the escapes back; the text holds no backslash of its own.
    std::string unescaped(const std::string& text)
    {
        std::string out;
        for (size_t k = 0; k < text.size(); ++k)
        {
            if (text[k] == '\\')
            {
                FUZZ_CHECK(k + 4 <= text.size());
                FUZZ_CHECK(text[k + 1] == 'x' && hexValue(text[k + 2]) >= 0 && hexValue(text[k + 3]) >= 0);
                out.push_back(static_cast<char>(hexValue(text[k + 2]) * 16 + hexValue(text[k + 3])));
                k += 3;
                continue;
            }
            out.push_back(text[k]);
        }
        return out;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string escaped = LogEscape::escaped(text);
    FUZZ_CHECK(LogEscape::firstUnsafe(escaped) == escaped.size());
    FUZZ_CHECK(escaped.size() <= 4 * size);
    if (text.find('\\') == std::string_view::npos)
        FUZZ_CHECK(unescaped(escaped) == text);
    if (LogEscape::firstUnsafe(text) == size)
        FUZZ_CHECK(escaped == text);
    // Any room gives a prefix of the whole that ends on a boundary.
    std::vector<char> cut(escaped.size() + 1);
    const size_t room = size == 0 ? 0 : data[0] % (escaped.size() + 1);
    const size_t written = LogEscape::escapeInto(text, cut.data(), room);
    FUZZ_CHECK(written <= room);
    FUZZ_CHECK(std::string_view(cut.data(), written) == std::string_view(escaped).substr(0, written));
    FUZZ_CHECK(LogEscape::firstUnsafe(std::string_view(cut.data(), written)) == written);
    FUZZ_CHECK(room - written < 4 || written == escaped.size());
    return 0;
}
