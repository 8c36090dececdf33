#include "configuration/base/ConfigurationObjectBase.h"

#include <gtest/gtest.h>

#include <optional>

using namespace ConfigurationObjects;

namespace
{
    enum ProbeEnum_t : uint32_t
    {
        peZero = 0,
        peSeven = 7
    };

    class ProbeChild : public ConfigurationObjectBase
    {
    public:
        ProbeChild() { clear(); }
        void clear()
        {
            name = "child";
            level = 9;
        }
        std::string name;
        int32_t level;
    };

    void to_json(Json& j, const ProbeChild& p) { j = Json{{"name", p.name}, {"level", p.level}}; }

    void from_json(const Json& j, ProbeChild& p)
    {
        p.clear();
        getOptional("level", p.level, j, 9);
        getRequired("name", p.name, j);
    }

    // A field of every kind the configuration model uses.
    class Probe : public ConfigurationObjectBase
    {
    public:
        Probe() { clear(); }
        void clear()
        {
            s = "s";
            b = false;
            i32 = 5;
            u32 = 5;
            u16 = 5;
            u8 = 5;
            i64 = 5;
            u64 = 5;
            f = 0.1f;
            d = 0.5;
            e = peSeven;
            strings.clear();
            child.clear();
            children.clear();
        }
        std::string s;
        bool b;
        int32_t i32;
        uint32_t u32;
        uint16_t u16;
        uint8_t u8;
        int64_t i64;
        uint64_t u64;
        float f;
        double d;
        ProbeEnum_t e;
        std::vector<std::string> strings;
        ProbeChild child;
        std::vector<ProbeChild> children;
    };

    void to_json(Json& j, const Probe& p)
    {
        j = Json{{"s", p.s},
                 {"b", p.b},
                 {"i32", p.i32},
                 {"u32", p.u32},
                 {"u16", p.u16},
                 {"u8", p.u8},
                 {"i64", p.i64},
                 {"u64", p.u64},
                 {"f", p.f},
                 {"d", p.d},
                 {"e", enumValue(p.e)},
                 {"strings", p.strings},
                 {"child", p.child},
                 {"children", p.children}};
    }

    void from_json(const Json& j, Probe& p)
    {
        p.clear();
        getOptional("s", p.s, j, "s");
        getOptional("b", p.b, j, false);
        getOptional("i32", p.i32, j, 5);
        getOptional("u32", p.u32, j, 5u);
        getOptional("u16", p.u16, j, 5);
        getOptional("u8", p.u8, j, 5);
        getOptional("i64", p.i64, j, 5);
        getOptional("u64", p.u64, j, 5u);
        getOptional("f", p.f, j, 0.1f);
        getOptional("d", p.d, j, 0.5);
        getOptional("e", p.e, j, peSeven);
        getOptional("strings", p.strings, j);
        getOptional("child", p.child, j);
        getOptional("children", p.children, j);
    }

    // Checks one member value against both forms: the form with a default must give the
    // expected value or the default, the form without one the expected value or the preset.
    template <typename T>
    void expectRead(const Json& member, const std::optional<T>& expected, T defaultValue, T preset, const char* kind)
    {
        const Json doc = Json{{"k", member}};
        T withDefault = preset;
        getOptional("k", withDefault, doc, defaultValue);
        T withoutDefault = preset;
        getOptional("k", withoutDefault, doc);
        SCOPED_TRACE(std::string(kind) + " from " + member.dump());
        EXPECT_EQ(withDefault, expected.value_or(defaultValue));
        EXPECT_EQ(withoutDefault, expected.value_or(preset));
    }

    struct ConversionRow
    {
        const char* input;
        std::optional<int32_t> i32;
        std::optional<int64_t> i64;
        std::optional<uint8_t> u8;
        std::optional<uint16_t> u16;
        std::optional<uint32_t> u32;
        std::optional<uint64_t> u64;
        std::optional<float> f;
        std::optional<double> d;
        std::optional<uint32_t> e;
        std::optional<bool> b;
        std::optional<std::string> s;
    };

    constexpr auto no = std::nullopt;
}

TEST(ConfigurationObjectBaseConversion, TableOfEveryFieldKind)
{
    const ConversionRow rows[] = {
        {"true", 1, 1, 1, 1, 1, no, 1.0f, no, no, true, no},
        {"1", 1, 1, 1, 1, 1, 1, 1.0f, 1.0, 1, no, no},
        {"-1", -1, -1, 255, 65535, 4294967295u, UINT64_MAX, -1.0f, -1.0, 4294967295u, no, no},
        {"4294967297", 1, 4294967297, 1, 1, 1, 4294967297u, 4294967296.0f, 4294967297.0, 1, no, no},
        {"2.9", 2, 2, 2, 2, 2, 2, 2.9f, 2.9, 2, no, no},
        {"-2.9", -2, -2, 254, 65534, 4294967294u, UINT64_MAX - 1, -2.9f, -2.9, 4294967294u, no, no},
        {"1e300", no, no, no, no, no, no, no, 1e300, no, no, no},
        {"null", no, no, no, no, no, no, no, no, no, no, no},
        {"\"7\"", no, no, no, no, no, no, no, no, no, no, std::string("7")},
        {"[]", no, no, no, no, no, no, no, no, no, no, no},
        {"{}", no, no, no, no, no, no, no, no, no, no, no},
    };
    for (const auto& row : rows)
    {
        const Json member = Json::parse(row.input);
        expectRead<int32_t>(member, row.i32, 42, 77, "int32");
        expectRead<int64_t>(member, row.i64, 42, 77, "int64");
        expectRead<uint8_t>(member, row.u8, 42, 77, "uint8");
        expectRead<uint16_t>(member, row.u16, 42, 77, "uint16");
        expectRead<uint32_t>(member, row.u32, 42, 77, "uint32");
        expectRead<uint64_t>(member, row.u64, 42, 77, "uint64");
        expectRead<float>(member, row.f, 42.0f, 77.0f, "float");
        expectRead<double>(member, row.d, 42.0, 77.0, "double");
        std::optional<ProbeEnum_t> e;
        if (row.e)
        {
            e = static_cast<ProbeEnum_t>(*row.e);
        }
        expectRead<ProbeEnum_t>(member, e, peSeven, peZero, "enum");
        expectRead<bool>(member, row.b, false, true, "bool");
        expectRead<std::string>(member, row.s, "dflt", "preset", "string");
    }
}

TEST(ConfigurationObjectBaseConversion, MissingKeyAndNonObjectDocument)
{
    int32_t value = 77;
    getOptional("k", value, Json{{"K", 1}}, 42); // keys are case-sensitive
    EXPECT_EQ(value, 42);
    value = 77;
    getOptional("k", value, Json::array({1}));
    EXPECT_EQ(value, 77);
    getOptional("k", value, Json(5), 42);
    EXPECT_EQ(value, 42);
}

TEST(ConfigurationObjectBaseConversion, ListsAndNestedObjects)
{
    Probe p;
    p.strings = {"keep"};
    getOptional("strings", p.strings, Json::parse(R"({"strings":["a",5]})"));
    EXPECT_EQ(p.strings, std::vector<std::string>{"keep"});
    getOptional("strings", p.strings, Json::parse(R"({"strings":["a","b"]})"));
    EXPECT_EQ(p.strings, (std::vector<std::string>{"a", "b"}));

    p.child.level = 1;
    p.child.name = "x";
    getOptional("child", p.child, Json::parse(R"({"child":{"name":"n"}})"));
    EXPECT_EQ(p.child.level, 9);
    EXPECT_EQ(p.child.name, "n");

    // A nested reader that raises leaves the object cleared and partly read.
    p.child.level = 1;
    getOptional("child", p.child, Json::parse(R"({"child":{"level":3}})"));
    EXPECT_EQ(p.child.level, 3);
    EXPECT_EQ(p.child.name, "child");

    // One element whose reader raises leaves the whole list as it was.
    p.children.resize(1);
    getOptional("children", p.children, Json::parse(R"({"children":[{"name":"a"},{"level":1}]})"));
    ASSERT_EQ(p.children.size(), 1u);
    getOptional("children", p.children, Json::parse(R"({"children":[{"name":"a"},{"name":"b"}]})"));
    ASSERT_EQ(p.children.size(), 2u);
    EXPECT_EQ(p.children[1].name, "b");
}

TEST(ConfigurationObjectBaseSerialize, CompactTextSortsKeysAndWidensFloats)
{
    const Probe p;
    EXPECT_EQ(serializeObject(p, -1),
              R"({"b":false,"child":{"level":9,"name":"child"},"children":[],"d":0.5,"e":7,)"
              R"("f":0.10000000149011612,"i32":5,"i64":5,"s":"s","strings":[],"u16":5,"u32":5,"u64":5,"u8":5})");
    EXPECT_EQ(serializeWrappedObject(p.child, "probeChild", 2),
              "{\"probeChild\":{\n  \"level\": 9,\n  \"name\": \"child\"\n}}");
}

TEST(ConfigurationObjectBaseSerialize, InvalidUtf8FailsTheWrite)
{
    Probe p;
    p.s = "bad\xff";
    std::string out = "untouched";
    EXPECT_FALSE(trySerializeObject(p, -1, out));
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(serializeObject(p, -1), "{}");
    EXPECT_EQ(serializeWrappedObject(p, "probe", -1), "{}");
}

TEST(ConfigurationObjectBaseDeserialize, UnusableTextLeavesObjectUntouched)
{
    const char* const texts[] = {nullptr, "", "{", "{\"i32\":1} // note", "{\"i32\":1 /* c */}", "{\"s\":\"cut"};
    for (const char* text : texts)
    {
        Probe p;
        p.i32 = 1234;
        EXPECT_FALSE(deserializeObject(p, text)) << (text ? text : "(null)");
        EXPECT_EQ(p.i32, 1234);
    }
}

TEST(ConfigurationObjectBaseDeserialize, NonObjectTextGivesDefaults)
{
    for (const char* text : {"[]", "5", "null", "{}"})
    {
        Probe p;
        p.i32 = 1234;
        p.strings = {"x"};
        EXPECT_TRUE(deserializeObject(p, text)) << text;
        EXPECT_EQ(serializeObject(p, -1), serializeObject(Probe(), -1)) << text;
    }
}

TEST(ConfigurationObjectBaseDeserialize, MissingRequiredKeyFails)
{
    ProbeChild c;
    EXPECT_FALSE(deserializeObject(c, R"({"level":3})"));
    EXPECT_EQ(c.level, 3); // cleared and partly read
    EXPECT_FALSE(deserializeObject(c, "[]"));
    EXPECT_TRUE(deserializeObject(c, R"({"name":"n"})"));
    EXPECT_FALSE(deserializeObject(c, R"({"name":5})"));
}

TEST(ConfigurationObjectBase, CopiesAttachedValueAndDocumentingFlag)
{
    Probe p;
    EXPECT_FALSE(p.isDocumenting());
    p.initForDocumenting();
    p._attached = Json{{"x", 1}};
    const Probe copy = p;
    EXPECT_TRUE(copy.isDocumenting());
    EXPECT_EQ(copy._attached, p._attached);
    p.clear();
    EXPECT_TRUE(p.isDocumenting());
    EXPECT_EQ(p._attached["x"], 1);
}
