/*
 * Checks how semaphore requests are read: which texts are taken at all, what is made of them, and
 * whether a full acquire keeps its values. readSemaphoreRequest answers in two stages, and the
 * tests keep them apart. An empty optional means the text was not taken as JSON; a filled one
 * carries an outcome, which is still failed for good JSON that holds no usable request.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "configuration/base/JsonNesting.h"
#include "tavricsem/SemaphoreRequest.h"

namespace
{
    using Outcome = SemaphoreRequest::Outcome;

    // Wraps inner in the given number of arrays: nested(2, "") gives [[]]. The brackets balance,
    // so what remains to be refused is the depth or inner.
    std::string nested(size_t levels, const std::string& inner)
    {
        return std::string(levels, '[') + inner + std::string(levels, ']');
    }

    // The reader must take exactly the texts the project's JSON reader takes, less those with a NUL
    // byte: a text it takes that the other refuses would be answered where it was refused before,
    // and the reverse.
    TEST(SemaphoreRequestReader, TakesExactlyWhatTheJsonReaderTakes)
    {
        // No verdict stands beside a text, because the JSON reader supplies it in the loop below.
        // The two NUL rows pass their length of 7, since a std::string built from the bare literal
        // would end at the NUL and the second row would become plain valid JSON. In the nesting
        // rows the object takes one level itself, so kMaxJsonNesting - 1 arrays inside it reach
        // the limit and kMaxJsonNesting pass it.
        const std::vector<std::string> texts = {
            "",
            " ",
            "{}",
            " \t\r\n{ \"tvsem\" : { \"ty\" : 3 } } \n",
            "\xEF\xBB\xBF{\"tvsem\":{\"ty\":3}}",
            "\xEF\xBB{\"tvsem\":{\"ty\":3}}",
            "{\"tvsem\":{\"ty\":3}}\xEF\xBB\xBF",
            "{\"tvsem\":{\"ty\":3}} x",
            "{\"tvsem\":{\"ty\":3}}{}",
            "{\"tvsem\":{\"ty\":3},}",
            "{\"tvsem\":{\"ty\":3}",
            "{'tvsem':{}}",
            "{tvsem:{}}",
            "{\"a\":[1,2,]}",
            "{\"a\":[,]}",
            "{\"a\" 1}",
            "[true,false,null]",
            "[tru]",
            "[nulll]",
            "[True]",
            // numbers
            "[0,-0,1,-1,0.5,-0.5,1e2,1E+2,1e-2,-1.5e-300]",
            "[01]",
            "[-01]",
            "[1.]",
            "[.5]",
            "[+1]",
            "[-]",
            "[1e]",
            "[1e+]",
            "[0x10]",
            "[1e400]",
            "[-1e400]",
            "[1e-400]",
            "[18446744073709551616]",
            "[-9223372036854775809]",
            "[123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890]",
            "[NaN]",
            "[Infinity]",
            // strings and escapes
            "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]",
            "[\"\\a\"]",
            "[\"\\u0041\\u00e9\\u20AC\"]",
            "[\"\\u004\"]",
            "[\"\\u00G1\"]",
            "[\"\\uD83D\\uDE00\"]",
            "[\"\\uD83D\"]",
            "[\"\\uD83Dx\"]",
            "[\"\\uD83D\\u0041\"]",
            "[\"\\uDE00\"]",
            "[\"\\u0000\"]",
            std::string("[\"a\0b\"]", 7),
            std::string("[\"ab\"]\0", 7),
            "[\"tab\there\"]",
            "[\"\x1f\"]",
            "[\"\x7f\"]",
            "[\"unterminated]",
            // UTF-8
            "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"]",
            "[\"\x80\"]",
            "[\"\xC0\x80\"]",
            "[\"\xC1\xBF\"]",
            "[\"\xC3\"]",
            "[\"\xE0\x80\x80\"]",
            "[\"\xE0\xA0\x80\"]",
            "[\"\xED\x9F\xBF\"]",
            "[\"\xED\xA0\x80\"]",
            "[\"\xEF\xBF\xBF\"]",
            "[\"\xF0\x8F\xBF\xBF\"]",
            "[\"\xF4\x90\x80\x80\"]",
            "[\"\xF5\x80\x80\x80\"]",
            "[\"\xE2\x82\"]",
            "[\"\xF0\x9F\x98\"]",
            "{\"\xFF\":1}",
            "{\"\\u0074vsem\":{\"ty\":3}}",
            // nesting at and beyond the limit
            nested(ConfigurationObjects::kMaxJsonNesting, ""),
            nested(ConfigurationObjects::kMaxJsonNesting + 1, ""),
            "{\"tvsem\":" + nested(ConfigurationObjects::kMaxJsonNesting - 1, "") + "}",
            "{\"tvsem\":" + nested(ConfigurationObjects::kMaxJsonNesting, "") + "}",
        };
        for (const std::string& text : texts)
        {
            // The JSON reader would stop at a NUL byte; a request is the blob's bytes exactly.
            const bool json = text.find('\0') == std::string::npos &&
                              !ConfigurationObjects::parseJsonOrDiscarded(text).is_discarded();
            // Only has_value() is compared, not the outcome: {} is JSON, so it needs a value
            // although it has no tvsem. A text with a NUL byte makes json false without asking the
            // JSON reader.
            EXPECT_EQ(readSemaphoreRequest(text).has_value(), json) << "text: " << text;
        }
    }

    // What a JSON text asks for: the outcome and, where it is a request, its fields.
    TEST(SemaphoreRequestReader, ReadsTheRequestTheTextHolds)
    {
        // The defaults let a row stop early: the query row gives only its type, and so also
        // demands that id and token stay empty.
        struct Row
        {
            const char* what;
            std::string text;
            Outcome outcome;
            int32_t type = 0;
            std::string id = "";
            std::string token = "";
        };
        const std::vector<Row> rows = {
            {"query", R"({"tvsem":{"ty":3}})", Outcome::ok, 3},
            {"release", R"({"tvsem":{"ty":2,"i":"door","t":"a1"}})", Outcome::ok, 2, "DOOR", "A1"},
            {"ty as true", R"({"tvsem":{"ty":true,"i":"d","t":"t","x":1,"ts":1,"es":2,"p":0,"r":0,"us":0}})",
             Outcome::ok, 1, "D", "T"},
            {"ty 2.9", R"({"tvsem":{"ty":2.9,"i":"d","t":"t"}})", Outcome::ok, 2, "D", "T"},
            {"ty wraps to 3", R"({"tvsem":{"ty":4294967299}})", Outcome::ok, 3},
            {"ty 0", R"({"tvsem":{"ty":0}})", Outcome::unknownType, 0},
            {"ty -1", R"({"tvsem":{"ty":-1}})", Outcome::unknownType, -1},
            {"ty null", R"({"tvsem":{"ty":null}})", Outcome::failed},
            {"message an array", R"([{"tvsem":{"ty":3}}])", Outcome::failed},
            {"message a number", "3", Outcome::failed},
            {"no tvsem", R"({"other":{"ty":3}})", Outcome::failed},
            {"tvsem only nested deeper", R"({"x":{"tvsem":{"ty":3}}})", Outcome::failed},
            {"tvsem an array", R"({"tvsem":[{"ty":3}]})", Outcome::failed},
            {"tvsem a string", R"({"tvsem":"{\"ty\":3}"})", Outcome::failed},
            {"the last tvsem wins", R"({"tvsem":{"ty":7},"tvsem":{"ty":3}})", Outcome::ok, 3},
            {"the last tvsem wins, badly", R"({"tvsem":{"ty":3},"tvsem":[]})", Outcome::failed},
            {"the last key wins", R"({"tvsem":{"ty":3,"ty":2,"i":"x","t":"y","i":"z"}})", Outcome::ok, 2, "Z", "Y"},
            {"escaped keys", R"({"\u0074vsem":{"\u0074y":2,"\u0069":"a","t":"b"}})", Outcome::ok, 2, "A", "B"},
            {"escaped texts", R"({"tvsem":{"ty":2,"i":"d\u006fo\"r","t":"\u00e9\ud83d\ude00"}})", Outcome::ok, 2,
             "DOO\"R", "\xC3\xA9\xF0\x9F\x98\x80"},
            {"NUL escaped in a token", R"({"tvsem":{"ty":2,"i":"a","t":"b\u0000c"}})", Outcome::ok, 2, "A",
             std::string("B\0C", 3)},
            {"i a number", R"({"tvsem":{"ty":3,"i":5}})", Outcome::failed},
            {"t an object", R"({"tvsem":{"ty":2,"i":"a","t":{"v":"b"}}})", Outcome::failed},
            {"release without i", R"({"tvsem":{"ty":2,"t":"a"}})", Outcome::failed},
            {"ts a string", R"({"tvsem":{"ty":1,"i":"d","t":"t","x":1,"ts":"1","es":2,"p":0,"r":0,"us":0}})",
             Outcome::failed},
            {"es false", R"({"tvsem":{"ty":1,"i":"d","t":"t","x":1,"ts":1,"es":false,"p":0,"r":0,"us":0}})",
             Outcome::failed},
            {"r an array", R"({"tvsem":{"ty":1,"i":"d","t":"t","x":1,"ts":1,"es":2,"p":0,"r":[1],"us":0}})",
             Outcome::failed},
            {"other keys and values skipped",
             R"({"a":[{"b":null},-1.5e3,"\ud83d\ude00"],"tvsem":{"z":{"ty":7},"ty":3,"q":[[]]},"c":true})", Outcome::ok,
             3},
        };
        for (const Row& row : rows)
        {
            const std::optional<SemaphoreRequest> request = readSemaphoreRequest(row.text);
            // The failed rows are well-formed JSON too, so each row must fill the optional. ASSERT
            // ends the test here because the lines below dereference it.
            ASSERT_TRUE(request.has_value()) << row.what;
            EXPECT_EQ(request->outcome, row.outcome) << row.what;
            if (row.outcome == Outcome::failed)
                continue;
            // Compared for unknownType as well: a ty of 0 or -1 is kept as read.
            EXPECT_EQ(request->typeValue, row.type) << row.what;
            EXPECT_EQ(request->id, row.id) << row.what;
            EXPECT_EQ(request->token, row.token) << row.what;
        }
    }

    TEST(SemaphoreRequestReader, ReadsAnAcquireWhole)
    {
        // ty comes last, so the reader cannot count on knowing the type before it meets the other
        // fields. The numbers all differ, so two keys mixed up would show below.
        const auto request = readSemaphoreRequest(
            R"({"tvsem":{"us":-7,"r":3000,"p":-2,"es":18446744073709551615,"ts":12,"x":3,"t":"tok","i":"Door","ty":1}})");
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->outcome, Outcome::ok);
        EXPECT_EQ(request->type, SemaphoreMessage::acquire);
        EXPECT_EQ(request->id, "DOOR");
        EXPECT_EQ(request->token, "TOK");
        EXPECT_EQ(request->maxOwners, 3);
        EXPECT_EQ(request->ts, 12u);
        // The largest unsigned 64-bit value, 2^64 - 1, would round to 2^64 as a double, so the
        // reader must not pass it through floating point.
        EXPECT_EQ(request->es, UINT64_MAX);
        EXPECT_EQ(request->priority, -2);
        EXPECT_EQ(request->refreshMs, 3000);
        EXPECT_EQ(request->us, -7);
    }
} // namespace
