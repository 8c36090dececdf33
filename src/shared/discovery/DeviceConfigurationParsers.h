#pragma once

#include <vector>

#include "configuration/records/DiscoveryRecords.h"

class LogEventLines;

// The configuration documents of Zelmar devices and Dirorezurur gateways as talk-group assets.
// Both append in document order and return true, or return false leaving `out` as it was. What
// they refuse is summed up in a few lines per document, whatever its size; with `lines` those are
// written or held back together as the caller's limiter decides, without it all are written.
class ZelmarParser
{
public:
    static bool parseToAssets(std::vector<ConfigurationObjects::TalkgroupAsset>& out, const char* doc,
                              LogEventLines* lines = nullptr);
};

class DirorezururParser
{
public:
    static bool parseToAssets(std::vector<ConfigurationObjects::TalkgroupAsset>& out, const char* twwDoc,
                              const char* gatewayDoc, LogEventLines* lines = nullptr);
};
