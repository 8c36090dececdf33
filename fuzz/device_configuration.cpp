// Zelmar and Dirorezurur configuration documents as devices serve them (a Dirorezurur input is
// split at its first NUL into the two documents): a refused document leaves the assets as they
// were, and every asset's group reads back from what it writes. Each is read once without a bound
// and once with a bound on the talk groups (or channels) the input's length picks: the bounded
// reading keeps no more than the bound, and, where both readings succeed, what it keeps begins
// what the unbounded one keeps.

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "shared/discovery/DeviceConfigurationParsers.h"
#include "shared/discovery/LineKindLimiters.h"

namespace
{
    using Assets = std::vector<ConfigurationObjects::TalkgroupAsset>;

    // The bounded reading's assets are the first of the unbounded one's.
    bool begins(const Assets& bounded, const Assets& unbounded)
    {
        if (bounded.size() > unbounded.size())
            return false;
        for (size_t i = 0; i < bounded.size(); ++i)
        {
            if (bounded[i].id != unbounded[i].id || bounded[i].group.id != unbounded[i].group.id)
                return false;
        }
        return true;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string first = input.substr(0, split);
    const std::string second = split == std::string::npos ? std::string() : input.substr(split + 1);

    Assets assets(1);
    assets[0].id = "kept";
    const bool zelmar = ZelmarParser::parseToAssets(assets, first.c_str());
    FUZZ_CHECK(zelmar || assets.size() == 1);
    const size_t afterZelmar = assets.size();
    const bool dirorezurur = DirorezururParser::parseToAssets(assets, first.c_str(), second.c_str());
    FUZZ_CHECK(dirorezurur || assets.size() == afterZelmar);
    FUZZ_CHECK(assets[0].id == "kept");
    for (size_t i = 1; i < assets.size(); ++i)
    {
        ConfigurationObjects::Group again;
        FUZZ_CHECK(again.deserialize(assets[i].group.serialize(-1).c_str()));
    }

    LineKindLimiters lines(10000);
    const DocumentReading bounded{&lines, 1 + size % 5};
    Assets zelmarBounded;
    if (ZelmarParser::parseToAssets(zelmarBounded, first.c_str(), bounded))
    {
        FUZZ_CHECK(zelmarBounded.size() <= bounded.maxTalkGroups);
        if (zelmar)
            FUZZ_CHECK(begins(zelmarBounded, Assets(assets.begin() + 1, assets.begin() + afterZelmar)));
    }
    Assets gatewayBounded;
    if (DirorezururParser::parseToAssets(gatewayBounded, first.c_str(), second.c_str(), bounded))
    {
        FUZZ_CHECK(gatewayBounded.size() <= bounded.maxTalkGroups);
        if (dirorezurur)
            FUZZ_CHECK(begins(gatewayBounded, Assets(assets.begin() + afterZelmar, assets.end())));
    }
    return 0;
}
