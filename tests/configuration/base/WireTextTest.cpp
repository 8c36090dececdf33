#include "configuration/base/WireText.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <random>

using namespace ConfigurationObjects;

TEST(WireTextTest, ValidUtf8FromWire)
{
    struct Case
    {
        std::string in;
        std::string out;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"caf\xC3", "caf"},       // cut two-byte character
        {"\xE2\x82", ""},         // cut three-byte character
        {"ab\xF0\x9F\x98", "ab"}, // cut four-byte character
        {"a\xFF"
         "b",
         "a" + fffd + "b"},                   // never a UTF-8 byte
        {"a\xC3(b", "a" + fffd + "(b"},       // lead without continuation
        {"\xC0\xAF", fffd + fffd},            // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd}, // surrogate
        {"\xE2\x82X", fffd + "X"},            // maximal subpart, one replacement
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases)
    {
        const std::string out = validUtf8FromWire(c.in);
        EXPECT_EQ(out, c.out);
        EXPECT_NO_THROW(nlohmann::json(out).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
    }
}

TEST(WireTextTest, CutAtCharacterBoundary)
{
    EXPECT_EQ(cutAtUtf8Boundary("abcdef", 4), "abcd");
    EXPECT_EQ(cutAtUtf8Boundary("abc", 16), "abc");
    EXPECT_EQ(cutAtUtf8Boundary("ab\xC3\xA9", 3), "ab");
    EXPECT_EQ(cutAtUtf8Boundary("\xE2\x82\xAC\xE2\x82\xAC", 5), "\xE2\x82\xAC");
}

TEST(WireTextTest, PaddedAliasCutsAtBoundary)
{
    const auto field = paddedAlias("abcdefghijklmno\xC3\xA9");
    EXPECT_EQ(std::string(field.begin(), field.end()), "abcdefghijklmno ");
    const auto shortField = paddedAlias("abcdefghijklmnopqrs", 13);
    EXPECT_EQ(std::string(shortField.begin(), shortField.end()), "abcdefghijklm   ");
}

TEST(WireTextTest, SafePathComponents)
{
    for (const char* safe : {"", "group-1", "{0a1b}", "rx_", "a.b"})
    {
        EXPECT_TRUE(isSafePathComponent(safe)) << safe;
    }
    for (const std::string& unsafe : {std::string("../x"), std::string(".."), std::string("a/b"), std::string("a\\b"),
                                      std::string("a\nb"), std::string("a\x7f"), std::string("a\0b", 3)})
    {
        EXPECT_FALSE(isSafePathComponent(unsafe)) << unsafe;
    }
}

// Random byte strings, and the strict library writer as the reference.
TEST(WireTextTest, JsonStringIsTheStrictWritersText)
{
    static constexpr char kBytes[] =
        "aZ\"\\/\b\f\n\r\t\x01\x1F\x7F\x80\xBF\xC2\xC3\xDF\xE0\xA0\xED\x9F\xEF\xF0\x90\xF4\x8F\xF5\xFF\0";
    const std::string alphabet(kBytes, sizeof(kBytes) - 1);
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i)
    {
        std::string text(random() % 9, ' ');
        for (char& c : text)
        {
            c = alphabet[random() % alphabet.size()];
        }
        std::optional<std::string> expected;
        try
        {
            expected = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        }
        catch (const nlohmann::json::exception&)
        {}
        std::string out = "x";
        const bool written = appendJsonString(out, text);
        ASSERT_EQ(written, expected.has_value()) << testing::PrintToString(text);
        EXPECT_EQ(out, written ? "x" + *expected : "x") << testing::PrintToString(text);
    }
}
