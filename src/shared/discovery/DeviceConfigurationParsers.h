#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "configuration/records/DiscoveryRecords.h"

class LineKindLimiters;

// How a document is read: the limiters of its lines (each kind written or held back as the
// caller's limiter of that kind decides; without them all are written), the most talk groups (or
// gateway channels) it may bring, and a flag that ends the reading, as a failure, once it is set.
struct DocumentReading
{
    LineKindLimiters* lines = nullptr;
    size_t maxTalkGroups = SIZE_MAX;
    const std::atomic<bool>* cancelled = nullptr;
};

// The configuration documents of Zelmar devices and Dirorezurur gateways as talk-group assets.
// Both append in document order and return true, or return false leaving `out` as it was. What
// they refuse is summed up in a line of each kind per document, whatever its size. Talk groups
// past `maxTalkGroups` are refused while the text is read, so they cost no more than their bytes.
class ZelmarParser
{
public:
    static bool parseToAssets(std::vector<ConfigurationObjects::TalkgroupAsset>& out, const char* doc,
                              const DocumentReading& reading = {});
};

class DirorezururParser
{
public:
    static bool parseToAssets(std::vector<ConfigurationObjects::TalkgroupAsset>& out, const char* twwDoc,
                              const char* gatewayDoc, const DocumentReading& reading = {});
};
