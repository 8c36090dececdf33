#include "configuration/base/WireText.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
