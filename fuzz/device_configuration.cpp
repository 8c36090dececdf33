// Zelmar and Dirorezurur configuration documents as devices serve them (a Dirorezurur input is
// split at its first NUL into the two documents): a refused document leaves the assets as they
// were, and every asset's group reads back from what it writes.

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "shared/discovery/DeviceConfigurationParsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string first = input.substr(0, split);
    const std::string second = split == std::string::npos ? std::string() : input.substr(split + 1);

    std::vector<ConfigurationObjects::TalkgroupAsset> assets(1);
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
    return 0;
}
