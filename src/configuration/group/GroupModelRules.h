#pragma once

// Reading rules of the group, descriptor and report records that the plain
// getOptional forms do not cover.

#include "configuration/base/ConfigurationObjectBase.h"

#include <cstdint>
#include <limits>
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

    // A signed member kept as the number given, for a range check to refuse: integers and fractions
    // (cut toward zero) beyond 64 bits saturate rather than wrap. Booleans are 1 and 0; anything
    // else gives def.
    inline void readUnwrapped(const Json& j, const char* key, int64_t& field, int64_t def)
    {
        constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
        constexpr int64_t highest = std::numeric_limits<int64_t>::max();
        const Json* v = member(j, key);
        field = def;
        if (v == nullptr)
        {
            return;
        }
        switch (v->type())
        {
        case Json::value_t::number_integer: field = v->get<int64_t>(); break;
        case Json::value_t::number_unsigned:
            field = v->get<uint64_t>() > static_cast<uint64_t>(highest) ? highest : v->get<int64_t>();
            break;
        case Json::value_t::number_float:
        {
            const double d = v->get<double>();
            int64_t cut = 0;
            field = JsonConvert::truncateToInt64(d, cut) ? cut : (d < 0 ? lowest : highest);
            break;
        }
        case Json::value_t::boolean: field = v->get<bool>() ? 1 : 0; break;
        default: break;
        }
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
