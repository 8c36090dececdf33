#include "configuration/policy/AudioDeviceLists.h"

#include <cstdio>

namespace ConfigurationObjects
{
    std::string AudioRegistryDevice::toString()
    {
        char buffer[2048];
        std::snprintf(
            buffer, sizeof(buffer),
            "hardwareId=%s, isDefault=%d, name=%s, manufacturer=%s, model=%s, serialNumber=%s, type=%s, extra=%s",
            hardwareId.c_str(), isDefault ? 1 : 0, name.c_str(), manufacturer.c_str(), model.c_str(),
            serialNumber.c_str(), type.c_str(), extra.c_str());
        return buffer;
    }
}
