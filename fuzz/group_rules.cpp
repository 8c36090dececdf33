// The receive rules an application sets on an audio group: any text is read without an exception,
// text that is no rules document keeps the rules there were, and every rule kept has levels and
// gains the mixer can take.

#include <algorithm>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "configuration/base/ConfigurationObjectBase.h"
#include "shared/util/Utils.h"
#include "tavric/group/TalkerAudioRules.h"
#include "tavric/rtp/RtpPacket.h"

namespace
{
    bool withinRange(const TalkerAudioRules::Rule& rule)
    {
        auto fits = [](int value) {
            return value >= -TalkerAudioRules::kMaxPercent && value <= TalkerAudioRules::kMaxPercent;
        };
        return fits(rule.left) && fits(rule.right) && fits(rule.gain);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    const std::string text(reinterpret_cast<const char*>(data), size);
    TalkerAudioRules rules;
    FUZZ_CHECK(rules.replace(R"({"rxAudio":[{"ssrc":77,"leftPerc":11}]})"));

    const ConfigurationObjects::Json parsed = ConfigurationObjects::parseJsonOrDiscarded(text.c_str());
    const bool document = parsed.is_object();
    FUZZ_CHECK(rules.replace(text.c_str()) == document);
    TalkerAudioRules::Rule rule;
    if (!document)
    {
        FUZZ_CHECK(rules.size() == 1);
        FUZZ_CHECK(rules.find(RtpUtils::makeAlias("", false, 0), _TavricNodeId_t{}, 77, &rule) && rule.left == 11);
        return 0;
    }
    // Every talker an element of the document names, looked up as such.
    const auto list = parsed.find("rxAudio");
    if (list == parsed.end() || !list->is_array())
    {
        FUZZ_CHECK(rules.size() == 0);
        return 0;
    }
    FUZZ_CHECK(rules.size() <= list->size());
    for (const ConfigurationObjects::Json& element : *list)
    {
        if (!element.is_object())
            continue;
        _TavricAlias_t alias;
        std::memset(alias.bytes, ' ', sizeof(alias.bytes));
        const auto named = element.find("alias");
        if (named != element.end() && named->is_string())
        {
            const std::string& given = named->get_ref<const std::string&>();
            std::memcpy(alias.bytes, given.data(), std::min(given.size(), sizeof(alias.bytes)));
        }
        _TavricNodeId_t node{};
        const auto nodeId = element.find("nodeId");
        if (nodeId != element.end() && nodeId->is_string())
            Utils::nodeIdFromString(nodeId->get_ref<const std::string&>().c_str(), &node);
        uint32_t ssrc = 0;
        const auto number = element.find("ssrc");
        if (number != element.end() && number->is_number_unsigned())
            ssrc = static_cast<uint32_t>(number->get<uint64_t>());
        if (rules.find(alias, node, ssrc, &rule))
            FUZZ_CHECK(withinRange(rule));
    }
    return 0;
}
