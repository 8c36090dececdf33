#pragma once

#include <cstdint>
#include <vector>

#include <sys/socket.h>

namespace LeafAddressing
{
    // The address families a relay name is resolved in, in the order the resolution policy tries
    // them (4, 6, 46, 64); none for an unknown policy.
    inline std::vector<int> familiesOf(int32_t policy)
    {
        switch (policy)
        {
        case 4: return {AF_INET};
        case 6: return {AF_INET6};
        case 46: return {AF_INET, AF_INET6};
        case 64: return {AF_INET6, AF_INET};
        default: return {};
        }
    }
}
