/*
 * Matches LIKE and GLOB patterns against text with one recursive matcher, and registers it with
 * SQLite under the names of the built-in functions. A call enters through match(), which checks
 * the arguments, settles the escape character and builds a Matcher for that call. compare() walks
 * pattern and text together until it meets "%" or "*", then hands over to afterMatchAll(), which
 * calls compare() again at each candidate start. All levels of the recursion share one work
 * counter and one stop flag, so a passed deadline unwinds them all and ends as an SQLite error.
 */
#include "shared/storage/CallerPatterns.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>

#include "shared/storage/StatementDeadline.h"

namespace
{
    // Characters and pattern steps between two looks at the clock: tens of microseconds.
    constexpr uint64_t kWorkBetweenChecks = 1 << 16;

    // Zero can stand for "none" because a pattern character of 0 is the terminator, which ends
    // compare()'s loop before these fields are looked at.
    struct Rules
    {
        uint32_t matchAll; // "%" or "*"; 0 when it is the escape character
        uint32_t matchOne; // "_" or "?"; 0 when it is the escape character
        bool sets;         // GLOB's "[...]"
        bool noCase;       // LIKE: ASCII letters of either case match
    };

    constexpr Rules kGlob = {'*', '?', true, false};
    constexpr Rules kLike = {'%', '_', false, true};

    enum Outcome
    {
        matched,
        // This start failed but a later one may succeed: "%ab" on "abab" fails at the first "a",
        // with text left over, and matches at the second.
        notMatched,
        // No later start in the text can match either: the callers stop trying.
        cannotMatch,
        interrupted,
    };

    // Takes one character and moves `z` past it: the bytes C3 A9 give 0xC3 & 0x1f = 3, then (3 <<
    // 6) + 0x29 = 0xE9. A stray continuation byte (0x80 to 0xBF) comes back as its own value.
    uint32_t readUtf8(const unsigned char*& z)
    {
        uint32_t c = *z++;
        if (c < 0xc0)
        {
            return c;
        }
        c = c < 0xe0   ? c & 0x1f
            : c < 0xf0 ? c & 0x0f
            : c < 0xf8 ? c & 0x07
            : c < 0xfc ? c & 0x03
            : c < 0xfe ? c & 0x01
                       : 0;
        // The terminator is not a continuation byte, so a sequence cut short by the end of the
        // string stops there.
        while ((*z & 0xc0) == 0x80)
        {
            c = (c << 6) + (0x3f & *z++);
        }
        // Overlong forms, surrogates, 0xFFFE and 0xFFFF become the replacement character. Without
        // this C0 80 would decode to 0 and pass for the end of the string.
        if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE)
        {
            c = 0xFFFD;
        }
        return c;
    }

    // Steps over the terminator as well when it returns 0, so the caller must not read through the
    // same pointer again.
    uint32_t read(const unsigned char*& z) { return *z < 0x80 ? *z++ : readUtf8(z); }

    char lowerAscii(uint32_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }
    char upperAscii(uint32_t c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c); }

    class Matcher
    {
    public:
        Matcher(const Rules& rules, uint32_t escape, const StatementDeadline& deadline)
            : _rules(rules), _escape(escape), _deadline(deadline)
        {}

        // Both strings must end in a zero byte, and the pattern has to use up the text exactly.
        // Each nested call starts beyond one more "%" or "*", so the pattern's length bounds the
        // depth.
        Outcome compare(const unsigned char* pattern, const unsigned char* text)
        {
            if (spend(1))
            {
                return interrupted;
            }
            const unsigned char* escaped = nullptr; // one past the last escaped pattern character
            uint32_t c;
            while ((c = read(pattern)) != 0)
            {
                if (spend(1))
                {
                    return interrupted;
                }
                if (c == _rules.matchAll)
                {
                    return afterMatchAll(pattern, text);
                }
                if (c == _escape)
                {
                    if (!_rules.sets)
                    {
                        c = read(pattern);
                        if (c == 0)
                        {
                            return notMatched;
                        }
                        // Remembers that this character was escaped, so that the test for matchOne
                        // below takes it literally: with "\" as escape, "\_" matches "_" but not
                        // "x".
                        escaped = pattern;
                    }
                    else
                    {
                        if (!matchSet(pattern, text))
                        {
                            return notMatched;
                        }
                        continue;
                    }
                }
                const uint32_t c2 = read(text);
                if (c == c2)
                {
                    continue;
                }
                if (_rules.noCase && c < 0x80 && c2 < 0x80 && lowerAscii(c) == lowerAscii(c2))
                {
                    continue;
                }
                // The end of the text (c2 == 0) must fail here, since read() has already moved
                // `text` past its terminator.
                if (c == _rules.matchOne && pattern != escaped && c2 != 0)
                {
                    continue;
                }
                return notMatched;
            }
            return *text == 0 ? matched : notMatched;
        }

    private:
        // True once the deadline has passed; looks at the clock every kWorkBetweenChecks.
        bool spend(uint64_t work)
        {
            _work += work;
            if (_work >= kWorkBetweenChecks)
            {
                _work = 0;
                // The flag stays set once the deadline has passed, so every outer level sees it at
                // its next spend() without asking the clock again.
                _stopped = _stopped || _deadline.passed();
            }
            return _stopped;
        }

        // "[...]" against the next character of the text; `pattern` is past the "[".
        bool matchSet(const unsigned char*& pattern, const unsigned char*& text)
        {
            const uint32_t c = read(text);
            if (c == 0)
            {
                return false;
            }
            uint32_t prior = 0;
            bool seen = false;
            bool invert = false;
            uint32_t c2 = read(pattern);
            if (c2 == '^')
            {
                invert = true;
                c2 = read(pattern);
            }
            // A "]" directly after "[" or "[^" is a member of the set, not its end: "[]a]" matches
            // "]" or "a".
            if (c2 == ']')
            {
                seen = c == ']';
                c2 = read(pattern);
            }
            while (c2 != 0 && c2 != ']')
            {
                // A "-" makes a range only between two characters. In "[a-c-e]" the first one
                // gives a to c and clears `prior`, so the second is an ordinary member, as is "e".
                if (c2 == '-' && pattern[0] != ']' && pattern[0] != 0 && prior > 0)
                {
                    c2 = read(pattern);
                    seen = seen || (c >= prior && c <= c2);
                    prior = 0;
                }
                else
                {
                    seen = seen || c == c2;
                    prior = c2;
                }
                c2 = read(pattern);
            }
            // A set without its "]" matches nothing, even when inverted.
            return c2 != 0 && seen != invert;
        }

        // `pattern` is past a "%" or "*".
        Outcome afterMatchAll(const unsigned char* pattern, const unsigned char* text)
        {
            // Does not return notMatched: every start has been tried by the end, and an outer
            // wildcard could offer only a shorter rest of the same text. For "%a%b" on "aaaa" the
            // inner search finds no "b" and returns cannotMatch, so the outer one skips the other
            // three "a"s.
            uint32_t c;
            // Runs of "%" and "_" ("*" and "?"): each "_" takes one character of the text.
            while ((c = read(pattern)) == _rules.matchAll || (c == _rules.matchOne && _rules.matchOne != 0))
            {
                if (c == _rules.matchOne && read(text) == 0)
                {
                    return cannotMatch;
                }
            }
            if (c == 0)
            {
                return matched;
            }
            if (c == _escape)
            {
                if (!_rules.sets)
                {
                    c = read(pattern);
                    if (c == 0)
                    {
                        return cannotMatch;
                    }
                }
                else
                {
                    // A set right after the "*": try it at every start.
                    while (*text != 0)
                    {
                        // Backing up one byte lands on the "[", which compare() has to read again
                        // to recognise the set.
                        const Outcome outcome = compare(pattern - 1, text);
                        if (outcome != notMatched)
                        {
                            return outcome;
                        }
                        text += utf8Length(text);
                    }
                    return cannotMatch;
                }
            }
            // Try the rest of the pattern at each place the text holds c (in either case).
            if (c < 0x80)
            {
                // For LIKE the letter "a" gives the stop set "Aa"; for GLOB the second element is
                // already the terminator, leaving one character.
                const char stop[3] = {_rules.noCase ? upperAscii(c) : static_cast<char>(c),
                                      _rules.noCase ? lowerAscii(c) : '\0', '\0'};
                while (true)
                {
                    // strcspn passes over bytes far more cheaply than compare() does, so sixteen
                    // skipped bytes are charged as one unit of work.
                    const size_t skipped = std::strcspn(reinterpret_cast<const char*>(text), stop);
                    text += skipped;
                    if (*text == 0 || spend(skipped / 16))
                    {
                        return _stopped ? interrupted : cannotMatch;
                    }
                    ++text;
                    const Outcome outcome = compare(pattern, text);
                    if (outcome != notMatched)
                    {
                        return outcome;
                    }
                }
            }
            // Characters outside ASCII have no case folding, so one exact comparison per character
            // finds the starts.
            uint32_t c2;
            while ((c2 = read(text)) != 0)
            {
                if (spend(1))
                {
                    return interrupted;
                }
                if (c2 != c)
                {
                    continue;
                }
                const Outcome outcome = compare(pattern, text);
                if (outcome != notMatched)
                {
                    return outcome;
                }
            }
            return cannotMatch;
        }

        // Must advance as read() does, or a set would be tried in the middle of a character. C3 A9
        // counts 2, a stray continuation byte 1.
        static size_t utf8Length(const unsigned char* z)
        {
            size_t n = 1;
            if (z[0] >= 0xc0)
            {
                while ((z[n] & 0xc0) == 0x80)
                {
                    ++n;
                }
            }
            return n;
        }

        const Rules& _rules;
        const uint32_t _escape;
        const StatementDeadline& _deadline;
        uint64_t _work = 0;
        bool _stopped = false;
    };

    void answer(sqlite3_context* context, Outcome outcome)
    {
        if (outcome == interrupted)
        {
            // Makes the statement fail rather than report an unfinished comparison as no match.
            sqlite3_result_error_code(context, SQLITE_INTERRUPT);
            return;
        }
        sqlite3_result_int(context, outcome == matched ? 1 : 0);
    }

    // like(pattern, text[, escape]) and glob(pattern, text), as the operators call them.
    void match(sqlite3_context* context, int argc, sqlite3_value** argv, const Rules& base)
    {
        const auto* deadline = static_cast<const StatementDeadline*>(sqlite3_user_data(context));
        // As the library's own do, when it was built so.
        static const bool blobsNeverMatch = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
        if (blobsNeverMatch &&
            (sqlite3_value_type(argv[0]) == SQLITE_BLOB || sqlite3_value_type(argv[1]) == SQLITE_BLOB))
        {
            sqlite3_result_int(context, 0);
            return;
        }
        const unsigned char* pattern = sqlite3_value_text(argv[0]);
        const unsigned char* text = sqlite3_value_text(argv[1]);
        // The limit is read on each call (-1 leaves it unchanged), so a lower one set on the
        // connection after install() applies here. Asking for the text first makes the byte count
        // that of its UTF-8 form.
        if (sqlite3_value_bytes(argv[0]) >
            sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1))
        {
            sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
            return;
        }
        Rules rules = base;
        // GLOB treats "[" as its escape character, which is how compare() and afterMatchAll()
        // recognise a set.
        uint32_t escape = rules.sets ? '[' : 0;
        if (argc == 3)
        {
            const unsigned char* given = sqlite3_value_text(argv[2]);
            // Returning without a result yields SQL NULL, here as for a NULL pattern or text
            // below.
            if (given == nullptr)
            {
                return;
            }
            const unsigned char* end = given;
            const uint32_t character = read(end);
            // The empty string has to be tested first, because read() has then moved `end` beyond
            // the terminator.
            if (*given == 0 || *end != 0)
            {
                sqlite3_result_error(context, "ESCAPE expression must be a single character", -1);
                return;
            }
            escape = character;
            // An escape character that is also a wildcard loses its wildcard meaning: 'a%%' ESCAPE
            // '%' matches just "a%".
            if (escape == rules.matchAll)
            {
                rules.matchAll = 0;
            }
            if (escape == rules.matchOne)
            {
                rules.matchOne = 0;
            }
        }
        if (pattern != nullptr && text != nullptr)
        {
            Matcher matcher(rules, escape, *deadline);
            answer(context, matcher.compare(pattern, text));
        }
    }

    void like(sqlite3_context* context, int argc, sqlite3_value** argv) { match(context, argc, argv, kLike); }
    void glob(sqlite3_context* context, int argc, sqlite3_value** argv) { match(context, argc, argv, kGlob); }
}

namespace CallerPatterns
{
    bool install(sqlite3* db, const StatementDeadline* deadline)
    {
        void* data = const_cast<StatementDeadline*>(deadline);
        constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
        // Stops at the first registration that fails, which can leave the earlier ones in place on
        // the connection.
        return sqlite3_create_function(db, "like", 2, kFlags, data, like, nullptr, nullptr) == SQLITE_OK &&
               sqlite3_create_function(db, "like", 3, kFlags, data, like, nullptr, nullptr) == SQLITE_OK &&
               sqlite3_create_function(db, "glob", 2, kFlags, data, glob, nullptr, nullptr) == SQLITE_OK;
    }
}
