/*
 * Reads an application's per-talker audio rules from JSON and answers lookups for them. A document
 * is parsed into a table of its own without the lock, then swapped in whole, so a lookup sees
 * either the old rules or the new, not a mixture. Each rule is stored under a single name, and a
 * lookup tries the three maps in turn and stops at the first hit. Both sides must build their keys
 * alike, since keys are compared byte for byte.
 */
#include "tavric/group/TalkerAudioRules.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "configuration/base/ConfigurationObjectBase.h"
#include "shared/base/Logger.h"
#include "shared/util/Utils.h"

namespace
{
    const char* const TAG = "Group";

    // A number of the element cut toward zero; a missing key or another JSON type gives the
    // default. False when the number lies outside [low, high].
    bool readNumber(const ConfigurationObjects::Json& element, const char* key, double fallback, double low,
                    double high, int64_t* out)
    {
        // Cutting comes before the range check, so 10000.7 passes a limit of 10000 as 10000 while
        // 10001 fails.
        double value = fallback;
        ConfigurationObjects::getOptional(key, value, element, fallback);
        value = std::trunc(value);
        // Written as a negated "inside" test so that NaN, for which both comparisons are false, is
        // refused too. The cast below then only meets values that fit.
        if (!(value >= low && value <= high))
            return false;
        *out = static_cast<int64_t>(value);
        return true;
    }

    // Negative percentages down to -kMaxPercent are accepted as well; the range makes the
    // narrowing to int lossless.
    bool readPercent(const ConfigurationObjects::Json& element, const char* key, int fallback, int* out)
    {
        int64_t value = 0;
        if (!readNumber(element, key, fallback, -TalkerAudioRules::kMaxPercent, TalkerAudioRules::kMaxPercent, &value))
            return false;
        *out = static_cast<int>(value);
        return true;
    }

    // Pads with spaces to 16 bytes and cuts what is longer: "Alpha" becomes 5 letters and 11
    // spaces, and two aliases with the same first 16 bytes share one key. The lookup takes the
    // talker's alias field as it is, so it matches only when padded the same way.
    std::array<uint8_t, 16> aliasKey(const std::string& text)
    {
        std::array<uint8_t, 16> key;
        key.fill(' ');
        std::memcpy(key.data(), text.data(), std::min(text.size(), key.size()));
        return key;
    }
}

bool TalkerAudioRules::replace(const char* json)
{
    const ConfigurationObjects::Json document =
        ConfigurationObjects::parseJsonOrDiscarded(json != nullptr ? json : std::string_view());
    if (!document.is_object())
    {
        TAVRIC_LOGW(TAG, "setRules/rules text is not a JSON object - rules unchanged");
        return false;
    }
    Table table;
    size_t refused = 0;
    // A document without an "rxAudio" array is still valid: the table stays empty and the swap
    // removes all rules.
    const auto list = document.find("rxAudio");
    if (list != document.end() && list->is_array())
    {
        for (const ConfigurationObjects::Json& element : *list)
        {
            if (!element.is_object())
                continue;
            Rule rule;
            int64_t ssrc = 0;
            // One number out of range refuses the whole element, even an ssrc that would go unused
            // because an alias is given. The other elements still apply.
            if (!readPercent(element, "leftPerc", 100, &rule.left) ||
                !readPercent(element, "rightPerc", 100, &rule.right) ||
                !readPercent(element, "gainPerc", 0, &rule.gain) ||
                !readNumber(element, "ssrc", 0, 0, std::numeric_limits<uint32_t>::max(), &ssrc))
            {
                ++refused;
                continue;
            }
            ConfigurationObjects::getOptional("muted", rule.muted, element, false);
            std::string alias;
            ConfigurationObjects::getOptional("alias", alias, element, std::string());
            std::string nodeId;
            ConfigurationObjects::getOptional("nodeId", nodeId, element, std::string());
            _TavricNodeId_t id{};
            // The first usable name decides the map: an element with both an alias and an ssrc is
            // stored under the alias alone. When a name occurs twice, the later element wins.
            if (!alias.empty())
            {
                TAVRIC_LOGI(TAG, "set audio traits %d/%d/%d/%d for alias '%s'", rule.muted ? 1 : 0, rule.left,
                            rule.right, rule.gain, alias.c_str());
                table.byAlias[aliasKey(alias)] = rule;
            }
            else if (Utils::nodeIdFromString(nodeId.c_str(), &id))
            {
                TAVRIC_LOGI(TAG, "set audio traits %d/%d/%d/%d for nodeId '%s'", rule.muted ? 1 : 0, rule.left,
                            rule.right, rule.gain, nodeId.c_str());
                // The key holds the id's 16 binary bytes, the form in which find gets it, not its
                // text.
                Key key;
                std::memcpy(key.data(), id.bytes, key.size());
                table.byNodeId[key] = rule;
            }
            else if (ssrc != 0)
            {
                TAVRIC_LOGI(TAG, "set audio traits %d/%d/%d/%d for ssrc %u", rule.muted ? 1 : 0, rule.left, rule.right,
                            rule.gain, static_cast<unsigned>(ssrc));
                table.bySsrc[static_cast<uint32_t>(ssrc)] = rule;
            }
        }
    }
    if (refused != 0)
        TAVRIC_LOGW(TAG, "setRules/refused %zu rxAudio element(s): a level or gain beyond %d%% or an ssrc out of range",
                    refused, kMaxPercent);
    // Declared after the local table, the guard is released first; the old rules, now in that
    // table, are then freed without holding up a lookup.
    std::lock_guard<std::mutex> guard(_lock);
    std::swap(_table, table);
    return true;
}

bool TalkerAudioRules::find(const _TavricAlias_t& alias, const _TavricNodeId_t& nodeId, uint32_t ssrc, Rule* rule) const
{
    std::lock_guard<std::mutex> guard(_lock);
    if (!_table.byAlias.empty())
    {
        // The key is a fixed array on the stack, so building it needs no heap memory.
        Key key;
        std::memcpy(key.data(), alias.bytes, key.size());
        const auto found = _table.byAlias.find(key);
        if (found != _table.byAlias.end())
        {
            *rule = found->second;
            return true;
        }
    }
    // A talker that sent no node id has none to match.
    if (!_table.byNodeId.empty() && !Utils::isNullNodeId(&nodeId))
    {
        Key key;
        std::memcpy(key.data(), nodeId.bytes, key.size());
        const auto found = _table.byNodeId.find(key);
        if (found != _table.byNodeId.end())
        {
            *rule = found->second;
            return true;
        }
    }
    // An ssrc of 0 means "not given" when rules are read and is never stored, so a talker with
    // SSRC 0 finds nothing here.
    if (!_table.bySsrc.empty())
    {
        const auto found = _table.bySsrc.find(ssrc);
        if (found != _table.bySsrc.end())
        {
            *rule = found->second;
            return true;
        }
    }
    // On a miss the caller's rule is left untouched.
    return false;
}

size_t TalkerAudioRules::size() const
{
    std::lock_guard<std::mutex> guard(_lock);
    // Counts stored names, not elements read: two elements for one alias count once.
    return _table.byAlias.size() + _table.byNodeId.size() + _table.bySsrc.size();
}
