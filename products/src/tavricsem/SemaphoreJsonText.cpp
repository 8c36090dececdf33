/*
 * Appends JSON strings and unsigned numbers to a string the caller owns. Both appendString and
 * stringLength classify bytes through needsEscape and shortEscape, so a change to either helper
 * keeps the written text and its foretold length in step.
 */
#include "tavricsem/SemaphoreJsonText.h"

#include <charconv>

namespace SemaphoreJsonText
{
    namespace
    {
        // The short escape of a byte, or 0 when it has none.
        char shortEscape(unsigned char c)
        {
            switch (c)
            {
            case '"': return '"';
            case '\\': return '\\';
            case '\b': return 'b';
            case '\t': return 't';
            case '\n': return 'n';
            case '\f': return 'f';
            case '\r': return 'r';
            default: return 0;
            }
        }

        bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }
    }

    void appendString(std::string& out, std::string_view text)
    {
        static constexpr char kHex[] = "0123456789abcdef";
        out.push_back('"');
        size_t runStart = 0;
        for (size_t i = 0; i < text.size(); ++i)
        {
            const auto c = static_cast<unsigned char>(text[i]);
            if (!needsEscape(c))
                continue;
            // Plain bytes are copied as one run when an escape interrupts them; the last run is
            // copied after the loop.
            out.append(text.data() + runStart, i - runStart);
            runStart = i + 1;
            if (const char e = shortEscape(c))
            {
                const char escaped[2] = {'\\', e};
                out.append(escaped, 2);
            }
            else
            {
                const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
                out.append(escaped, 6);
            }
        }
        out.append(text.data() + runStart, text.size() - runStart);
        out.push_back('"');
    }

    size_t stringLength(std::string_view text)
    {
        size_t length = 2;
        for (const char ch : text)
        {
            const auto c = static_cast<unsigned char>(ch);
            // The letter a, a quote and byte 0x01 give 2 + 1 + 2 + 6 = 11.
            length += !needsEscape(c) ? 1 : shortEscape(c) != 0 ? 2 : 6;
        }
        return length;
    }

    void appendUnsigned(std::string& out, uint64_t value)
    {
        // The largest value, 18446744073709551615, has 20 digits, so the conversion always fits.
        char digits[20];
        const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
        out.append(digits, end);
    }
}
