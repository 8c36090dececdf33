/*
 * Reads a blob's information straight from its JSON text, without building a document or copying
 * strings. PlainBlobInfo::read puts one Cursor over the text and lets readObject walk the members;
 * a key becomes an index, and a switch on that index picks the reader for its value. The Cursor is
 * shared down to the nested header, so the readers must run in text order. A refusal at any level
 * ends the whole read with no result, and the caller can turn to the document reader.
 */
#include "configuration/records/PlainBlobInfo.h"

#include "configuration/base/WireText.h"

#include <array>
#include <limits>
#include <type_traits>

namespace ConfigurationObjects
{
    namespace
    {
        // Moves forward only and has no way to step back. A failed string() or integer() may
        // already have consumed part of the value, so the caller has to give up the read.
        class Cursor
        {
        public:
            explicit Cursor(std::string_view text) : _text(text) {}

            bool atEnd() const { return _at == _text.size(); }

            void skipSpace()
            {
                while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
                    ++_at;
            }

            bool take(char c)
            {
                skipSpace();
                if (atEnd() || peek() != c)
                    return false;
                ++_at;
                return true;
            }

            bool takeWord(std::string_view word)
            {
                skipSpace();
                // substr shortens the piece at the end of the text, so a cut-off word such as
                // "tru" compares unequal and nothing is read past the end.
                if (_text.substr(_at, word.size()) != word)
                    return false;
                _at += word.size();
                return !followedByWordByte();
            }

            // A string without escapes or control bytes, of well-formed UTF-8.
            bool string(std::string_view& out)
            {
                if (!take('"'))
                    return false;
                const size_t begin = _at;
                while (!atEnd() && peek() != '"')
                {
                    // Where char is signed, bytes from 0x80 up are negative and would pass for
                    // control bytes in the comparison with 0x20, refusing valid UTF-8.
                    const auto byte = static_cast<unsigned char>(peek());
                    // The result is a view of the raw text, which cannot show an escape decoded,
                    // so a backslash ends the plain form.
                    if (byte == '\\' || byte < 0x20)
                        return false;
                    ++_at;
                }
                if (atEnd())
                    return false;
                out = _text.substr(begin, _at - begin);
                ++_at;
                return isWellFormedUtf8(out);
            }

            // An integer of JSON's form, with no fraction or exponent, of at most `maxPositive`,
            // or of at most `maxNegative` below zero.
            bool integer(uint64_t maxNegative, uint64_t maxPositive, bool& negative, uint64_t& magnitude)
            {
                skipSpace();
                negative = !atEnd() && peek() == '-';
                if (negative)
                    ++_at;
                const size_t first = _at;
                magnitude = 0;
                while (!atEnd() && peek() >= '0' && peek() <= '9')
                {
                    const auto digit = static_cast<uint64_t>(peek() - '0');
                    // Tests before multiplying, since the product could wrap. With
                    // 1844674407370955161 read so far, a next digit 5 just reaches the largest
                    // 64-bit value, while 6 is refused.
                    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10)
                        return false;
                    magnitude = magnitude * 10 + digit;
                    ++_at;
                }
                const size_t digits = _at - first;
                // Refuses a lone minus sign, leading zeros as in "007", and a number that runs on,
                // as in "12.5" or "1e3". A single "0" passes.
                if (digits == 0 || (digits > 1 && _text[first] == '0') || followedByWordByte())
                    return false;
                // Minus zero is not taken as plain. An unsigned target passes maxNegative 0, so
                // this line refuses negative numbers for it altogether.
                if (negative)
                    return magnitude != 0 && magnitude <= maxNegative;
                return magnitude <= maxPositive;
            }

        private:
            // Has no bounds check of its own; callers must test atEnd() first.
            char peek() const { return _text[_at]; }

            // A fraction, an exponent or more letters: not the plain form.
            bool followedByWordByte() const
            {
                if (atEnd())
                    return false;
                const char c = peek();
                return c == '.' || c == 'e' || c == 'E' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9');
            }

            std::string_view _text;
            size_t _at = 0;
        };

        // The limits come from the type of the target, so 65536 is refused for a uint16_t and not
        // cut to 0. The target is written only on success.
        template <typename T>
        bool readInteger(Cursor& cursor, T& out)
        {
            bool negative = false;
            uint64_t magnitude = 0;
            constexpr auto maxPositive = static_cast<uint64_t>(std::numeric_limits<T>::max());
            constexpr uint64_t maxNegative = std::is_signed_v<T> ? maxPositive + 1 : 0;
            if (!cursor.integer(maxNegative, maxPositive, negative, magnitude))
                return false;
            // Negates in two steps so that the lowest value never exists as a positive signed
            // number. For -2147483648 the magnitude less 1 is 2147483647; negated and lowered by 1
            // it gives the result.
            out = negative ? static_cast<T>(-static_cast<int64_t>(magnitude - 1) - 1) : static_cast<T>(magnitude);
            return true;
        }

        bool readBool(Cursor& cursor, bool& out)
        {
            if (cursor.takeWord("true"))
                out = true;
            else if (cursor.takeWord("false"))
                out = false;
            else
                return false;
            return true;
        }

        // Calls `member(key)` for each member of an object; false on a repeated key or a failed
        // member. Keys are at most `Keys` known ones, found by `indexOf`.
        template <size_t Keys, typename IndexOf, typename Member>
        bool readObject(Cursor& cursor, IndexOf indexOf, Member member)
        {
            if (!cursor.take('{'))
                return false;
            // The empty object is settled here, because the loop below demands a key each time
            // round. That also refuses a trailing comma, as in {"size":1,}.
            if (cursor.take('}'))
                return true;
            std::array<bool, Keys> seen{};
            do
            {
                std::string_view key;
                if (!cursor.string(key) || !cursor.take(':'))
                    return false;
                const size_t index = indexOf(key);
                // indexIn returns the number of keys for an unknown key, so the first test catches
                // it and also guards the access to seen.
                if (index >= Keys || seen[index])
                    return false;
                seen[index] = true;
                if (!member(index))
                    return false;
            } while (cursor.take(','));
            return cursor.take('}');
        }

        template <size_t N>
        size_t indexIn(const std::array<std::string_view, N>& keys, std::string_view key)
        {
            for (size_t i = 0; i < N; ++i)
            {
                if (keys[i] == key)
                    return i;
            }
            return N;
        }

        // The position of a key in these two arrays is the case number in the switch that uses it.
        // Reordering or inserting a key means renumbering that switch.
        constexpr std::array<std::string_view, 5> kHeaderKeys = {"pt", "marker", "seq", "ssrc", "ts"};
        constexpr std::array<std::string_view, 7> kKeys = {"size",  "source",    "target",        "payloadType",
                                                           "txnId", "rtpHeader", "txnTimeoutSecs"};

        bool readHeader(Cursor& cursor, PlainBlobInfo& info)
        {
            // A null header leaves the header fields at their defaults, with pt at -1, just as a
            // missing or an empty header does.
            if (cursor.takeWord("null"))
                return true;
            return readObject<kHeaderKeys.size()>(
                cursor, [](std::string_view key) { return indexIn(kHeaderKeys, key); },
                [&](size_t index) {
                    switch (index)
                    {
                    case 0: return readInteger(cursor, info.pt);
                    case 1: return readBool(cursor, info.marker);
                    case 2: return readInteger(cursor, info.seq);
                    case 3: return readInteger(cursor, info.ssrc);
                    // Index 4, "ts". readObject lets no index beyond the last key through, so
                    // default stands for one key only.
                    default: return readInteger(cursor, info.ts);
                    }
                });
        }
    }

    std::optional<PlainBlobInfo> PlainBlobInfo::read(std::string_view text)
    {
        Cursor cursor(text);
        PlainBlobInfo info;
        const bool plain = readObject<kKeys.size()>(
            cursor, [](std::string_view key) { return indexIn(kKeys, key); },
            [&](size_t index) {
                switch (index)
                {
                case 0: return readInteger(cursor, info.size);
                case 1: return cursor.string(info.source);
                case 2: return cursor.string(info.target);
                case 3: return readInteger(cursor, info.payloadType);
                case 4: return cursor.string(info.txnId);
                case 5: return readHeader(cursor, info);
                default: return readInteger(cursor, info.txnTimeoutSecs);
                }
            });
        // White space may follow the object, but other text after it refuses the whole input. "{}"
        // alone is accepted and gives the defaults.
        cursor.skipSpace();
        if (!plain || !cursor.atEnd())
            return std::nullopt;
        return info;
    }
}
