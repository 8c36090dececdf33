// A stored timeline event document, as queries and the rebuild read it from the index and the
// event files. A document that reads writes back to a text that reads as the same event.

#include <string>

#include "FuzzSupport.h"
#include "shared/timeline/TimelineEvent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    const std::string text(reinterpret_cast<const char*>(data), size);
    TimelineEvent event;
    if (!event.deserialize(text.c_str()))
    {
        FUZZ_CHECK(event.getId().empty());
        return 0;
    }
    const std::string written = event.toJsonString(true);
    TimelineEvent reread;
    FUZZ_CHECK(reread.deserialize(written.c_str()));
    FUZZ_CHECK(reread.toJsonString(true) == written);
    return 0;
}
