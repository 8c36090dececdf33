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
    const Json* member(const Json& j, const char* key);

    // A plain unsigned 32-bit member read as an enumeration: numbers only.
    void readEnumValue(const Json& j, const char* key, uint32_t& field, uint32_t def);

    // A signed 32-bit member read as an enumeration: numbers only.
    void readEnumValue(const Json& j, const char* key, int32_t& field, int32_t def);

    // Unsigned 64-bit counts that, like the narrower integers, also take booleans.
    void readCount(const Json& j, const char* key, uint64_t& field, uint64_t def);

    // A signed setting that only a whole number sets. Absent: def. A JSON integer that 64 bits
    // hold: that number, for a range check to refuse. Anything else ("20", null, true, 1.5, a
    // number beyond 64 bits): def, with the value kept in asGiven, so that the setting's user
    // refuses it by its value and a record written again still carries it.
    void readWholeNumber(const Json& j, const char* key, int64_t& field, std::optional<Json>& asGiven, int64_t def);

    // A value as given, for naming it in a line: its JSON text, cut to maxLength characters. The
    // parser holds a whole number beyond 64 bits as a double, which is written in full digits
    // (2^64 as 18446744073709551616, not 1.8446744073709552e+19) up to 10^21.
    std::string textAsGiven(const Json& v, size_t maxLength);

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
    void requireText(const Json& j, const char* key, std::string& field);

    // A list of 16-bit numbers (booleans too), replaced only when every element converts.
    void readUint16List(const Json& j, const char* key, std::vector<uint16_t>& field);

    // Parse with errors raised and comments refused.
    bool parse(const char* text, Json& out);

    // Strict UTF-8 text of a built value; "{}" on any failure.
    std::string dump(const Json& j, int indent);
}
