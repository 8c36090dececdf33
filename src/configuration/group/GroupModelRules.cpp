/*
 * Looks up JSON members, reads them under rules that getOptional does not offer, and converts
 * between text and JSON. The readers start from member and differ in what a bad value does: some
 * take the default, readWholeNumber also keeps the value, readUint16List leaves the field alone
 * and requireText throws. parse and dump turn exceptions into a plain result.
 */
#include "configuration/group/GroupModelRules.h"

namespace ConfigurationObjects::Rules
{
    // The pointer leads into j and is good only while j lives unchanged. A key holding null is
    // found too, so callers must check the type of what they get.
    const Json* member(const Json& j, const char* key)
    {
        if (!j.is_object())
        {
            return nullptr;
        }
        const auto it = j.find(key);
        return it == j.end() ? nullptr : &*it;
    }

    void readEnumValue(const Json& j, const char* key, uint32_t& field, uint32_t def)
    {
        const Json* v = member(j, key);
        if (v == nullptr || !JsonConvert::toNarrow(*v, false, field))
        {
            field = def;
        }
    }

    void readEnumValue(const Json& j, const char* key, int32_t& field, int32_t def)
    {
        const Json* v = member(j, key);
        if (v == nullptr || !JsonConvert::toNarrow(*v, false, field))
        {
            field = def;
        }
    }

    void readCount(const Json& j, const char* key, uint64_t& field, uint64_t def)
    {
        const Json* v = member(j, key);
        if (v != nullptr && v->is_boolean())
        {
            field = v->get<bool>() ? 1 : 0;
            return;
        }
        getOptional(key, field, j, def);
    }

    void readWholeNumber(const Json& j, const char* key, int64_t& field, std::optional<Json>& asGiven, int64_t def)
    {
        const Json* v = member(j, key);
        field = def;
        // Without this reset, a value refused in an earlier read would be written out in place of
        // the new one.
        asGiven.reset();
        if (v == nullptr)
        {
            return;
        }
        // The parser holds whole numbers from 0 up as unsigned. Without the comparison,
        // 9223372036854775808 (2^63) would turn negative on conversion to int64_t; it goes to
        // asGiven instead.
        if (v->is_number_integer() &&
            (!v->is_number_unsigned() || v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)))
        {
            field = v->get<int64_t>();
            return;
        }
        asGiven = *v;
    }

    std::string textAsGiven(const Json& v, size_t maxLength)
    {
        std::string text;
        if (v.is_number_float() && std::fabs(v.get<double>()) >= 9223372036854775808.0 &&
            std::fabs(v.get<double>()) < 1e21)
        {
            // Below 1e21 there are at most 21 digits, so with a sign and the terminator 23 of the
            // 32 characters are used.
            char digits[32];
            snprintf(digits, sizeof(digits), "%.0f", v.get<double>());
            text = digits;
        }
        else
        {
            text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
        }
        if (text.size() > maxLength)
        {
            text.resize(maxLength);
        }
        return text;
    }

    void requireText(const Json& j, const char* key, std::string& field)
    {
        const Json* v = member(j, key);
        if (v == nullptr || !v->is_string())
        {
            throw std::invalid_argument(std::string("required key '") + key + "' missing or not a string");
        }
        field = v->get<std::string>();
    }

    void readUint16List(const Json& j, const char* key, std::vector<uint16_t>& field)
    {
        const Json* v = member(j, key);
        if (v == nullptr || !v->is_array())
        {
            return;
        }
        std::vector<uint16_t> list;
        list.reserve(v->size());
        for (const Json& element : *v)
        {
            uint16_t value = 0;
            if (!JsonConvert::convert(element, value))
            {
                return;
            }
            list.push_back(value);
        }
        // An empty array also gets here and empties the field, whereas a missing key or a
        // non-array leaves the old list.
        field = std::move(list);
    }

    bool parse(const char* text, Json& out)
    {
        if (text == nullptr || text[0] == '\0')
        {
            return false;
        }
        try
        {
            out = parseJson(text);
            return true;
        }
        catch (...)
        {
            return false;
        }
    }

    std::string dump(const Json& j, int indent)
    {
        try
        {
            // Strict handling throws on text that is not valid UTF-8, so the whole result becomes
            // "{}" and no altered text goes out.
            return j.dump(indent, ' ', false, Json::error_handler_t::strict);
        }
        catch (...)
        {
            return "{}";
        }
    }
}
