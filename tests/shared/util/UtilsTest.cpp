/*
 * Checks the Utils helpers for times, text, bits, hex, GUIDs and node ids by calling them with
 * fixed input and comparing exact results. Where a helper writes into a caller's buffer, the test
 * first fills it with a marker such as '#' or 0xEE, so that a byte written out of bounds or on a
 * refused input shows up. Conversions that have a reverse are also read back and compared with the
 * start value. The tests build their own data and can run in any order; the one state they share
 * is the process environment, which the placeholder test cleans up.
 */
#include "shared/util/Utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

namespace
{

    TEST(UtilsTimepoint, IsoTextAlwaysHasZeroFractionAndReadsBack)
    {
        // The added 0.987654 s tells cutting from rounding: a rounded text would end in 23:59:59,
        // one second later than expected.
        const auto tp = Utils::makeTimepoint(2024, 2, 29, 23, 59, 58) + std::chrono::microseconds(987654);
        EXPECT_EQ(Utils::timepointStringIso8601(tp), "2024-02-29T23:59:58.000Z");
        // The fraction and the +02:00 offset are both ignored, so 23:59:58 is taken as it stands
        // and not moved to 21:59:58.
        EXPECT_EQ(Utils::timepointFromIso8601("2024-02-29T23:59:58.123+02:00"),
                  Utils::makeTimepoint(2024, 2, 29, 23, 59, 58));
        // Unreadable text and null both give the epoch, which a caller cannot tell from a text
        // that really names 1970-01-01T00:00:00.
        EXPECT_EQ(Utils::timepointFromIso8601("yesterday").time_since_epoch().count(), 0);
        EXPECT_EQ(Utils::timepointFromIso8601(nullptr).time_since_epoch().count(), 0);
    }

    TEST(UtilsStrings, TokenizeTrimReplace)
    {
        // Empty pieces are dropped, and the last argument set to true returns the tokens from last
        // to first.
        EXPECT_EQ(Utils::tokenize(",a,,b,", ",", false), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(Utils::tokenize(",a,,b,", ",", true), (std::vector<std::string>{"b", "a"}));
        EXPECT_TRUE(Utils::tokenize(",,,", ",", false).empty());

        std::string text = "xxhixyx";
        // The second argument is a set of characters, not a sequence: the tail "xyx" goes
        // completely although it is no repeat of "xy". The text is set anew before each later
        // call, so no result hangs on what an earlier trim did to it.
        EXPECT_EQ(Utils::trim(text, "xy"), "hi");
        text = "  a  ";
        EXPECT_EQ(Utils::ltrim(text, " "), "a  ");
        text = "  a  ";
        EXPECT_EQ(Utils::rtrim(text, " "), "  a");
        text = "xxx";
        EXPECT_EQ(Utils::trim(text, "x"), "");

        // Replaced text is not searched again: three "a" become six, where a rescan would find new
        // matches forever.
        EXPECT_EQ(Utils::replaceString("aaa", "a", "aa"), "aaaaaa");
        EXPECT_EQ(Utils::replaceString("abc", "", "x"), "abc");
        EXPECT_EQ(Utils::replaceString("${id}/${id}", "${id}", "S1"), "S1/S1");
    }

    TEST(UtilsStrings, EnvPlaceholders)
    {
        // Removes a value the test might inherit from its environment; an unset variable then
        // expands to nothing.
        unsetenv("UTILS_TEST_UNSET");
        setenv("UTILS_TEST_X", "v", 1);
        EXPECT_EQ(Utils::replaceEnvPlaceHolders("a$@{UTILS_TEST_UNSET}b"), "ab");
        // Without the closing brace the text stays as it is, even though the variable is set.
        EXPECT_EQ(Utils::replaceEnvPlaceHolders("x$@{UTILS_TEST_X"), "x$@{UTILS_TEST_X");
        EXPECT_EQ(Utils::replaceEnvPlaceHolders("$@{UTILS_TEST_X}-$@{UTILS_TEST_X}"), "v-v");
        EXPECT_EQ(Utils::replaceEnvPlaceHolders(nullptr), "");

        // A value that expands to itself, or doubles itself, must still end.
        setenv("UTILS_TEST_SELF", "<$@{UTILS_TEST_SELF}>", 1);
        // Each expansion puts the same placeholder back between another pair of angle brackets, so
        // the work can only end by a limit. The checks ask for at least one expansion and a
        // placeholder left over, not for an exact number of rounds.
        const std::string self = Utils::replaceEnvPlaceHolders("$@{UTILS_TEST_SELF}");
        EXPECT_EQ(self.find('<'), 0u);
        EXPECT_NE(self.find("$@{UTILS_TEST_SELF}"), std::string::npos);
        setenv("UTILS_TEST_DOUBLE", "$@{UTILS_TEST_DOUBLE}$@{UTILS_TEST_DOUBLE}", 1);
        // Here the text doubles with each full round, 2, 4, 8 copies and so on, so the length
        // needs a bound as well as the rounds.
        EXPECT_LE(Utils::replaceEnvPlaceHolders("$@{UTILS_TEST_DOUBLE}").size(), Utils::kMaxEnvExpandedLength);

        std::string longValue(600, 'q');
        setenv("UTILS_TEST_LONG", longValue.c_str(), 1);
        // One variable's value is cut to 511 characters, here from 600.
        EXPECT_EQ(Utils::replaceEnvPlaceHolders("$@{UTILS_TEST_LONG}"), std::string(511, 'q'));
        // The environment belongs to the whole process, so these would otherwise still be set for
        // tests that run later.
        unsetenv("UTILS_TEST_X");
        unsetenv("UTILS_TEST_SELF");
        unsetenv("UTILS_TEST_DOUBLE");
        unsetenv("UTILS_TEST_LONG");
    }

    TEST(UtilsStrings, IdsTagsAndHeaders)
    {
        EXPECT_EQ(Utils::makeValidTavricId("a b/c;d"), "a_b_c_d");
        // Replacement goes byte by byte: the tab and the two bytes of the UTF-8 character give
        // three underscores, while "~" is kept.
        EXPECT_EQ(Utils::makeValidTavricId("x,y\\z\t\xc3\xa9~"), "x_y_z___~");
        EXPECT_EQ(Utils::makeValidTavricId(nullptr), "");

        const char* text = "Hello World";
        // Compares pointers, not text: the result points into the searched string, at index 6,
        // where "World" begins.
        EXPECT_EQ(Utils::stristr(text, "WORLD"), text + 6);
        EXPECT_EQ(Utils::stristr(text, ""), text);
        EXPECT_EQ(Utils::stristr(text, "worlds"), nullptr);

        // Blanks around a tag are trimmed, and the empty piece after the last comma is no tag.
        EXPECT_EQ(Utils::splitTagList(" red , blue ,"), (std::vector<std::string>{"red", "blue"}));
        EXPECT_TRUE(Utils::splitTagList(nullptr).empty());
        EXPECT_TRUE(Utils::isTagFromOneListInAnother({"a", "b"}, {"c", "b"}));
        // Tags match only in the same case, unlike the search by stristr above.
        EXPECT_FALSE(Utils::isTagFromOneListInAnother({"a"}, {"A"}));
        EXPECT_FALSE(Utils::isTagFromOneListInAnother({}, {"a"}));

        std::string dos = "a\r\nb\r\r\n";
        Utils::convertDosToUnix(dos);
        // Only the carriage return directly before a line feed goes, in a single pass: "\r\r\n"
        // becomes "\r\n", not "\n".
        EXPECT_EQ(dos, "a\nb\r\n");
    }

    TEST(UtilsStrings, ExtractTaggedHeaderValue)
    {
        struct Case
        {
            const char* text;
            const char* tag;
            size_t outSize;
            bool found;
            std::string value;
        };
        // The tag matches in either case, with blanks allowed around "=". A tag without "=", as in
        // "max-age:5", still counts as found, with an empty value. A missing closing quote lets
        // the value run to the end of the text. A size of 3 yields three characters, "123", so no
        // place is held back for a terminator.
        const Case cases[] = {
            {"Cache-Control: MAX-AGE = 1800, public", "max-age", 64, true, "1800"},
            {"Cache-Control: public", "max-age", 64, false, ""},
            {"a; name=\"x y\"; b", "name", 64, true, "x y"},
            {"a; name='unterminated", "name", 64, true, "unterminated"},
            {"max-age:5", "max-age", 64, true, ""},
            {"max-age=", "max-age", 64, true, ""},
            {"max-age=123456", "max-age", 3, true, "123"},
            {"max-age=\"1\"", "max-age", 0, true, ""},
        };
        for (const Case& c : cases)
        {
            char out[64] = {};
            // Starts as the opposite of the expected answer, so a call that never sets the flag
            // fails.
            bool found = !c.found;
            const size_t n = Utils::extractTaggedHeaderValue(c.text, c.tag, out, c.outSize, &found);
            EXPECT_EQ(found, c.found) << c.text;
            // Built from the returned length, since a value that fills its size need not be
            // terminated.
            EXPECT_EQ(std::string(out, n), c.value) << c.text;
        }
    }

    TEST(UtilsStrings, SecsToHumanString)
    {
        // Units with a zero count are left out, and a year is 365 days. 90061 is 86400 + 3600 + 60
        // + 1, one of each unit from day to second.
        const std::pair<uint64_t, const char*> cases[] = {
            {0, ""},
            {60, "1 minute"},
            {3601, "1 hour, 1 second"},
            {31536000, "1 year"},
            {1209600, "2 weeks"},
            {90061, "1 day, 1 hour, 1 minute, 1 second"},
            {2 * 31536000ull + 2 * 86400 + 2, "2 years, 2 days, 2 seconds"},
        };
        for (const auto& [seconds, text] : cases)
            EXPECT_EQ(Utils::secsToHumanString(seconds), text) << seconds;
    }

    TEST(UtilsStrings, Utf8CopyNeverSplitsACharacter)
    {
        struct Case
        {
            const char* src;
            size_t n;
            bool terminate;
            std::string expected;
        };
        // One byte of n is held back for the terminator even when none is written: 17 without
        // terminator copies 16 characters. With n = 6, five bytes remain, which hold one
        // three-byte character and not two; n = 7 holds both. The second literal is split because
        // "\xa9a" would be read as one escape.
        const Case cases[] = {
            {"a\xc3\xa9", 3, true, "a"},
            {"\xc3\xa9"
             "a",
             3, true, "\xc3\xa9"},
            {"abc", 10, true, "abc"},
            {"abcdef", 4, true, "abc"},
            {"\xe2\x82\xac\xe2\x82\xac", 6, true, "\xe2\x82\xac"},
            {"\xe2\x82\xac\xe2\x82\xac", 7, true, "\xe2\x82\xac\xe2\x82\xac"},
            {"abcdefghijklmnopqrstu", 17, false, "abcdefghijklmnop"},
        };
        for (const Case& c : cases)
        {
            char dst[32];
            std::memset(dst, '#', sizeof(dst));
            Utils::utf8cpy(dst, c.src, c.n, c.terminate);
            EXPECT_EQ(std::string(dst, c.expected.size()), c.expected) << c.src;
            // The byte after the copy is the terminator if one was asked for, otherwise the '#'
            // must still be there.
            EXPECT_EQ(dst[c.expected.size()], c.terminate ? '\0' : '#') << c.src;
        }
        char untouched = '#';
        // With a size of 0 not even the terminator is written, although it is asked for.
        Utils::utf8cpy(&untouched, "abc", 0, true);
        EXPECT_EQ(untouched, '#');
    }

    TEST(UtilsBits, BitTextsAreMsbFirstAndPerThread)
    {
        EXPECT_STREQ(Utils::byteBitsString(0x05), "00000101");
        const uint8_t bytes[] = {0x80, 0xFF};
        EXPECT_EQ(Utils::bufferBitsString(bytes, 2), "10000000 11111111");
        EXPECT_EQ(Utils::bufferBitsString(bytes, 0), "");

        const char* mine = Utils::byteBitsString(0x01);
        // Another thread's call must leave the text behind the first pointer alone; the join makes
        // sure that call has finished before the comparison.
        std::thread([] { Utils::byteBitsString(0xFF); }).join();
        EXPECT_STREQ(mine, "00000001");
    }

    TEST(UtilsHex, ValidityAndConversionTable)
    {
        struct Case
        {
            const char* text;
            size_t bytes;
            std::vector<uint8_t> expected;
        };
        // Separators are optional but must stand between two bytes: leading, trailing and doubled
        // ones are refused, as is an odd digit count. A refusal returns 0 bytes.
        const Case cases[] = {
            {"0a:FF", 2, {0x0A, 0xFF}},
            {"0aFF", 2, {0x0A, 0xFF}},
            {"ABC", 0, {}},
            {"AB:", 0, {}},
            {":AB", 0, {}},
            {"AG", 0, {}},
            {"", 0, {}},
            {"AB::CD", 0, {}},
        };
        for (const Case& c : cases)
        {
            uint8_t out[8];
            // Lets the last loop prove that bytes after the result are untouched; for refused text
            // that means all eight.
            std::memset(out, 0xEE, sizeof(out));
            ASSERT_EQ(Utils::hexStringToBytes(c.text, out, sizeof(out)), c.bytes) << c.text;
            for (size_t i = 0; i < c.bytes; ++i)
                EXPECT_EQ(out[i], c.expected[i]) << c.text;
            for (size_t i = c.bytes; i < sizeof(out); ++i)
                EXPECT_EQ(out[i], 0xEE) << c.text;
        }
        EXPECT_TRUE(Utils::isValidHexString("ABCD", 2));
        EXPECT_FALSE(Utils::isValidHexString("AB", 4));
        EXPECT_FALSE(Utils::isValidHexString(nullptr, 2));
        EXPECT_EQ(Utils::hexStringToBytes(nullptr, nullptr, 0), 0u);
    }

    TEST(UtilsHex, ConversionNeverWritesPastCapacity)
    {
        // The calls are told of three bytes only, so the fourth serves as a guard.
        uint8_t out[4];
        std::memset(out, 0xEE, sizeof(out));
        // Input that does not fit is refused as a whole; the first three bytes are not written
        // either.
        EXPECT_EQ(Utils::hexStringToBytes("0102030405", out, 3), 0u);
        EXPECT_EQ(Utils::hexToBytesConstrained("01:02:03:04", 11, out, 3), 0u);
        for (uint8_t b : out)
            EXPECT_EQ(b, 0xEE);
        // The length of 6 ends the input before "ZZ", which is therefore never judged, and three
        // bytes fill the capacity exactly.
        EXPECT_EQ(Utils::hexToBytesConstrained("010203ZZ", 6, out, 3), 3u);
        EXPECT_EQ(out[2], 0x03);
        EXPECT_EQ(out[3], 0xEE);
    }

    TEST(UtilsHex, TextCrcAndDigest)
    {
        const uint8_t bytes[] = {0x01, 0xAB};
        EXPECT_EQ(Utils::bytesToHexStringWithSep(bytes, 2, ':'), "01:AB");
        EXPECT_EQ(Utils::bytesToHexStringWithSep(bytes, 1, ':'), "01");
        // A separator of 0 means none, rather than a zero character between the bytes.
        EXPECT_EQ(Utils::bytesToHexStringWithSep(bytes, 2, 0), "01AB");
        EXPECT_EQ(Utils::bytesToHexString(bytes, 0), "");

        // 0x29B1 is the usual check value of the CRC-16 with polynomial 0x1021 and start value
        // 0xFFFF; empty input returns that start value.
        EXPECT_EQ(Utils::crc16(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x29B1);
        EXPECT_EQ(Utils::crc16(nullptr, 0), 0xFFFF);

        EXPECT_EQ(Utils::sha256Hex("abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    }

    TEST(UtilsGuid, TextIsLowerCaseAndReadsBackInEitherForm)
    {
        uint8_t bytes[16];
        for (int i = 0; i < 16; ++i)
            bytes[i] = static_cast<uint8_t>(i);
        std::string text = "stale";
        EXPECT_TRUE(Utils::stringFromGuid(bytes, &text));
        // Bytes appear in memory order, with no swapping in the first three groups, and the old
        // content of the string is replaced.
        EXPECT_EQ(text, "{00010203-0405-0607-0809-0a0b0c0d0e0f}");

        // Braces and letter case are optional. In the bare form any character may stand where a
        // hyphen belongs, and text after the last digit is ignored.
        const char* readable[] = {
            "{00010203-0405-0607-0809-0a0b0c0d0e0f}", "{00010203-0405-0607-0809-0A0B0C0D0E0F}",
            "00010203-0405-0607-0809-0a0b0c0d0e0f",   "00010203x0405y0607z0809w0a0b0c0d0e0f",
            "00010203-0405-0607-0809-0a0b0c0d0e0f??",
        };
        for (const char* t : readable)
        {
            uint8_t back[16] = {};
            EXPECT_TRUE(Utils::guidFromString(t, back)) << t;
            EXPECT_EQ(std::memcmp(back, bytes, 16), 0) << t;
        }

        // An opening brace makes the form strict: the closing one must follow the last digit and
        // end the text.
        const char* refused[] = {
            "{00010203-0405-0607-0809-0a0b0c0d0e0f",
            "{00010203-0405-0607-0809-0a0b0c0d0e0f}x",
            "{0010203-0405-0607-0809-0a0b0c0d0e0f}",
            "{00010203-0405-0607-0809-0a0b0c0d0e0g}",
            "",
            nullptr,
        };
        for (const char* t : refused)
        {
            uint8_t out[17];
            std::memset(out, 0xEE, sizeof(out));
            EXPECT_FALSE(Utils::guidFromString(t, out)) << (t ? t : "null");
            // A refusal zeroes all sixteen bytes, even when only the last digit is bad and fifteen
            // bytes were readable; the seventeenth is a guard.
            for (int i = 0; i < 16; ++i)
                EXPECT_EQ(out[i], 0) << (t ? t : "null");
            EXPECT_EQ(out[16], 0xEE);
        }
    }

    TEST(UtilsGuid, UuidsAreVersion4AndDistinct)
    {
        std::set<std::string> seen;
        for (int i = 0; i < 64; ++i)
        {
            const std::string uuid = Utils::makeUuidString();
            // 32 digits, 4 hyphens and 2 braces. The assertion also protects the indexing below:
            // 15 is the version digit, 20 the variant digit, which is 8, 9, a or b.
            ASSERT_EQ(uuid.size(), 38u);
            EXPECT_EQ(uuid[15], '4');
            EXPECT_NE(std::string("89ab").find(uuid[20]), std::string::npos) << uuid;
            EXPECT_EQ(uuid.find_first_of("ABCDEF"), std::string::npos);
            uint8_t bytes[16];
            EXPECT_TRUE(Utils::guidFromString(uuid.c_str(), bytes));
            seen.insert(uuid);
        }
        EXPECT_EQ(seen.size(), 64u);
    }

    TEST(UtilsNodeId, CompareNullAndText)
    {
        _TavricNodeId_t low{};
        _TavricNodeId_t high{};
        // The first byte outweighs the fifteen after it, and bytes compare as unsigned: as signed
        // values 0x80 would come before 0x7F.
        std::memset(low.bytes, 0xFF, 16);
        low.bytes[0] = 0x7F;
        high.bytes[0] = 0x80;
        EXPECT_EQ(Utils::compareNodeId(&high, &low), 1);
        EXPECT_EQ(Utils::compareNodeId(&low, &high), -1);
        EXPECT_EQ(Utils::compareNodeId(&low, &low), 0);
        _TavricNodeId_t lastByte = high;
        lastByte.bytes[15] = 1;
        EXPECT_EQ(Utils::compareNodeId(&high, &lastByte), -1);

        _TavricNodeId_t null{};
        EXPECT_TRUE(Utils::isNullNodeId(&null));
        EXPECT_FALSE(Utils::isNullNodeId(&lastByte));

        std::string text;
        // A null node id is written as the all-zero id and counts as success.
        EXPECT_TRUE(Utils::stringFromNodeId(nullptr, &text));
        EXPECT_EQ(text, "{00000000-0000-0000-0000-000000000000}");
        EXPECT_TRUE(Utils::stringFromNodeId(&lastByte, &text));
        _TavricNodeId_t back{};
        EXPECT_TRUE(Utils::nodeIdFromString(text.c_str(), &back));
        EXPECT_EQ(Utils::compareNodeId(&back, &lastByte), 0);
    }

    TEST(UtilsNodeId, AliasKeepsAllSixteenBytes)
    {
        _TavricAlias_t alias{};
        // Sets five bytes and leaves the other eleven zero; the text keeps both the blanks and the
        // zeros, so its size is always 16 and not the visible length.
        std::memcpy(alias.bytes, "bob  ", 5);
        const std::string text = Utils::stringFromTavricAlias(&alias);
        ASSERT_EQ(text.size(), 16u);
        EXPECT_EQ(text.substr(0, 5), "bob  ");
        EXPECT_EQ(text[15], '\0');
    }

}
