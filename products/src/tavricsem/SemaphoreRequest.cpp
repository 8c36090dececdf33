/*
 * Turns the text of a semaphore message into a SemaphoreRequest in two steps. A recursive scanner
 * first checks the whole text as JSON and, without building a tree, keeps the few values it needs
 * in a SemaphoreRequestFields, each with the kind it turned out to be. interpretSemaphoreRequest
 * then decides from those kinds and values whether they form a valid request, and converts the
 * numbers. Text that is not JSON gives no request at all, while JSON that is not a proper request
 * gives one whose outcome says so. The scan must succeed before its fields are interpreted, since
 * a failed scan leaves them half filled.
 */
#include "tavricsem/SemaphoreRequest.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "configuration/base/JsonNesting.h"
#include "configuration/base/WireText.h"
#include "shared/util/Utils.h"

namespace
{
    using Kind = SemaphoreRequestFields::Kind;
    using Value = SemaphoreRequestFields::Value;

    // Where a value's content goes: nowhere, or one of the request's keys.
    enum class Slot
    {
        // Content here is still checked as JSON, but nothing of it is stored.
        none,
        // The top value of the text, the one place where the root key is looked for.
        message,
        tvsem,
        type,
        id,
        token,
        maxOwners,
        ts,
        es,
        priority,
        refreshMs,
        userValue,
    };

    // Matches byte for byte, case included. An unknown key gets Slot::none, so extra members are
    // tolerated as long as their values are well-formed JSON.
    Slot slotOfKey(std::string_view key)
    {
        static constexpr std::pair<std::string_view, Slot> kKeys[] = {
            {SemaphoreMessage::kType, Slot::type},          {SemaphoreMessage::kId, Slot::id},
            {SemaphoreMessage::kToken, Slot::token},        {SemaphoreMessage::kMaxOwners, Slot::maxOwners},
            {SemaphoreMessage::kStamp, Slot::ts},           {SemaphoreMessage::kExpiry, Slot::es},
            {SemaphoreMessage::kPriority, Slot::priority},  {SemaphoreMessage::kRefreshMs, Slot::refreshMs},
            {SemaphoreMessage::kUserValue, Slot::userValue}};
        for (const auto& [name, slot] : kKeys)
        {
            if (key == name)
                return slot;
        }
        return Slot::none;
    }

    // Numbers are read in the C locale whatever the process's locale is.
    double parseReal(const char* begin, const char* end)
    {
        // Built on the first call and kept for the life of the process; the language runs this
        // initialisation once even when several threads arrive together. In a locale with a
        // decimal comma, plain strtod would stop at the point and read 1.5 as 1.
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
        char small[64];
        std::string large;
        const size_t length = static_cast<size_t>(end - begin);
        const char* text = small;
        // strtod_l needs a terminating zero, which the scanned text does not promise, so the
        // digits are copied. Up to 63 characters fit the stack buffer with their zero; longer ones
        // go to the heap.
        if (length < sizeof(small))
        {
            std::memcpy(small, begin, length);
            small[length] = '\0';
        }
        else
        {
            large.assign(begin, end);
            text = large.c_str();
        }
        return strtod_l(text, nullptr, cLocale);
    }

    // Writes one to four bytes, the lead byte telling the length and each later byte carrying six
    // bits. For 0xE9, 0xE9 >> 6 is 3 and gives 0xC3, and the low six bits, 0x29, give 0xA9. There
    // is no check for surrogates or values above 0x10FFFF: escape() refuses lone surrogates, and
    // its largest pair gives exactly 0x10FFFF.
    void appendUtf8(std::string& out, uint32_t codePoint)
    {
        if (codePoint < 0x80)
        {
            out.push_back(static_cast<char>(codePoint));
        }
        else if (codePoint < 0x800)
        {
            out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
            out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
        }
        else if (codePoint < 0x10000)
        {
            out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
            out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
        }
        else
        {
            out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
            out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
        }
    }

    // A recursive-descent JSON reader. The Slot passed down with each value says where that value
    // sits, so the same methods serve both stored and ignored content. A method that returns false
    // may leave `at` anywhere and fields partly written; every caller passes the failure straight
    // up, so nothing resumes from that state.
    class Scanner
    {
    public:
        Scanner(std::string_view text, SemaphoreRequestFields& fieldsIn)
            : at(reinterpret_cast<const unsigned char*>(text.data())), end(at + text.size()), fields(fieldsIn)
        {}

        // Accepts exactly one value with optional white space around it. Empty text fails in
        // value(), and anything after the value fails the last comparison.
        bool document()
        {
            // A byte order mark may open the text.
            if (end - at >= 3 && at[0] == 0xEF && at[1] == 0xBB && at[2] == 0xBF)
                at += 3;
            skipSpace();
            if (!value(0, Slot::message))
                return false;
            skipSpace();
            return at == end;
        }

    private:
        void skipSpace()
        {
            while (at != end && (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r'))
                ++at;
        }

        // Moves on only when the next byte is `c`, so callers can try one separator and then
        // another at the same position.
        bool take(unsigned char c)
        {
            if (at == end || *at != c)
                return false;
            ++at;
            return true;
        }

        // Null for the slots that hold no number, which tells record() to look at the id and token
        // kinds instead.
        Value* numberSlot(Slot slot)
        {
            switch (slot)
            {
            case Slot::type: return &fields.type;
            case Slot::maxOwners: return &fields.maxOwners;
            case Slot::ts: return &fields.ts;
            case Slot::es: return &fields.es;
            case Slot::priority: return &fields.priority;
            case Slot::refreshMs: return &fields.refreshMs;
            case Slot::userValue: return &fields.userValue;
            default: return nullptr;
            }
        }

        // What a key's value turned out to be; the text of ids and tokens is stored by string().
        void record(Slot slot, Kind kind, uint64_t bits = 0, double real = 0)
        {
            // A repeated key overwrites what the earlier one left, kind included, so the last one
            // counts: a string id followed by a numeric id ends as a non-string and the request is
            // refused.
            if (Value* v = numberSlot(slot))
                *v = Value{kind, bits, real};
            else if (slot == Slot::id)
                fields.idKind = kind;
            else if (slot == Slot::token)
                fields.tokenKind = kind;
        }

        // Reads one value of any kind. `depth` is the number of containers already open around it,
        // so an object or array starts at depth + 1. The slot is recorded before the content is
        // checked, which does no harm because malformed content fails the whole scan.
        bool value(size_t depth, Slot slot)
        {
            if (at == end)
                return false;
            switch (*at)
            {
            case '{':
                if (slot == Slot::message)
                    fields.messageIsObject = true;
                // An object is no valid value for a number, id or token, so its kind is noted as
                // other. Its members are stored only when the slot is message or tvsem; below any
                // other slot object() gives them Slot::none.
                record(slot, Kind::other);
                return object(depth + 1, slot);
            // Elements get Slot::none, so a root key inside a top-level array is not taken for a
            // message.
            case '[': record(slot, Kind::other); return array(depth + 1);
            case '"':
            {
                std::string* text = slot == Slot::id ? &fields.id : slot == Slot::token ? &fields.token : nullptr;
                // string() appends, so without this a repeated id "A" then "B" would read as "AB".
                if (text != nullptr)
                    text->clear();
                record(slot, Kind::string);
                return string(text);
            }
            case 't': record(slot, Kind::boolean, 1); return word("true");
            case 'f': record(slot, Kind::boolean, 0); return word("false");
            case 'n': record(slot, Kind::other); return word("null");
            // Any other byte lands here too; number() refuses whatever does not start with a minus
            // sign or a digit.
            default: return number(slot);
            }
        }

        // Compares just the word's own length. In "truex" the word matches, and the caller then
        // fails on the x, where it expects a separator or the end.
        bool word(std::string_view w)
        {
            if (static_cast<size_t>(end - at) < w.size() || std::memcmp(at, w.data(), w.size()) != 0)
                return false;
            at += w.size();
            return true;
        }

        bool object(size_t depth, Slot slot)
        {
            // Bounds the recursion, so deeply nested input is refused before it can exhaust the
            // stack.
            if (depth > ConfigurationObjects::kMaxJsonNesting)
                return false;
            ++at;
            skipSpace();
            if (take('}'))
                return true;
            for (;;)
            {
                // Also refuses a trailing comma: after "," the loop comes back here and needs
                // another key.
                if (at == end || *at != '"')
                    return false;
                std::string_view key;
                if (!keyText(key))
                    return false;
                skipSpace();
                if (!take(':'))
                    return false;
                skipSpace();
                // `key` may point into keyScratch, which a nested key can overwrite, so it has to
                // be turned into a slot before value() runs.
                Slot member = Slot::none;
                if (slot == Slot::message && key == SemaphoreMessage::kRoot)
                {
                    // A later "tvsem" replaces an earlier one whole.
                    const bool messageIsObject = fields.messageIsObject;
                    fields = SemaphoreRequestFields{};
                    // The reset also clears this flag, and interpretSemaphoreRequest fails a
                    // message without it.
                    fields.messageIsObject = messageIsObject;
                    // Only looks at the next byte; value() below reads it. If the last root value
                    // is, say, 5, the flag ends false and the request fails even though an earlier
                    // one was a good object.
                    fields.tvsemIsObject = at != end && *at == '{';
                    member = Slot::tvsem;
                }
                else if (slot == Slot::tvsem)
                {
                    member = slotOfKey(key);
                }
                if (!value(depth, member))
                    return false;
                skipSpace();
                if (take('}'))
                    return true;
                if (!take(','))
                    return false;
                skipSpace();
            }
        }

        bool array(size_t depth)
        {
            if (depth > ConfigurationObjects::kMaxJsonNesting)
                return false;
            ++at;
            skipSpace();
            if (take(']'))
                return true;
            for (;;)
            {
                // An empty place, as in [1,] or [,1], reaches number() with a bracket or comma and
                // fails.
                if (!value(depth, Slot::none))
                    return false;
                skipSpace();
                if (take(']'))
                    return true;
                if (!take(','))
                    return false;
                skipSpace();
            }
        }

        // A key as text: the bytes themselves when it holds no escape, else its decoded form.
        bool keyText(std::string_view& key)
        {
            // The scan uses its own pointer and leaves `at` on the opening quote, because string()
            // below has to start from there if the short way fails.
            const unsigned char* start = at + 1;
            const unsigned char* p = start;
            while (p != end && *p != '"' && *p != '\\' && *p >= 0x20 && *p < 0x80)
                ++p;
            if (p != end && *p == '"')
            {
                // The view points into the input text and copies nothing. It is taken only when
                // every byte up to the closing quote is plain ASCII.
                key = std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
                at = p + 1;
                return true;
            }
            keyScratch.clear();
            if (!string(&keyScratch))
                return false;
            key = keyScratch;
            return true;
        }

        // Four hex digits after "\u".
        bool hex4(uint32_t& out)
        {
            if (end - at < 4)
                return false;
            out = 0;
            for (int i = 0; i < 4; ++i)
            {
                const int d = Utils::hexDigitValue(static_cast<char>(*at++));
                if (d < 0)
                    return false;
                // Each digit shifts the earlier ones up four bits: "20AC" gives 0x2, 0x20, 0x20A,
                // 0x20AC.
                out = out << 4 | static_cast<uint32_t>(d);
            }
            return true;
        }

        // Entered with `at` just past the backslash. With a null `out` the escape is checked just
        // as strictly, but nothing is written.
        bool escape(std::string* out)
        {
            if (at == end)
                return false;
            const unsigned char c = *at++;
            char plain = 0;
            switch (c)
            {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u':
            {
                uint32_t codePoint = 0;
                if (!hex4(codePoint))
                    return false;
                // A low surrogate with no high one before it stands for no character and has no
                // UTF-8 form.
                if (codePoint >= 0xDC00 && codePoint <= 0xDFFF)
                    return false;
                if (codePoint >= 0xD800 && codePoint <= 0xDBFF)
                {
                    uint32_t low = 0;
                    // A high surrogate must be followed at once by an escaped low one.
                    if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    // Each half carries ten bits above 0x10000. For D83D and DE00 that is 0x10000
                    // + (0x3D << 10) + 0x200 = 0x1F600.
                    codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
                }
                if (out != nullptr)
                    appendUtf8(*out, codePoint);
                return true;
            }
            default: return false;
            }
            if (out != nullptr)
                out->push_back(plain);
            return true;
        }

        // Length of the well-formed UTF-8 sequence that starts at `at` with a byte above 127; 0
        // when it is ill-formed.
        size_t utf8Sequence() const
        {
            return ConfigurationObjects::utf8SequenceLength(
                std::string_view(reinterpret_cast<const char*>(at), static_cast<size_t>(end - at)), 0);
        }

        // A string from its opening quote; its decoded text is appended to `out` when given.
        bool string(std::string* out)
        {
            ++at;
            for (;;)
            {
                // Plain bytes are gathered into a run and appended together; each stop below
                // appends the run up to that point, and the next turn starts a new one.
                const unsigned char* run = at;
                while (at != end && *at >= 0x20 && *at < 0x80 && *at != '"' && *at != '\\')
                    ++at;
                if (at == end)
                    return false;
                const unsigned char c = *at;
                if (c >= 0x80)
                {
                    const size_t length = utf8Sequence();
                    if (length == 0)
                        return false;
                    at += length;
                    // `run` still marks the start of the plain bytes, so this one append takes
                    // them and the multi-byte sequence after them.
                    if (out != nullptr)
                        out->append(reinterpret_cast<const char*>(run), static_cast<size_t>(at - run));
                    continue;
                }
                if (out != nullptr)
                    out->append(reinterpret_cast<const char*>(run), static_cast<size_t>(at - run));
                if (c == '"')
                {
                    ++at;
                    return true;
                }
                if (c != '\\')
                    return false; // a control byte
                ++at;
                if (!escape(out))
                    return false;
            }
        }

        // At least one digit is required, which is what refuses "1." and "1e".
        bool digits()
        {
            const unsigned char* start = at;
            while (at != end && *at >= '0' && *at <= '9')
                ++at;
            return at != start;
        }

        // Checks the JSON number grammar while adding up the integer part, then records the value
        // as an unsigned integer, a signed integer or a real. Integers avoid the double on purpose
        // of exactness: above 2^53 a double cannot hold every one of them.
        bool number(Slot slot)
        {
            const unsigned char* start = at;
            const bool negative = take('-');
            if (at == end)
                return false;
            // The integer part, its magnitude kept while it fits 64 bits.
            uint64_t magnitude = 0;
            bool fits = true;
            if (*at == '0')
            {
                // Nothing more is read after a leading zero, so "01" yields 0 and the caller then
                // fails on the 1.
                ++at;
            }
            else if (*at >= '1' && *at <= '9')
            {
                for (; at != end && *at >= '0' && *at <= '9'; ++at)
                {
                    const uint64_t digit = *at - '0';
                    // Tests before multiplying, so the sum cannot overflow. With
                    // 1844674407370955161 read so far, a final 5 still fits and gives UINT64_MAX,
                    // while a final 6 does not. Once `fits` is false the magnitude is no longer
                    // used; parseReal reads the digits again.
                    if (magnitude > (UINT64_MAX - digit) / 10)
                        fits = false;
                    else
                        magnitude = magnitude * 10 + digit;
                }
            }
            else
            {
                return false;
            }
            bool integer = true;
            if (take('.'))
            {
                integer = false;
                if (!digits())
                    return false;
            }
            if (at != end && (*at == 'e' || *at == 'E'))
            {
                ++at;
                // Even a whole value such as 1e3 counts as a real from here on; wrapNumber later
                // turns it back into 1000.
                integer = false;
                if (at != end && (*at == '+' || *at == '-'))
                    ++at;
                if (!digits())
                    return false;
            }
            if (integer && fits && !negative)
            {
                record(slot, Kind::unsignedInteger, magnitude);
                return true;
            }
            // Reached with `fits` only by negative numbers. The limit is 2^63, the magnitude of
            // the smallest int64_t; -9223372036854775809 goes on as a real.
            if (integer && fits && magnitude <= uint64_t{1} << 63)
            {
                // Stored in two's complement: -1 becomes 2^64 - 1, so a later cast to a signed
                // type gives -1 back.
                record(slot, Kind::signedInteger, uint64_t{0} - magnitude);
                return true;
            }
            // Fractions, exponents and integers too large for 64 bits are reals; one too large
            // for a double is not JSON to the project's reader.
            const double real = parseReal(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(at));
            // Overflow such as 1e999 comes back from strtod_l as infinity and fails the whole
            // text, even under a key that is ignored.
            if (!std::isfinite(real))
                return false;
            record(slot, Kind::real, 0, real);
            return true;
        }

        // The next byte to read, at most `end`. It must stay declared before `end`, because the
        // constructor computes `end` from it and members are initialised in declaration order.
        const unsigned char* at;
        const unsigned char* end;
        SemaphoreRequestFields& fields;
        // Holds the decoded form of the latest key that needed decoding; the view keyText()
        // returned for it lasts until the next such key.
        std::string keyScratch;
    };

    // A number reduced modulo 2^64: integers keep their low bits; reals are truncated and
    // reduced with fmod, which is exact. Empty for any other kind, and for booleans unless the
    // key takes them as 1 and 0.
    std::optional<uint64_t> wrapNumber(const Value& value, bool acceptBool)
    {
        switch (value.kind)
        {
        case Kind::unsignedInteger:
        case Kind::signedInteger: return value.bits;
        case Kind::real:
        {
            // The reduction keeps the casts below defined, since converting a double outside the
            // range of uint64_t is not. 1e20 reduces to 7766279631452241920.
            const double reduced = std::fmod(std::trunc(value.real), 18446744073709551616.0);
            // fmod keeps the sign, so the magnitude is converted first and then negated modulo
            // 2^64: -1.5 truncates to -1 and becomes 2^64 - 1. A value like -0.5 truncates to
            // negative zero, which is not below 0, and gives 0.
            if (reduced < 0)
                return uint64_t{0} - static_cast<uint64_t>(-reduced);
            return static_cast<uint64_t>(reduced);
        }
        case Kind::boolean:
            if (!acceptBool)
                return std::nullopt;
            return value.bits;
        default: return std::nullopt;
        }
    }

    // Narrows by keeping the low bits and does not refuse a value out of range: 65537 read into a
    // uint16_t gives 1. `out` is left untouched when the kind is not acceptable.
    template <typename T>
    bool readAs(const Value& value, bool acceptBool, T& out)
    {
        const std::optional<uint64_t> v = wrapNumber(value, acceptBool);
        if (!v)
            return false;
        out = static_cast<T>(*v);
        return true;
    }

    // Ids and tokens are case-insensitive; only a to z change, so any other byte passes as it is.
    void upperCaseAscii(std::string& text)
    {
        for (char& c : text)
        {
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        }
    }

    // "i" and "t" are optional texts; wherever present they must be strings.
    bool textKindOk(Kind kind) { return kind == Kind::absent || kind == Kind::string; }
}

// Returns whether the text is well-formed JSON, not whether it is a request: "[]" succeeds with
// both object flags false. Earlier contents of `fields` are discarded.
bool scanSemaphoreRequest(std::string_view text, SemaphoreRequestFields& fields)
{
    fields = SemaphoreRequestFields{};
    Scanner scanner(text, fields);
    return scanner.document();
}

// Starts from a failed outcome and changes it only where a check settles the matter, so each early
// return reports failure. Callers must look at the outcome first: a failed request may already
// carry a type, an id and a token. The id and token are moved out, so `fields` cannot be
// interpreted a second time.
SemaphoreRequest interpretSemaphoreRequest(SemaphoreRequestFields& fields)
{
    using SemaphoreMessage::Type;
    SemaphoreRequest request;
    request.outcome = SemaphoreRequest::Outcome::failed;
    if (!fields.messageIsObject || !fields.tvsemIsObject)
        return request;
    // A boolean is taken as 1 or 0 here, as for most of the numbers; `ts` and `es` below refuse
    // it.
    if (!readAs(fields.type, true, request.typeValue))
        return request;
    // Tested before the cast to Type and before the other keys, so an unknown type is reported as
    // such even when its id is malformed. The test relies on every type lying between acquire and
    // query.
    if (request.typeValue < Type::acquire || request.typeValue > Type::query)
    {
        request.outcome = SemaphoreRequest::Outcome::unknownType;
        return request;
    }
    request.type = static_cast<Type>(request.typeValue);
    if (!textKindOk(fields.idKind) || !textKindOk(fields.tokenKind))
        return request;
    // A query needs neither id nor token, though the check above has already refused one that is
    // present and not a string.
    if (request.type == Type::query)
    {
        request.outcome = SemaphoreRequest::Outcome::ok;
        return request;
    }
    // Only an acquire has its numbers read. A release succeeds with id and token alone, whatever
    // its other keys hold.
    if (request.type == Type::acquire && !readAs(fields.maxOwners, true, request.maxOwners))
        return request;
    // For acquire and release both texts are required. An empty string passes, since only the kind
    // is tested.
    if (fields.idKind != Kind::string || fields.tokenKind != Kind::string)
        return request;
    request.id = std::move(fields.id);
    request.token = std::move(fields.token);
    upperCaseAscii(request.id);
    upperCaseAscii(request.token);
    if (request.type == Type::acquire &&
        (!readAs(fields.ts, false, request.ts) || !readAs(fields.es, false, request.es) ||
         !readAs(fields.priority, true, request.priority) || !readAs(fields.refreshMs, true, request.refreshMs) ||
         !readAs(fields.userValue, true, request.us)))
    {
        return request;
    }
    request.outcome = SemaphoreRequest::Outcome::ok;
    return request;
}

// No value means the text is not JSON; any other problem comes back as a request with a failed or
// unknownType outcome, so callers can tell the two apart.
std::optional<SemaphoreRequest> readSemaphoreRequest(std::string_view text)
{
    SemaphoreRequestFields fields;
    if (!scanSemaphoreRequest(text, fields))
        return std::nullopt;
    return interpretSemaphoreRequest(fields);
}
