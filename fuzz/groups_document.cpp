// The service's groups document, as the groups file or the content watcher delivers it. A refused
// document leaves the groups as they were; every group read writes and reads back to the same
// text, and its log form hides its password.

#include <string>

#include "FuzzSupport.h"
#include "configuration/service/TavricSemGroupsConfiguration.h"

namespace
{
    void checkGroupReadsBack(const ConfigurationObjects::Group& group)
    {
        const std::string written = group.serialize();
        if (written == "{}")
            return; // a string that is not UTF-8 cannot be written
        ConfigurationObjects::Group again;
        FUZZ_CHECK(again.deserialize(written.c_str()));
        FUZZ_CHECK(again.serialize() == written);
        if (!group.cryptoPassword.empty())
            FUZZ_CHECK(group.serializeForLog().find(group.cryptoPassword) == std::string::npos);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    const std::string text(reinterpret_cast<const char*>(data), size);

    ConfigurationObjects::TavricSemGroupsConfiguration document;
    FUZZ_CHECK(document.deserialize(R"({"groups":[{"type":1,"id":"before"}]})"));
    if (!document.deserialize(text.c_str()))
    {
        FUZZ_CHECK(document.groups.size() == 1 && document.groups[0].id == "before");
        return 0;
    }
    for (const ConfigurationObjects::Group& group : document.groups)
        checkGroupReadsBack(group);
    return 0;
}
