#pragma once

// Every JSON text that comes from a file, a datagram or a caller is read here. Copying or
// writing a value recurses once per level of nesting, so a few kilobytes of brackets would
// overflow the stack long after the parse succeeded: such texts are refused before any value
// is built from them.

#include "configuration/base/JsonInstantiations.h"

#include <cstddef>
#include <string_view>

namespace ConfigurationObjects
{
    // Deepest nesting of arrays and objects a text may have; far beyond any document or
    // request the system reads.
    constexpr size_t kMaxJsonNesting = 64;

    // False when arrays and objects outside strings nest deeper than kMaxJsonNesting.
    bool jsonNestingWithinLimit(std::string_view text);

    // Strict JSON (no comments) of at most kMaxJsonNesting levels; throws nlohmann::json::parse_error when
    // the text is not JSON or nests deeper.
    nlohmann::json parseJson(std::string_view text);

    // The same, giving a discarded value where parseJson throws.
    nlohmann::json parseJsonOrDiscarded(std::string_view text);
}
