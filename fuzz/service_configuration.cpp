// The service configuration file: read whole or refused with a reason, and the engine's share of
// it, once handed over, reads back as the same policy (from its second writing on: the reader
// fills in defaults for discovery addresses left empty).

#include <string>

#include "FuzzSupport.h"
#include "configuration/service/TavricSemServerConfiguration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    const std::string text(reinterpret_cast<const char*>(data), size);
    ConfigurationObjects::TavricSemServerConfiguration configuration;
    std::string error;
    if (!ConfigurationObjects::readServiceConfiguration(text.c_str(), configuration, error))
    {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    std::string handOver;
    std::string failedField;
    if (!configuration.engineHandOverText(handOver, failedField))
    {
        FUZZ_CHECK(!failedField.empty());
        return 0;
    }
    ConfigurationObjects::EnginePolicy policy;
    FUZZ_CHECK(policy.deserialize(handOver.c_str()));
    FUZZ_CHECK(policy.trySerialize(-1, handOver));
    FUZZ_CHECK(policy.deserialize(handOver.c_str()));
    std::string again;
    FUZZ_CHECK(policy.trySerialize(-1, again));
    FUZZ_CHECK(again == handOver);
    return 0;
}
