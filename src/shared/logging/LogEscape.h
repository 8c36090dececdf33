#pragma once

// What may stand in a log line as it is: printable ASCII and whole, valid UTF-8 characters that
// are not control characters. Every other byte (C0 controls with TAB and line breaks, DEL, the
// bytes of a C1 control, bytes that are not valid UTF-8) is written as \xNN, so that text a peer
// sends can neither break a line in two, nor drive a terminal, nor make a line that a reader of
// UTF-8 refuses.

#include <cstddef>
#include <string>
#include <string_view>

namespace LogEscape
{
    // Where in the text the first byte that must be escaped is; text.size() when there is none.
    size_t firstUnsafe(std::string_view text);
    // Writes the text escaped into `out`, at most `capacity` bytes, never cutting an escape or a
    // character in two; returns how many bytes it wrote.
    size_t escapeInto(std::string_view text, char* out, size_t capacity);
    std::string escaped(std::string_view text);
}
