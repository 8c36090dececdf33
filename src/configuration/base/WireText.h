#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ConfigurationObjects
{
    // Peer-sent bytes (aliases in header extensions, relay peer texts) may be cut
    // mid-character or not be UTF-8 at all; the strict JSON writers would then
    // turn a whole report into "{}". Fill records from the wire through this:
    // a trailing partial sequence is dropped, every other ill-formed byte run
    // becomes U+FFFD.
    std::string validUtf8FromWire(std::string_view bytes);

    // Length of the well-formed UTF-8 sequence that starts at `pos` (1 for ASCII), or 0 when
    // the bytes there are ill-formed or cut short.
    size_t utf8SequenceLength(std::string_view text, size_t pos);

    // True when `text` is well-formed UTF-8 throughout.
    bool isWellFormedUtf8(std::string_view text);

    // Appends `text` as a JSON string, byte for byte as the strict JSON writer
    // writes it (no ASCII escaping), for records written on hot paths without a
    // document. False, with `out` unchanged, when `text` is not well-formed
    // UTF-8: the strict writer refuses those too.
    bool appendJsonString(std::string& out, std::string_view text);

    // Appends an integer as the JSON writers write it.
    template <typename Integer>
    void appendJsonInteger(std::string& out, Integer value)
    {
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof(digits), value).ptr);
    }

    // Longest prefix of `text` of at most `maxBytes` bytes that does not end
    // inside a multi-byte character.
    std::string_view cutAtUtf8Boundary(std::string_view text, size_t maxBytes);

    // True when `text` can stand as one path component: no '/', '\', "..",
    // NUL or other control bytes. Group ids and capture prefixes arrive from
    // outside and go into file paths; the empty text adds nothing and is safe.
    bool isSafePathComponent(std::string_view text);

    // The 16-byte alias field of the header extension and of ignored sources:
    // spaces, then at most 16 bytes of `alias` cut at a character boundary
    // (13 when the receiver-mute specializer takes the last three bytes).
    std::array<uint8_t, 16> paddedAlias(std::string_view alias, size_t maxBytes = 16);
}
