/*
 * Converts times, byte buffers, hex text and GUIDs to and from text, and cuts, cleans and expands
 * strings. Hex input is checked in full by one counting pass before a decoder writes anything, and
 * the node id functions pass their work to the GUID ones. Device ids run from file text through
 * trimming and a labelled hash to lower-case hex. Results go into the caller's buffers or new
 * strings, except for one per-thread buffer of bit text, so calls need no set order.
 */
#include "shared/util/Utils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <openssl/evp.h>
#include <sys/random.h>

#include "shared/util/UtilsFiles.h"

namespace Utils
{

    int hexDigitValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    namespace
    {

        constexpr char kUpperHex[] = "0123456789ABCDEF";
        constexpr char kLowerHex[] = "0123456789abcdef";

        bool isHexDigit(char c) { return hexDigitValue(c) >= 0; }

        // Independent of the locale: bytes outside A to Z, including those of UTF-8 sequences,
        // pass through unchanged.
        char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

        bool isHeaderSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

        // Counts the byte pairs of valid hex text, 0 when the text is not valid.
        size_t countHexPairs(const char* text, size_t length)
        {
            if (text == nullptr || text[0] == '\0' || length == 0)
                return 0;
            size_t p = 0;
            size_t pairs = 0;
            while (p < length && text[p] != '\0')
            {
                // Pairs must be complete: "ABC" fails here because its last digit has no partner,
                // and "AB::CD" fails because the second colon stands where a digit is due.
                if (p + 1 >= length || !isHexDigit(text[p]) || !isHexDigit(text[p + 1]))
                    return 0;
                ++pairs;
                // A colon may follow a pair but is not required, so "AB:CD", "ABCD" and "AB:CDEF"
                // are all valid. One at the very end, as in "AB:", makes the whole text invalid.
                if (p + 2 < length && text[p + 2] == ':')
                {
                    if (p + 3 >= length || text[p + 3] == '\0')
                        return 0;
                    p += 3;
                }
                else
                {
                    p += 2;
                }
            }
            // A terminator before the given length leaves p short of it, and the text is rejected
            // rather than accepted in part.
            return p == length ? pairs : 0;
        }

        Timepoint fromTimeT(time_t seconds) { return Timepoint(std::chrono::seconds(seconds)); }

    }

    std::string timepointStringIso8601(Timepoint tp)
    {
        // floor rounds towards the past, where a plain cast would round towards zero. Half a
        // second before the epoch thus becomes -1 and prints as 23:59:59 on the last day of 1969.
        const auto seconds = std::chrono::floor<std::chrono::seconds>(tp).time_since_epoch().count();
        const time_t t = static_cast<time_t>(seconds);
        struct tm parts
        {};
        if (gmtime_r(&t, &parts) == nullptr)
            return {};
        char text[64];
        // The fraction is a fixed ".000", as anything below a second was dropped above. A round
        // trip through timepointFromIso8601 therefore loses the microseconds.
        snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.000Z", static_cast<unsigned>(parts.tm_year + 1900),
                 static_cast<unsigned>(parts.tm_mon + 1), static_cast<unsigned>(parts.tm_mday),
                 static_cast<unsigned>(parts.tm_hour), static_cast<unsigned>(parts.tm_min),
                 static_cast<unsigned>(parts.tm_sec));
        return text;
    }

    Timepoint timepointFromIso8601(const char* text)
    {
        if (text == nullptr)
            return Timepoint{};
        struct tm parts
        {};
        // Parsing ends after the seconds and the rest is not looked at, so
        // "2024-01-02T03:04:05.250Z" gives the whole second 03:04:05.
        if (strptime(text, "%Y-%m-%dT%H:%M:%S", &parts) == nullptr)
            return Timepoint{};
        // timegm reads the fields as UTC; mktime would apply the host's time zone.
        return fromTimeT(timegm(&parts));
    }

    Timepoint makeTimepoint(int year, int month, int day, int hour, int minute, int second)
    {
        struct tm parts
        {};
        // struct tm counts years from 1900 and months from 0.
        parts.tm_year = year - 1900;
        parts.tm_mon = month - 1;
        parts.tm_mday = day;
        parts.tm_hour = hour;
        parts.tm_min = minute;
        parts.tm_sec = second;
        // timegm carries fields that are out of range into the next larger one, so month 13 of
        // 2023 becomes January 2024 instead of an error.
        return fromTimeT(timegm(&parts));
    }

    // A run of delimiters counts as one and no empty token is produced: ",a,,b," split at ","
    // gives "a" and "b", or "b" and "a" when reversed. With null or empty delimiters a non-empty
    // text comes back as a single token.
    std::vector<std::string> tokenize(const std::string& text, const char* delimiters, bool reverse)
    {
        std::vector<std::string> tokens;
        const char* set = delimiters != nullptr ? delimiters : "";
        size_t start = text.find_first_not_of(set);
        while (start != std::string::npos)
        {
            const size_t end = text.find_first_of(set, start);
            tokens.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
            start = end == std::string::npos ? end : text.find_first_not_of(set, end);
        }
        if (reverse)
            std::reverse(tokens.begin(), tokens.end());
        return tokens;
    }

    std::string& rtrim(std::string& text, const char* characters)
    {
        const size_t last = text.find_last_not_of(characters != nullptr ? characters : "");
        // Nothing to keep means that the text is empty or made up only of the given characters; it
        // is then cleared. An empty or null set leaves the text as it is.
        text.erase(last == std::string::npos ? 0 : last + 1);
        return text;
    }

    std::string& ltrim(std::string& text, const char* characters)
    {
        const size_t first = text.find_first_not_of(characters != nullptr ? characters : "");
        text.erase(0, first == std::string::npos ? text.size() : first);
        return text;
    }

    // Works on the caller's string and returns it. The right end goes first, so ltrim has fewer
    // characters to move.
    std::string& trim(std::string& text, const char* characters) { return ltrim(rtrim(text, characters), characters); }

    std::string replaceString(std::string text, const std::string& from, const std::string& to)
    {
        // An empty search text matches at every position without advancing, so the loop below
        // would never end.
        if (from.empty())
            return text;
        size_t pos = text.find(from);
        if (pos == std::string::npos)
            return text;
        // Built in one pass: replacing in place would move the tail once per occurrence.
        std::string result;
        result.reserve(text.size());
        size_t done = 0;
        for (; pos != std::string::npos; pos = text.find(from, done))
        {
            result.append(text, done, pos - done);
            result += to;
            // The search resumes after the match in the source text, so inserted text is never
            // searched again: replacing "a" with "aa" in "aba" gives "aabaa".
            done = pos + from.size();
        }
        result.append(text, done, std::string::npos);
        return result;
    }

    std::string replaceEnvPlaceHolders(const char* text)
    {
        if (text == nullptr)
            return {};
        std::string result(text);
        // Each round starts again from the beginning and expands the first placeholder with all
        // its identical copies, so "$@{A}/$@{A}" takes one round. Restarting is what picks up
        // placeholders that came in with a value.
        for (int replacements = 0; replacements < kMaxEnvReplacements; ++replacements)
        {
            const size_t open = result.find("$@{");
            if (open == std::string::npos)
                break;
            const size_t close = result.find('}', open + 3);
            if (close == std::string::npos)
                break;
            const std::string name = result.substr(open + 3, close - open - 3);
            char value[512] = {};
            // A variable that copyEnvVar does not deliver expands to nothing, which also removes
            // its placeholder, so the next round moves on to another.
            if (!copyEnvVar(name.c_str(), value, sizeof(value)))
                value[0] = '\0';
            std::string expanded = replaceString(result, result.substr(open, close - open + 1), value);
            // A value that doubles its own placeholder would grow the text without limit.
            if (expanded.size() > kMaxEnvExpandedLength)
                break;
            // Reached only within the length limit. When a limit ends the loop, the caller gets
            // the text of the last accepted round, with its remaining placeholders still in it.
            result = std::move(expanded);
        }
        return result;
    }

    std::string makeValidTavricId(const char* text)
    {
        if (text == nullptr)
            return {};
        std::string result(text);
        for (char& c : result)
        {
            const auto byte = static_cast<unsigned char>(c);
            // Keeps printable ASCII without the space and the four listed separators. Replacement
            // is per byte, so the length stays the same and a two-byte UTF-8 character becomes two
            // underscores. Different inputs can give the same result: "a b" and "a/b" both become
            // "a_b".
            if (byte < 0x21 || byte > 0x7E || c == ',' || c == '/' || c == ';' || c == '\\')
                c = '_';
        }
        return result;
    }

    const char* stristr(const char* text, const char* needle)
    {
        if (text == nullptr || needle == nullptr)
            return nullptr;
        // As with strstr, an empty needle matches at the start, even in an empty text.
        if (*needle == '\0')
            return text;
        for (const char* start = text; *start != '\0'; ++start)
        {
            const char* t = start;
            const char* n = needle;
            while (*t != '\0' && *n != '\0' && asciiLower(*t) == asciiLower(*n))
            {
                ++t;
                ++n;
            }
            // The whole needle was matched. If the text ended first, n still points at a character
            // and the search goes on.
            if (*n == '\0')
                return start;
        }
        return nullptr;
    }

    size_t extractTaggedHeaderValue(const char* text, const char* tag, char* out, size_t outSize, bool* found)
    {
        if (found != nullptr)
            *found = false;
        if (text == nullptr || tag == nullptr)
            return 0;
        const char* at = stristr(text, tag);
        if (at == nullptr)
            return 0;
        // Set before the value is examined, so a caller can tell a tag without a value (0 and
        // true) from a missing tag (0 and false).
        if (found != nullptr)
            *found = true;
        const char* p = at + std::strlen(tag);
        while (isHeaderSpace(*p))
            ++p;
        if (*p != '=')
            return 0;
        ++p;
        while (isHeaderSpace(*p))
            ++p;
        if (*p == '\0' || out == nullptr)
            return 0;
        size_t copied = 0;
        // Quotes let a value contain separators: for the tag "name", the text name="a;b" yields
        // a;b, while name=a;b yields only a.
        if (*p == '"' || *p == '\'')
        {
            const char quote = *p++;
            // Only the kind of quote that opened the value closes it, so the other kind may appear
            // inside. A missing closing quote ends the value at the end of the text.
            while (*p != '\0' && *p != quote && copied < outSize)
                out[copied++] = *p++;
            return copied;
        }
        while (*p != '\0' && !isHeaderSpace(*p) && *p != ',' && *p != ';' && copied < outSize)
            out[copied++] = *p++;
        // A count equal to outSize can mean that the value was cut off. The caller must use this
        // count as the length.
        return copied;
    }

    std::string secsToHumanString(uint64_t seconds)
    {
        struct Unit
        {
            uint64_t seconds;
            const char* format;
        };
        // Must run from the largest unit to the smallest, because each step leaves only its
        // remainder to the next. A year is 365 days and months are not used. 90061 seconds gives
        // "1 day, 1 hour, 1 minute, 1 second"; 0 gives an empty text.
        static constexpr Unit kUnits[] = {
            {31536000, "%llu year%s"}, {604800, "%llu week%s"}, {86400, "%llu day%s"},
            {3600, "%llu hour%s"},     {60, "%llu minute%s"},   {1, "%llu second%s"},
        };
        std::string result;
        for (const Unit& unit : kUnits)
        {
            const uint64_t count = seconds / unit.seconds;
            if (count == 0)
                continue;
            seconds %= unit.seconds;
            char part[64];
            snprintf(part, sizeof(part), unit.format, static_cast<unsigned long long>(count), count == 1 ? "" : "s");
            if (!result.empty())
                result += ", ";
            result += part;
        }
        return result;
    }

    char* utf8cpy(char* dst, const char* src, size_t n, bool terminate)
    {
        if (n == 0 || dst == nullptr)
            return dst;
        const char* source = src != nullptr ? src : "";
        // One byte is kept back for the terminator even when terminate is false, so at most n - 1
        // bytes are copied.
        size_t length = strnlen(source, n - 1);
        // Looks at the first byte left out: if it continues a UTF-8 character, the cut moves back
        // to that character's lead byte and drops it whole. With "aé" (61 C3 A9) and n = 3, length
        // goes from 2 to 1 and only "a" is copied. When the text fits, that byte is the terminator
        // and nothing is dropped.
        while (length > 0 && (static_cast<unsigned char>(source[length]) & 0xC0) == 0x80)
            --length;
        std::memcpy(dst, source, length);
        if (terminate)
            dst[length] = '\0';
        return dst;
    }

    std::vector<std::string> splitTagList(const char* text)
    {
        std::vector<std::string> tags;
        if (text == nullptr)
            return tags;
        // Taken by value so that trim can change it. Only spaces are trimmed, and a tag of nothing
        // but spaces is dropped: " a , ,b" gives "a" and "b".
        for (std::string tag : tokenize(text, ",", false))
        {
            trim(tag, " ");
            if (!tag.empty())
                tags.push_back(std::move(tag));
        }
        return tags;
    }

    // Tags must match exactly, including case. An empty list on either side gives false.
    bool isTagFromOneListInAnother(const std::vector<std::string>& a, const std::vector<std::string>& b)
    {
        for (const std::string& tag : a)
        {
            if (std::find(b.begin(), b.end(), tag) != b.end())
                return true;
        }
        return false;
    }

    // Only the pair is replaced: a lone "\r" stays, and "\r\r\n" becomes "\r\n" because the result
    // is not searched again.
    void convertDosToUnix(std::string& text) { text = replaceString(std::move(text), "\r\n", "\n"); }

    const char* byteBitsString(uint8_t value)
    {
        thread_local char bits[9];
        // The highest bit comes first, so 5 gives "00000101".
        for (int bit = 0; bit < 8; ++bit)
            bits[bit] = (value & (0x80 >> bit)) != 0 ? '1' : '0';
        bits[8] = '\0';
        return bits;
    }

    std::string bufferBitsString(const uint8_t* data, size_t length)
    {
        std::string result;
        if (data == nullptr)
            return result;
        for (size_t i = 0; i < length; ++i)
        {
            if (i > 0)
                result += ' ';
            // Appending copies the text out before the next call overwrites the shared buffer. The
            // bytes 5 and 255 give "00000101 11111111".
            result += byteBitsString(data[i]);
        }
        return result;
    }

    bool isValidHexString(const char* text, size_t length) { return countHexPairs(text, length) > 0; }

    size_t hexToBytesConstrained(const char* text, size_t length, uint8_t* out, size_t outCapacity)
    {
        // Validates the whole text and yields the exact output size, so out is untouched unless
        // everything is valid and fits.
        const size_t pairs = countHexPairs(text, length);
        if (pairs == 0 || out == nullptr || pairs > outCapacity)
            return 0;
        size_t written = 0;
        // Needs no bounds check on p, since countHexPairs has proved that this many pairs exist.
        // In "AB:CD" the first pair moves p to 2, the colon is skipped, and the second pair is
        // read at 3.
        for (size_t p = 0; written < pairs; ++p)
        {
            if (text[p] == ':')
                continue;
            out[written++] = static_cast<uint8_t>(hexDigitValue(text[p]) << 4 | hexDigitValue(text[p + 1]));
            ++p;
        }
        return written;
    }

    size_t hexStringToBytes(const char* text, uint8_t* out, size_t outCapacity)
    {
        if (text == nullptr || text[0] == '\0')
            return 0;
        return hexToBytesConstrained(text, std::strlen(text), out, outCapacity);
    }

    std::string bytesToHexStringWithSep(const uint8_t* data, size_t length, char separator)
    {
        std::string result;
        if (data == nullptr)
            return result;
        result.reserve(length * 3);
        for (size_t i = 0; i < length; ++i)
        {
            // A NUL separator stands for none, which is how bytesToHexString gets plain digits.
            // With ':' the bytes 0A FF give "0A:FF".
            if (i > 0 && separator != '\0')
                result += separator;
            result += kUpperHex[data[i] >> 4];
            result += kUpperHex[data[i] & 0x0F];
        }
        return result;
    }

    std::string bytesToHexString(const uint8_t* data, size_t length)
    {
        return bytesToHexStringWithSep(data, length, '\0');
    }

    // CRC-16 with polynomial 0x1021, start value 0xFFFF, highest bit first and no final inversion;
    // the ASCII text "123456789" gives 0x29B1. Null or empty data gives the start value, 0xFFFF.
    uint16_t crc16(const uint8_t* data, size_t length)
    {
        uint16_t crc = 0xFFFF;
        for (size_t i = 0; data != nullptr && i < length; ++i)
        {
            crc ^= static_cast<uint16_t>(data[i] << 8);
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>(crc << 1 ^ 0x1021) : static_cast<uint16_t>(crc << 1);
        }
        return crc;
    }

    std::string sha256Hex(const std::string& data)
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLength = 0;
        if (EVP_Digest(data.data(), data.size(), digest, &digestLength, EVP_sha256(), nullptr) != 1)
            return {};
        // The digits are upper case here; deviceIdOf lowers them for its own result.
        return bytesToHexString(digest, digestLength);
    }

    std::string deviceIdFromMachineIdFile(const char* path)
    {
        std::string machineId = readTextFile(path);
        // Without this, a line break at the end of the file would change the hash.
        trim(machineId, " \t\r\n");
        // An empty machine id is not hashed, because every host without one would then get the
        // same device id.
        return machineId.empty() ? "" : deviceIdOf(machineId);
    }

    std::string deviceIdOf(const std::string& text)
    {
        // The label makes the result differ from a plain SHA-256 of the same text. Changing it
        // changes every device id.
        std::string deviceId = sha256Hex(std::string(kDeviceIdLabel) + text);
        std::transform(deviceId.begin(), deviceId.end(), deviceId.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return deviceId;
    }

    std::string makeUuidString()
    {
        uint8_t bytes[16];
        size_t filled = 0;
        // getrandom can deliver fewer bytes than asked or be interrupted by a signal; both cases
        // continue from what is already filled. Any other error gives an empty text, never a
        // partly random id.
        while (filled < sizeof(bytes))
        {
            const ssize_t got = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
            if (got > 0)
                filled += static_cast<size_t>(got);
            else if (got < 0 && errno != EINTR)
                return {};
        }
        // Marks the value as a random UUID: the high half of byte 6 becomes the version, 4, and
        // the top two bits of byte 8 the variant, binary 10. For example AB becomes 4B in byte 6,
        // and FF becomes BF in byte 8.
        bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
        bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
        std::string text;
        stringFromGuid(bytes, &text);
        return text;
    }

    bool stringFromGuid(const uint8_t* bytes16, std::string* out)
    {
        // With nowhere to write, the call still counts as a success.
        if (out == nullptr)
            return true;
        static const uint8_t kZero[16] = {};
        const uint8_t* bytes = bytes16 != nullptr ? bytes16 : kZero;
        out->clear();
        out->reserve(38);
        out->push_back('{');
        for (int i = 0; i < 16; ++i)
        {
            // Hyphens before these bytes form groups of 8, 4, 4, 4 and 12 digits. The bytes are
            // written in memory order, with no swapping for endianness, and guidFromString reads
            // them back in the same order.
            if (i == 4 || i == 6 || i == 8 || i == 10)
                out->push_back('-');
            out->push_back(kLowerHex[bytes[i] >> 4]);
            out->push_back(kLowerHex[bytes[i] & 0x0F]);
        }
        out->push_back('}');
        return true;
    }

    bool guidFromString(const char* text, uint8_t* bytes16)
    {
        // Where each group starts in the text without its brace, and how many bytes it holds. The
        // first group takes 8 digits and a hyphen, so the second starts at 9.
        static constexpr struct
        {
            size_t offset;
            size_t bytes;
        } kGroups[] = {{0, 4}, {9, 2}, {14, 2}, {19, 2}, {24, 6}};

        uint8_t parsed[16];
        bool ok = text != nullptr;
        const size_t length = ok ? std::strlen(text) : 0;
        ok = ok && (length == 36 || length == 38);
        // An opening brace requires the closing one as the last of 38 characters.
        if (ok && text[0] == '{')
            ok = length == 38 && text[37] == '}';
        if (ok)
        {
            const char* start = text[0] == '{' ? text + 1 : text;
            size_t index = 0;
            for (const auto& group : kGroups)
            {
                for (size_t b = 0; ok && b < group.bytes; ++b)
                {
                    const int high = hexDigitValue(start[group.offset + 2 * b]);
                    const int low = hexDigitValue(start[group.offset + 2 * b + 1]);
                    // A bad digit ends the parsing of this group and all later ones. What parsed
                    // holds by then is discarded below.
                    ok = high >= 0 && low >= 0;
                    parsed[index++] = static_cast<uint8_t>(high << 4 | low);
                }
            }
        }
        // A null bytes16 only checks the text. On failure the output is zeroed, so a caller that
        // ignores the result sees the null id and not old data.
        if (bytes16 != nullptr)
        {
            if (ok)
                std::memcpy(bytes16, parsed, sizeof(parsed));
            else
                std::memset(bytes16, 0, sizeof(parsed));
        }
        return ok;
    }

    bool nodeIdFromString(const char* text, _TavricNodeId_t* id)
    {
        return guidFromString(text, id != nullptr ? id->bytes : nullptr);
    }

    bool stringFromNodeId(const _TavricNodeId_t* id, std::string* out)
    {
        return stringFromGuid(id != nullptr ? id->bytes : nullptr, out);
    }

    bool isNullNodeId(const _TavricNodeId_t* id)
    {
        // No id at all counts as the null id, in line with compareNodeId and stringFromNodeId,
        // which treat a null pointer as all zeros.
        if (id == nullptr)
            return true;
        return std::all_of(std::begin(id->bytes), std::end(id->bytes), [](uint8_t b) { return b == 0; });
    }

    int compareNodeId(const _TavricNodeId_t* a, const _TavricNodeId_t* b)
    {
        static const _TavricNodeId_t kNull{};
        const int order = std::memcmp((a != nullptr ? a : &kNull)->bytes, (b != nullptr ? b : &kNull)->bytes, 16);
        // memcmp promises only a sign, so the result is reduced to -1, 0 or 1. The order equals
        // that of the lower-case texts from stringFromNodeId.
        return order < 0 ? -1 : (order > 0 ? 1 : 0);
    }

    std::string stringFromTavricAlias(const _TavricAlias_t* alias)
    {
        if (alias == nullptr)
            return {};
        // Copies the raw bytes, not hex, and always the full array, so zero bytes in it stay part
        // of the string.
        return std::string(reinterpret_cast<const char*>(alias->bytes), sizeof(alias->bytes));
    }

}
