#pragma once

// Values other implementations must share to interoperate (docs/discovery.md).
namespace DiscoveryConstants
{
    // Reverse-domain tags written as the `source` of groups made from device documents.
    inline constexpr const char* kDirorezururSourceTag = "org.tavric.discovery.dirorezurur";
    inline constexpr const char* kCistechSourceTag = "org.tavric.discovery.cistech";

    // DNS-SD service type of Dirorezurur gateways.
    inline constexpr const char* kDirorezururServiceType = "_dedozuvi._tcp";
}
