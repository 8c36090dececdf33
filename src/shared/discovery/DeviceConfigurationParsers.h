#pragma once

#include <vector>

#include "configuration/records/DiscoveryRecords.h"

// The configuration documents of Zelmar devices and Dirorezurur gateways as talk-group assets.
// Both append in document order and return true, or return false leaving `out` as it was.
class ZelmarParser
{
public:
    static bool parseToAssets(std::vector<ConfigurationObjects::TalkgroupAsset>& out, const char* doc);
};

class DirorezururParser
{
public:
    static bool parseToAssets(std::vector<ConfigurationObjects::TalkgroupAsset>& out, const char* twwDoc,
                              const char* gatewayDoc);
};
