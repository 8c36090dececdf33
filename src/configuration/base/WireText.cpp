/*
 * Checks, repairs, escapes and cuts text held as raw bytes. One helper classifies the sequence at
 * a position as whole, ill-formed or cut short, and the repair, the validity check and the JSON
 * string writer advance by its answer, so a text that passes the check is also one the writer
 * accepts. Cutting to a length looks at continuation bits alone and therefore needs well-formed
 * input to end on a true character boundary.
 */
#include "configuration/base/WireText.h"

#include <algorithm>

namespace ConfigurationObjects
{
    namespace
    {
        // Length of the well-formed sequence starting at `pos` (1 to 4), or 0.
        // When the bytes end before a sequence that was well-formed so far,
        // `truncated` is set. Byte ranges follow the Unicode well-formedness
        // table, so overlongs, surrogates and values above U+10FFFF are refused
        // just as the strict writer refuses them.
        size_t wellFormedLength(std::string_view s, size_t pos, bool& truncated)
        {
            truncated = false;
            const auto at = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
            // Read without a bounds check: `pos` must lie inside the text.
            const uint8_t lead = at(pos);
            if (lead < 0x80)
            {
                return 1;
            }

            size_t length = 0;
            // Only the second byte can have a narrower range than 80 to BF, and the lead byte
            // decides it.
            uint8_t secondLow = 0x80;
            uint8_t secondHigh = 0xBF;
            // C0 and C1 could only start overlong forms of ASCII, so they end in the refusal
            // below, as do stray continuation bytes.
            if (lead >= 0xC2 && lead <= 0xDF)
            {
                length = 2;
            }
            else if (lead >= 0xE0 && lead <= 0xEF)
            {
                length = 3;
                if (lead == 0xE0)
                {
                    // A second byte under A0 would encode a value below U+0800, which fits in two
                    // bytes.
                    secondLow = 0xA0;
                }
                else if (lead == 0xED)
                {
                    // ED A0 would be U+D800, the first surrogate.
                    secondHigh = 0x9F;
                }
            }
            else if (lead >= 0xF0 && lead <= 0xF4)
            {
                length = 4;
                if (lead == 0xF0)
                {
                    // A second byte under 90 would encode a value below U+10000, which fits in
                    // three bytes.
                    secondLow = 0x90;
                }
                else if (lead == 0xF4)
                {
                    // F4 90 would begin U+110000, one past the last code point.
                    secondHigh = 0x8F;
                }
            }
            else
            {
                return 0;
            }

            for (size_t i = 1; i < length; ++i)
            {
                // Tested before the byte is read. E2 82 at the end of the text returns 0 with
                // `truncated` set; E2 41 returns 0 with it clear.
                if (pos + i >= s.size())
                {
                    truncated = true;
                    return 0;
                }
                const uint8_t low = (i == 1) ? secondLow : 0x80;
                const uint8_t high = (i == 1) ? secondHigh : 0xBF;
                if (at(pos + i) < low || at(pos + i) > high)
                {
                    return 0;
                }
            }
            return length;
        }

        // Bytes of an ill-formed run to replace with one U+FFFD: the lead plus
        // the continuation bytes that were valid so far (a maximal subpart).
        size_t maximalSubpart(std::string_view s, size_t pos)
        {
            // Tries ever longer prefixes while they still read as the start of a character. For E2
            // 82 41, the prefix E2 82 is merely cut short, so n becomes 2; adding 41 makes it
            // ill-formed, so two bytes are replaced and 41 is read afresh.
            size_t n = 1;
            while (pos + n < s.size() && n < 4)
            {
                bool truncated = false;
                const std::string_view prefix = s.substr(pos, n + 1);
                if (wellFormedLength(prefix, 0, truncated) == 0 && !truncated)
                {
                    break;
                }
                ++n;
            }
            return n;
        }
    }

    std::string validUtf8FromWire(std::string_view bytes)
    {
        static constexpr std::string_view replacement = "\xEF\xBF\xBD";

        std::string out;
        // Only a first estimate: one bad byte grows to the three bytes of U+FFFD.
        out.reserve(bytes.size());
        size_t pos = 0;
        while (pos < bytes.size())
        {
            bool truncated = false;
            const size_t length = wellFormedLength(bytes, pos, truncated);
            if (length > 0)
            {
                out.append(bytes.substr(pos, length));
                pos += length;
            }
            else if (truncated)
            {
                // A sequence counts as cut short only when it runs to the end of the bytes, so
                // nothing readable follows it.
                break;
            }
            else
            {
                out.append(replacement);
                // At least one byte is consumed, which keeps the loop moving.
                pos += maximalSubpart(bytes, pos);
            }
        }
        return out;
    }

    size_t utf8SequenceLength(std::string_view text, size_t pos)
    {
        bool truncated = false;
        return wellFormedLength(text, pos, truncated);
    }

    bool isWellFormedUtf8(std::string_view text)
    {
        size_t pos = 0;
        while (pos < text.size())
        {
            const size_t length = utf8SequenceLength(text, pos);
            if (length == 0)
            {
                return false;
            }
            pos += length;
        }
        return true;
    }

    bool appendJsonString(std::string& out, std::string_view text)
    {
        static constexpr char kHex[] = "0123456789abcdef";
        // Remembers the old end, so that a bad sequence found midway can take back the opening
        // quote and all that followed it.
        const size_t mark = out.size();
        out.push_back('"');
        size_t pos = 0;
        while (pos < text.size())
        {
            const auto byte = static_cast<uint8_t>(text[pos]);
            if (byte >= 0x80)
            {
                const size_t length = utf8SequenceLength(text, pos);
                if (length == 0)
                {
                    out.resize(mark);
                    return false;
                }
                out.append(text.substr(pos, length));
                pos += length;
                continue;
            }
            switch (byte)
            {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (byte < 0x20)
                {
                    out.append("\\u00");
                    out.push_back(kHex[byte >> 4]);
                    out.push_back(kHex[byte & 0x0F]);
                }
                else
                {
                    out.push_back(static_cast<char>(byte));
                }
            }
            ++pos;
        }
        out.push_back('"');
        return true;
    }

    std::string_view cutAtUtf8Boundary(std::string_view text, size_t maxBytes)
    {
        if (text.size() <= maxBytes)
        {
            return text;
        }
        // A continuation byte just past the cut means the cut falls inside a character, so step
        // back to its lead and drop it whole. For 61 E2 82 AC and a limit of 3, end goes 3, 2, 1
        // and "a" remains.
        size_t end = maxBytes;
        while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80)
        {
            --end;
        }
        return text.substr(0, end);
    }

    bool isSafePathComponent(std::string_view text)
    {
        if (text.find("..") != std::string_view::npos)
        {
            return false;
        }
        return std::none_of(text.begin(), text.end(), [](char c) {
            // Plain char may be signed; without the cast, bytes from 0x80 up would compare below
            // 0x20 and non-ASCII names would be refused.
            const auto byte = static_cast<uint8_t>(c);
            return c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F;
        });
    }

    std::array<uint8_t, 16> paddedAlias(std::string_view alias, size_t maxBytes)
    {
        std::array<uint8_t, 16> field;
        field.fill(' ');
        // The minimum keeps the copy inside the 16 bytes whatever limit is passed. Twenty ASCII
        // letters with a limit of 13 give 13 letters and three spaces.
        const std::string_view cut = cutAtUtf8Boundary(alias, std::min<size_t>(maxBytes, field.size()));
        std::copy(cut.begin(), cut.end(), field.begin());
        return field;
    }
}
