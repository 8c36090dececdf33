#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ConfigurationObjects
{
    // A blob's information in the plain form the engine writes and applications send: one
    // object of the known keys, each at most once, with plain integers, unescaped strings and a
    // header that is null or an object of its known keys. Read in one pass without a document;
    // any other text (escapes, fractions, booleans for numbers, unknown or repeated keys,
    // malformed JSON) is left to the document reader, which gives it its full meaning.
    struct PlainBlobInfo
    {
        uint64_t size = 0;
        std::string_view source;
        std::string_view target;
        uint32_t payloadType = 0;
        int32_t pt = -1;
        bool marker = false;
        uint16_t seq = 0;
        uint32_t ssrc = 0;
        uint32_t ts = 0;
        std::string_view txnId;
        int32_t txnTimeoutSecs = 0;

        // The views point into `text`.
        static std::optional<PlainBlobInfo> read(std::string_view text);
    };
}
