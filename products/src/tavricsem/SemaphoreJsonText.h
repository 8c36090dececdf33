#pragma once

// The compact JSON the service writes for descriptors, byte for byte what the project's JSON
// writer gives (keys in the caller's order, no spaces, bytes above 127 as they are), written
// straight into a caller's buffer so a sweep that sends thousands of descriptors builds no
// document and allocates nothing once the buffer has grown.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace SemaphoreJsonText
{
    // `text` as a JSON string with its quotes. The text must be UTF-8, as every text that was
    // read from JSON is.
    void appendString(std::string& out, std::string_view text);

    // Length of what appendString writes for `text`.
    size_t stringLength(std::string_view text);

    void appendUnsigned(std::string& out, uint64_t value);
}
