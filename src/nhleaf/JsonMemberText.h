#pragma once

#include <string_view>

// The text of the member `key` of a JSON object as it stands in the document, for naming a value
// as its sender wrote it: the parser keeps 18446744073709551616 only as the double
// 1.8446744073709552e+19. The document must be one that parsed; when the key repeats, the last is
// taken, as the parser keeps it. Empty when the document is no object or lacks the key.
std::string_view jsonMemberText(std::string_view document, std::string_view key);
