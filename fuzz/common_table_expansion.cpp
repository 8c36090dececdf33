// A caller's statement text, as the timeline query reads it before SQLite prepares it: the count of
// copies of common table expressions never exceeds its saturation and does not depend on the case
// of the text, as SQLite's names do not.

#include <string>

#include "FuzzSupport.h"
#include "shared/storage/CommonTableExpansion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const uint64_t copies = CommonTableExpansion::copiesToPrepare(text);
    FUZZ_CHECK(copies <= CommonTableExpansion::kSaturated);
    std::string upper = text;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    FUZZ_CHECK(CommonTableExpansion::copiesToPrepare(upper) == copies);
    return 0;
}
