/*
 * Decides, character by character, what in a text may stand in a log line and rewrites each other
 * byte as a four-character hex escape. The scan and the copy share one classifier, so both agree
 * on what needs escaping. No state is kept between calls.
 */
#include "shared/logging/LogEscape.h"

#include <cstdint>

namespace
{
    constexpr size_t kEscapeLength = 4;

    bool isContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

    // The length of the character at `at` when it may stand as it is, 0 when its first byte must
    // be escaped.
    size_t safeCharacterLength(const uint8_t* at, size_t left)
    {
        const uint8_t lead = at[0];
        if (lead < 0x80)
        {
            return lead >= 0x20 && lead != 0x7F ? 1 : 0;
        }
        size_t length = 0;
        uint8_t low = 0x80;
        uint8_t high = 0xBF;
        // C0 and C1 could only begin overlong forms, so they match no range, keep length 0 and are
        // escaped.
        if (lead >= 0xC2 && lead <= 0xDF)
        {
            length = 2;
            // U+0080 to U+009F are the C1 controls.
            if (lead == 0xC2)
            {
                // C2 85 is therefore refused, while C2 A0 passes.
                low = 0xA0;
            }
        }
        else if (lead >= 0xE0 && lead <= 0xEF)
        {
            length = 3;
            // After E0, a second byte below A0 would make an overlong form: E0 80 AF fails, and
            // its three bytes are then escaped one by one.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
        }
        else if (lead >= 0xF0 && lead <= 0xF4)
        {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
        }
        // The length is checked before the second byte is read, so a character cut off by the end
        // of the text causes no read past it.
        if (length == 0 || left < length || at[1] < low || at[1] > high)
        {
            return 0;
        }
        for (size_t k = 2; k < length; ++k)
        {
            if (!isContinuation(at[k]))
            {
                return 0;
            }
        }
        return length;
    }
}

namespace LogEscape
{
    size_t firstUnsafe(std::string_view text)
    {
        const auto* const bytes = reinterpret_cast<const uint8_t*>(text.data());
        size_t at = 0;
        while (at < text.size())
        {
            // Most lines are printable ASCII throughout.
            if (bytes[at] >= 0x20 && bytes[at] < 0x7F)
            {
                ++at;
                continue;
            }
            const size_t length = safeCharacterLength(bytes + at, text.size() - at);
            if (length == 0)
            {
                return at;
            }
            at += length;
        }
        return text.size();
    }

    size_t escapeInto(std::string_view text, char* out, size_t capacity)
    {
        static constexpr char kHex[] = "0123456789ABCDEF";
        const auto* const bytes = reinterpret_cast<const uint8_t*>(text.data());
        size_t at = 0;
        size_t written = 0;
        while (at < text.size())
        {
            const size_t length = safeCharacterLength(bytes + at, text.size() - at);
            if (length == 0)
            {
                // Stopping here leaves a clean prefix: "abc" and a line break with capacity 6 give
                // just the three letters.
                if (capacity - written < kEscapeLength)
                {
                    break;
                }
                out[written++] = '\\';
                out[written++] = 'x';
                out[written++] = kHex[bytes[at] >> 4];
                out[written++] = kHex[bytes[at] & 0x0F];
                // Only the bad byte is consumed, so a good one behind it survives: C3 41 becomes
                // \xC3A.
                ++at;
                continue;
            }
            if (capacity - written < length)
            {
                break;
            }
            for (size_t k = 0; k < length; ++k)
            {
                out[written++] = static_cast<char>(bytes[at + k]);
            }
            at += length;
        }
        return written;
    }

    std::string escaped(std::string_view text)
    {
        // Sized for the worst case, every byte escaped, so nothing is cut; a letter and a line
        // break reserve 8 bytes and keep 5.
        std::string out(text.size() * kEscapeLength, '\0');
        out.resize(escapeInto(text, out.data(), out.size()));
        return out;
    }
}
