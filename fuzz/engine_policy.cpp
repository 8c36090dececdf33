// The engine policy, as the service configuration and applications hand it to the engine: a
// policy that reads writes and reads back to the same text. The reader fills in defaults for
// discovery addresses left empty, so the text is compared from its second writing on.

#include <string>

#include "FuzzSupport.h"
#include "configuration/policy/EnginePolicy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    const std::string text(reinterpret_cast<const char*>(data), size);
    ConfigurationObjects::EnginePolicy policy;
    if (!policy.deserialize(text.c_str()))
        return 0;
    std::string written;
    if (!policy.trySerialize(-1, written))
        return 0; // a string that is not UTF-8 cannot be written, and says so
    FUZZ_CHECK(policy.deserialize(written.c_str()));
    FUZZ_CHECK(policy.trySerialize(-1, written));
    ConfigurationObjects::EnginePolicy again;
    FUZZ_CHECK(again.deserialize(written.c_str()));
    std::string rewritten;
    FUZZ_CHECK(again.trySerialize(-1, rewritten));
    FUZZ_CHECK(rewritten == written);
    return 0;
}
