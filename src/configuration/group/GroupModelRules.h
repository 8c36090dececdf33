#pragma once

// Reading rules of the group, descriptor and report records that the plain
// getOptional forms do not cover.

#include "configuration/base/ConfigurationObjectBase.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ConfigurationObjects::Rules
{
    // The member `key` of `j` when `j` is an object holding it, else null.
    inline const Json* member(const Json& j, const char* key)
    {
        if (!j.is_object())
        {
            return nullptr;
        }
        const auto it = j.find(key);
        return it == j.end() ? nullptr : &*it;
    }

    // A plain unsigned 32-bit member read as an enumeration: numbers only.
    inline void readEnumValue(const Json& j, const char* key, uint32_t& field, uint32_t def)
    {
        const Json* v = member(j, key);
        if (v == nullptr || !JsonConvert::toNarrow(*v, false, field))
        {
            field = def;
        }
    }

    // A signed 32-bit member read as an enumeration: numbers only.
    inline void readEnumValue(const Json& j, const char* key, int32_t& field, int32_t def)
    {
        const Json* v = member(j, key);
        if (v == nullptr || !JsonConvert::toNarrow(*v, false, field))
        {
            field = def;
        }
    }

    // Unsigned 64-bit counts that, like the narrower integers, also take booleans.
    inline void readCount(const Json& j, const char* key, uint64_t& field, uint64_t def)
    {
        const Json* v = member(j, key);
        if (v != nullptr && v->is_boolean())
        {
            field = v->get<bool>() ? 1 : 0;
            return;
        }
        getOptional(key, field, j, def);
    }

    // A signed setting that only a whole number sets. Absent: def. A JSON integer that 64 bits
    // hold: that number, for a range check to refuse. Anything else ("20", null, true, 1.5, a
    // number beyond 64 bits): def, with the value kept in asGiven, so that the setting's user
    // refuses it by its value and a record written again still carries it.
    inline void readWholeNumber(const Json& j, const char* key, int64_t& field, std::optional<Json>& asGiven,
                                int64_t def)
    {
        const Json* v = member(j, key);
        field = def;
        asGiven.reset();
        if (v == nullptr)
        {
            return;
        }
        if (v->is_number_integer() &&
            (!v->is_number_unsigned() || v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)))
        {
            field = v->get<int64_t>();
            return;
        }
        asGiven = *v;
    }

    // A value as given, for naming it in a line: its JSON text, cut to maxLength characters. The
    // parser holds a whole number beyond 64 bits as a double, which is written in full digits
    // (2^64 as 18446744073709551616, not 1.8446744073709552e+19) up to 10^21.
    inline std::string textAsGiven(const Json& v, size_t maxLength)
    {
        std::string text;
        if (v.is_number_float() && std::fabs(v.get<double>()) >= 9223372036854775808.0 &&
            std::fabs(v.get<double>()) < 1e21)
        {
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

    // A required enumeration: present and a number, else the read fails.
    template <typename E>
    inline void requireEnumValue(const Json& j, const char* key, E& field)
    {
        const Json* v = member(j, key);
        if (v == nullptr || !JsonConvert::convertEnum(*v, field))
        {
            throw std::invalid_argument(std::string("required key '") + key + "' missing or not a number");
        }
    }

    // A required text: present and a string, else the read fails.
    inline void requireText(const Json& j, const char* key, std::string& field)
    {
        const Json* v = member(j, key);
        if (v == nullptr || !v->is_string())
        {
            throw std::invalid_argument(std::string("required key '") + key + "' missing or not a string");
        }
        field = v->get<std::string>();
    }

    // A list of 16-bit numbers (booleans too), replaced only when every element converts.
    inline void readUint16List(const Json& j, const char* key, std::vector<uint16_t>& field)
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
        field = std::move(list);
    }

    // Parse with errors raised and comments refused.
    inline bool parse(const char* text, Json& out)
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

    // Strict UTF-8 text of a built value; "{}" on any failure.
    inline std::string dump(const Json& j, int indent)
    {
        try
        {
            return j.dump(indent, ' ', false, Json::error_handler_t::strict);
        }
        catch (...)
        {
            return "{}";
        }
    }
}
