/*
 * Turns the JSON documents of discovered devices into talk group assets. Both parsers read through
 * BoundedReading, which limits nesting and array sizes and ends the reading when the caller's flag
 * is set. A channel that fails its checks, or a talk group holding a reference, is left out and
 * counted, while a malformed document ends the whole parse. Assets gather in a local vector and
 * reach the caller's only at the end, so a false result leaves that vector as it was. Log lines
 * are summed up by kind and pass through DocumentLines.
 */
#include "shared/discovery/DeviceConfigurationParsers.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>

#include "configuration/base/JsonNesting.h"
#include "shared/base/Logger.h"
#include "shared/base/UtilsBasics.h"
#include "shared/crypto/Crypto.h"
#include "shared/discovery/DiscoveryConstants.h"
#include "shared/discovery/LineKindLimiters.h"

using ConfigurationObjects::Group;
using ConfigurationObjects::TalkgroupAsset;
using Json = nlohmann::json;

namespace
{
    constexpr const char* kDirorezururVoiceCodec = "GSM-AMR 5.9";
    constexpr int kAmrNb5900Encoder = 12;
    constexpr int kFramingMs = 20;

    // One channel put together from two documents: name and comsecKey come from the voice channel,
    // the two sides from the gateway's entry at the same index. The encoder and framing keep their
    // defaults, since a document with another voice codec is refused before any channel is built.
    struct _DirorezururChannel_t
    {
        std::string assetId;
        std::string name;
        std::string comsecKey;
        int encoder = kAmrNb5900Encoder;
        int framingMs = kFramingMs;
        bool ingressEnabled = false;
        std::string ingressAddress;
        int ingressPort = 0;
        bool egressEnabled = false;
        std::string egressAddress;
        int egressPort = 0;
        bool valid = false;
    };

    class DirorezururConfiguration
    {
    public:
        void clear() { channels.clear(); }
        std::vector<std::unique_ptr<_DirorezururChannel_t>> channels;
    };

    // Errors that end the parse; their text (a literal, which is also the kind of its line) is
    // logged before the general line.
    class ParseError : public std::runtime_error
    {
    public:
        // `kind` keeps the literal's own pointer, while the base class copies the text. The
        // pointer stays valid after the exception is gone, so pass string literals only.
        explicit ParseError(const char* text) : std::runtime_error(text), kind(text) {}
        const char* const kind;
    };

    // A reading ended by its caller.
    class Cancelled : public std::exception
    {
    };

    const char* DIRO_TAG = "DirorezururParser";

    // Kinds of the lines whose text is a format.
    constexpr const char* kSomeException = "some kind of exception";
    constexpr const char* kChannelsBeyondBound = "channels beyond the bound";
    constexpr const char* kTalkGroupsBeyondBound = "talk groups beyond the bound";
    constexpr const char* kNoTalkGroups = "no talk groups";
    constexpr const char* kReferences = "references";
    constexpr const char* kDroppedKeys = "dropped keys";

    // Where a document's lines go: through the caller's limiter of their kind, or, without
    // limiters, all written.
    class DocumentLines
    {
    public:
        explicit DocumentLines(LineKindLimiters* limiters) : _limiters(limiters) {}

        // Callers test first whether they have something to report, so a document without trouble
        // does not reach the limiter.
        bool admit(const char* kind)
        {
            return _limiters == nullptr || _limiters->admit(kind, static_cast<uint64_t>(Utils::getTickMs()));
        }
        const char* suffix() const { return _limiters != nullptr ? _limiters->suffix() : ""; }

    private:
        LineKindLimiters* const _limiters;
    };

    // Builds of a document only what may be kept: no array keeps more than `maxElements`
    // elements (the rest are read past, never built), and, with `keys`, the top object keeps only
    // the members they name. Checks the caller's flag at every element.
    class BoundedReading
    {
    public:
        BoundedReading(const DocumentReading& reading, std::vector<std::string> keys = {})
            : _maxElements(reading.maxTalkGroups), _cancelled(reading.cancelled), _keys(std::move(keys))
        {
        }

        // A null text becomes an empty one, which the JSON parser refuses with an exception like
        // other malformed text. The nesting check also bounds the recursion of referenceIn later
        // on. Counters are not reset here, so each document needs a BoundedReading of its own.
        Json parse(const char* text)
        {
            const std::string_view view(text != nullptr ? text : "");
            if (!ConfigurationObjects::jsonNestingWithinLimit(view))
                throw std::invalid_argument("nested too deep");
            return Json::parse(
                view.begin(), view.end(),
                [this](int depth, Json::parse_event_t event, Json& parsed) { return keep(depth, event, parsed); },
                true, false);
        }

        // How many elements the largest array that held more than the bound held (at `depth`, or
        // at any), or 0.
        size_t largestRefused(int depth = -1) const
        {
            // Sizes are totals, with the elements past the bound included: for a bound of 100 an
            // array of 130 gives 130, and the callers log 30 of 130 as refused.
            size_t largest = 0;
            for (const auto& [at, elements] : _refused)
                if (depth < 0 || at == depth)
                    largest = std::max(largest, elements);
            return largest;
        }

    private:
        struct OpenArray
        {
            int depth;
            size_t elements;
        };

        // The JSON parser calls this for its events, and false drops the value or member. Take a
        // bound of 2 and an array at depth 1 holding four objects: two are kept, the third sets
        // _skipDepth to 2, and what lies inside it at depth 3 is refused at once. The fourth
        // arrives at depth 2, so skipping ends and it is counted and refused in turn. The array's
        // end then stores 4 under depth 1.
        bool keep(int depth, Json::parse_event_t event, Json& parsed)
        {
            // Throwing is what stops a parse under way; returning false would drop just one value.
            // Relaxed order is enough because the flag guards no other data here.
            if (_cancelled != nullptr && _cancelled->load(std::memory_order_relaxed))
                throw Cancelled();
            // Inside an element refused for the bound: nothing there is built or counted.
            if (_skipDepth >= 0)
            {
                if (depth > _skipDepth)
                    return false;
                _skipDepth = -1;
            }
            switch (event)
            {
            case Json::parse_event_t::key:
                // Depth 1 is inside the top object, so only its own members are filtered and keys
                // further down pass. An empty list keeps all members.
                return depth != 1 || _keys.empty() ||
                       std::find(_keys.begin(), _keys.end(), parsed.get_ref<const std::string&>()) != _keys.end();
            case Json::parse_event_t::object_start:
                return element(depth);
            case Json::parse_event_t::array_start:
                if (!element(depth))
                    return false;
                _open.push_back({depth, 0});
                return true;
            case Json::parse_event_t::array_end:
                if (!_open.empty() && _open.back().depth == depth)
                {
                    // The total is known only when the array ends. Of several arrays at one depth
                    // the largest is kept.
                    if (_open.back().elements > _maxElements)
                        _refused[depth] = std::max(_refused[depth], _open.back().elements);
                    _open.pop_back();
                }
                return true;
            case Json::parse_event_t::value:
                return element(depth);
            case Json::parse_event_t::object_end:
                return true;
            }
            return true;
        }

        // Counts a value at `depth` as an element of the array it is in; false past the bound.
        bool element(int depth)
        {
            // Elements arrive one level below their array, so a value at any other distance, such
            // as a member of an object within it, is not counted.
            if (_open.empty() || _open.back().depth != depth - 1)
                return true;
            // Counting goes on past the bound so that the log can give the array's full size.
            if (++_open.back().elements <= _maxElements)
                return true;
            _skipDepth = depth;
            return false;
        }

        const size_t _maxElements;
        const std::atomic<bool>* const _cancelled;
        const std::vector<std::string> _keys;
        std::vector<OpenArray> _open;
        int _skipDepth = -1;
        std::map<int, size_t> _refused;
    };

    // at() and get() throw on a missing member or an unfitting type, so one misshapen gateway
    // entry ends the whole document instead of skipping its channel.
    void readSide(const Json& side, bool& enabled, std::string& address, int& port)
    {
        enabled = side.at("enabled").get<bool>();
        address = side.at("address").get<std::string>();
        port = side.at("port").get<int>();
    }

    // Looks at position 0 only: an '@' further on is ordinary text, and an empty text is no
    // reference.
    bool isReference(const std::string& text) { return text.rfind('@', 0) == 0; }

    // Gives null for a usable channel, else the text of the first check that fails.
    // parseDirorezurur groups these results by address, so each kind of error needs a single
    // return with its own literal.
    const char* channelError(const _DirorezururChannel_t& c)
    {
        if (c.name.empty())
            return "internalParse no channel name";
        // The texts become the group's; a device never names what the node would read.
        if (isReference(c.name) || isReference(c.ingressAddress) || isReference(c.egressAddress))
            return "internalParse refusing a channel with an \"@\" reference";
        if (!c.ingressEnabled || !c.egressEnabled || c.ingressAddress.empty() || c.egressAddress.empty() ||
            c.ingressPort < 1 || c.egressPort < 1)
            return "internalParse top-level checks for ingress and egress failed";
        // Both sides are known to be filled in by now, so two empty addresses cannot pass as a
        // match.
        if (c.ingressAddress != c.egressAddress)
            return "internalParse ingress and egress addresses do not match";
        if (c.ingressPort != c.egressPort)
            return "internalParse ingress and egress ports do not match";
        return nullptr;
    }

    // Directions swap between gateway and group: what the gateway sends out (egress) the group
    // receives, and what it takes in (ingress) is where the group transmits. For a channel that
    // passed channelError both are the same address and port.
    TalkgroupAsset assetOf(const _DirorezururChannel_t& c)
    {
        TalkgroupAsset asset;
        asset.id = c.assetId;
        Group& g = asset.group;
        g.clear();
        g.type = Group::gtAudio;
        g.id = c.assetId;
        g.name = c.name;
        g.source = DiscoveryConstants::kDirorezururSourceTag;
        g.rx.address = c.egressAddress;
        g.rx.port = c.egressPort;
        g.tx.address = c.ingressAddress;
        g.tx.port = c.ingressPort;
        g.txAudio.encoder = static_cast<decltype(g.txAudio.encoder)>(c.encoder);
        g.txAudio.framingMs = c.framingMs;
        return asset;
    }

    // The first document's codec is checked before the gateway's document is parsed, so an
    // unsupported one costs no second parse. A throw ends everything, while a channel that fails
    // channelError is only left out. Assets are appended in a last pass, in the order of the
    // channels.
    void parseDirorezurur(DirorezururConfiguration& configuration, std::vector<TalkgroupAsset>& assets,
                          const char* twwDoc, const char* gatewayDoc, const DocumentReading& reading,
                          DocumentLines& lines)
    {
        BoundedReading twwReading(reading);
        Json tww = twwReading.parse(twwDoc);
        // The object may come bare or as the first element of an array; an empty array throws
        // here. voiceChannels refers into tww, so it must be taken after this assignment.
        if (tww.is_array())
            tww = tww.at(0);
        if (tww.at("voice_codec").get<std::string>() != kDirorezururVoiceCodec)
            throw ParseError("internalParse Unsupported voice codec");
        const Json& voiceChannels = tww.at("voice_channels");
        BoundedReading gatewayReading(reading);
        const Json gateway = gatewayReading.parse(gatewayDoc);
        // No depth is given because voice_channels sits at depth 1 in a bare object but at depth 2
        // inside an outer array, and the gateway's own array is at depth 0. One line reports the
        // larger of the two documents' totals.
        if (const size_t refused = std::max(twwReading.largestRefused(), gatewayReading.largestRefused());
            refused > 0 && lines.admit(kChannelsBeyondBound))
            TAVRIC_LOGE(DIRO_TAG, "refusing %zu of %zu channels: at most %zu a document%s", refused - reading.maxTalkGroups,
                        refused, reading.maxTalkGroups, lines.suffix());
        if (!voiceChannels.is_array() || !gateway.is_array())
            throw ParseError("internalParse No channels or voice gateway elements found");
        if (voiceChannels.empty() || gateway.empty())
            throw ParseError("internalParse No channels or voice gateway elements found");

        for (const Json& element : voiceChannels)
        {
            auto channel = std::make_unique<_DirorezururChannel_t>();
            channel->name = element.at("name").get<std::string>();
            channel->comsecKey = element.at("comsec_key").get<std::string>();
            configuration.channels.push_back(std::move(channel));
        }
        // Channels and gateway entries are matched by position alone. With 5 voice channels and 3
        // gateway entries, channels 3 and 4 keep their disabled sides and so fail channelError;
        // surplus gateway entries are ignored.
        const size_t paired = std::min(voiceChannels.size(), gateway.size());
        for (size_t i = 0; i < paired; ++i)
        {
            _DirorezururChannel_t& c = *configuration.channels[i];
            readSide(gateway.at(i).at("ingress"), c.ingressEnabled, c.ingressAddress, c.ingressPort);
            readSide(gateway.at(i).at("egress"), c.egressEnabled, c.egressAddress, c.egressPort);
        }
        // A line per kind of error, not per channel: a gateway's document may hold thousands.
        std::vector<std::pair<const char*, size_t>> skipped;
        for (const auto& channel : configuration.channels)
        {
            if (const char* error = channelError(*channel); error != nullptr)
            {
                auto kind =
                    std::find_if(skipped.begin(), skipped.end(), [&](const auto& k) { return k.first == error; });
                if (kind == skipped.end())
                    skipped.emplace_back(error, 1);
                else
                    ++kind->second;
                continue;
            }
            channel->valid = true;
            // The id is a digest of the channel's name, key and addresses, so it stays the same
            // from one document to the next while these do, and changing one of them makes a
            // different asset.
            const std::string identity =
                channel->name + "|" + channel->comsecKey + "|" + channel->ingressAddress + "|" + channel->egressAddress;
            channel->assetId = Crypto::md5Digest(reinterpret_cast<const uint8_t*>(identity.data()), identity.size());
        }
        for (const auto& [error, count] : skipped)
        {
            if (lines.admit(error))
                TAVRIC_LOGE(DIRO_TAG, "%s (%zu of %zu channels)%s", error, count, configuration.channels.size(),
                            lines.suffix());
        }
        for (const auto& channel : configuration.channels)
        {
            if (channel->valid)
                assets.push_back(assetOf(*channel));
        }
    }
}

namespace
{
    const char* ZELMAR_TAG = "ZelmarParser";
    constexpr size_t kMaxNamedKeys = 16;
    constexpr size_t kMaxKeyText = 64;

    // What a device may say of a talk group: what the other device sources map as well. A device
    // names groups; it does not set the node's capture, interfaces, relays or credentials.
    constexpr const char* kTalkGroupKeys[] = {"type",           "id",     "name", "rx", "tx", "rtcpPresenceRx",
                                              "cryptoPassword", "txAudio"};
    constexpr const char* kTalkGroupTxAudioKeys[] = {"encoder", "framingMs"};

    // The list's length is deduced from the argument, so a key can be added to a list without a
    // count to keep in step.
    template <size_t N>
    bool isOneOf(const std::string& key, const char* const (&keys)[N])
    {
        return std::any_of(std::begin(keys), std::end(keys), [&](const char* k) { return key == k; });
    }

    // `from` with only the allowed keys; the others are named in `dropped`.
    template <size_t N>
    Json keepOnly(const Json& from, const char* const (&keys)[N], const std::string& prefix,
                  std::set<std::string>& dropped)
    {
        // Filters one level only: an allowed member such as rx is copied whole, and referenceIn
        // looks through it afterwards. The prefix lets the log name a nested key in full, as in
        // "txAudio.x".
        Json kept = Json::object();
        for (const auto& [key, value] : from.items())
        {
            if (isOneOf(key, keys))
                kept[key] = value;
            else
                dropped.insert(prefix + key);
        }
        return kept;
    }

    // An element that is not an object throws, which ends the whole document. A txAudio that is
    // not an object stays as it came and is left to from_json.
    Json talkGroupOf(const Json& element, std::set<std::string>& dropped)
    {
        if (!element.is_object())
            throw std::invalid_argument("a talk group is not an object");
        Json kept = keepOnly(element, kTalkGroupKeys, "", dropped);
        if (const auto txAudio = kept.find("txAudio"); txAudio != kept.end() && txAudio->is_object())
            *txAudio = keepOnly(*txAudio, kTalkGroupTxAudioKeys, "txAudio.", dropped);
        return kept;
    }

    // The key of the first text that is an "@" reference (a file or store the node would read),
    // or "" when there is none.
    std::string referenceIn(const Json& value, const std::string& key)
    {
        // The key grows on the way down: {"rx": {"address": "@x"}} gives "rx.address", and array
        // elements share their array's key. A bare text with an empty key would give "" even for a
        // reference, so the first call must be on an object, as talkGroupOf returns.
        if (value.is_string())
            return isReference(value.get_ref<const std::string&>()) ? key : std::string();
        if (value.is_object())
        {
            for (const auto& [name, member] : value.items())
            {
                if (std::string found = referenceIn(member, key.empty() ? name : key + "." + name); !found.empty())
                    return found;
            }
        }
        if (value.is_array())
        {
            for (const Json& member : value)
            {
                if (std::string found = referenceIn(member, key); !found.empty())
                    return found;
            }
        }
        return {};
    }

    // Key names come from the device: printable ASCII only, cut short, and a bounded number of them.
    std::string namesOf(const std::set<std::string>& keys, const char* separator = ", ")
    {
        std::string text;
        size_t named = 0;
        for (const std::string& key : keys)
        {
            if (named == kMaxNamedKeys)
            {
                text += " and " + std::to_string(keys.size() - named) + " more";
                break;
            }
            text += named++ == 0 ? "" : separator;
            for (size_t i = 0; i < key.size() && i < kMaxKeyText; ++i)
                text += key[i] >= 0x20 && key[i] < 0x7F ? key[i] : '?';
        }
        return text;
    }
}

// False for an empty, malformed or cancelled document and for one without talk groups. If all its
// groups were refused as references the result is still true, with nothing appended.
bool ZelmarParser::parseToAssets(std::vector<TalkgroupAsset>& out, const char* doc, const DocumentReading& reading)
{
    if (doc == nullptr || doc[0] == '\0')
        return false;
    DocumentLines lines(reading.lines);
    std::vector<TalkgroupAsset> assets;
    try
    {
        // Only these two members of the top object are used below, so the others are not kept.
        BoundedReading bounded(reading, {"thingInfo", "talkGroups"});
        const Json document = bounded.parse(doc);
        const Json& talkGroups = document.at("talkGroups");
        if (!talkGroups.is_array())
            return false;
        if (talkGroups.empty())
        {
            if (lines.admit(kNoTalkGroups))
                TAVRIC_LOGE(ZELMAR_TAG, "no talk group elements found%s", lines.suffix());
            return false;
        }
        const std::string device = document.at("thingInfo").at("id").get<std::string>();
        // The talk groups are the top object's member, an array at depth 1.
        if (const size_t named = bounded.largestRefused(1); named > 0 && lines.admit(kTalkGroupsBeyondBound))
            TAVRIC_LOGE(ZELMAR_TAG, "refusing %zu of %zu talk groups: at most %zu a document%s",
                        named - reading.maxTalkGroups, named, reading.maxTalkGroups, lines.suffix());
        std::set<std::string> dropped;
        std::set<std::string> referencing;
        size_t refused = 0;
        for (const Json& element : talkGroups)
        {
            // The JSON has been read by now and BoundedReading no longer watches the flag, so it
            // is checked again for each group converted.
            if (reading.cancelled != nullptr && reading.cancelled->load(std::memory_order_relaxed))
                return false;
            TalkgroupAsset asset;
            // All assets of a document carry the device's id, so asset.id alone does not tell its
            // talk groups apart.
            asset.id = device;
            // Filtering comes before the reference check, so a reference under a key that is
            // dropped anyway does not refuse the group.
            const Json talkGroup = talkGroupOf(element, dropped);
            if (std::string reference = referenceIn(talkGroup, ""); !reference.empty())
            {
                referencing.insert(std::move(reference));
                ++refused;
                continue;
            }
            // If this throws, the whole document is refused, including the groups already
            // converted.
            ConfigurationObjects::from_json(talkGroup, asset.group);
            assets.push_back(std::move(asset));
        }
        // One line of each kind for the whole document, however many talk groups it names.
        if (refused > 0 && lines.admit(kReferences))
            TAVRIC_LOGE(ZELMAR_TAG, "refusing %zu of %zu talk groups whose %s is an \"@\" reference%s", refused,
                        talkGroups.size(), namesOf(referencing, " or ").c_str(), lines.suffix());
        if (!dropped.empty() && lines.admit(kDroppedKeys))
            TAVRIC_LOGW(ZELMAR_TAG, "dropped what a device does not set for a talk group: %s%s",
                        namesOf(dropped).c_str(), lines.suffix());
    }
    catch (const std::exception&)
    {
        // Cancelled ends here too, together with JSON errors; none of them writes a line.
        return false;
    }
    out.insert(out.end(), std::make_move_iterator(assets.begin()), std::make_move_iterator(assets.end()));
    return true;
}

// Null documents need no check here, as BoundedReading::parse makes them empty texts that fail as
// malformed JSON. True can also mean that no channel was usable and nothing was appended.
bool DirorezururParser::parseToAssets(std::vector<TalkgroupAsset>& out, const char* twwDoc, const char* gatewayDoc,
                                      const DocumentReading& reading)
{
    DocumentLines lines(reading.lines);
    DirorezururConfiguration configuration;
    std::vector<TalkgroupAsset> assets;
    try
    {
        parseDirorezurur(configuration, assets, twwDoc, gatewayDoc, reading, lines);
    }
    catch (const Cancelled&)
    {
        // Caught ahead of its base std::exception, so a cancelled reading ends without a log line.
        return false;
    }
    catch (const std::exception& failure)
    {
        // A ParseError can give two lines, its own text and then the general one, each admitted
        // separately; other exceptions give only the general line.
        if (const auto* error = dynamic_cast<const ParseError*>(&failure); error != nullptr && lines.admit(error->kind))
            TAVRIC_LOGE(DIRO_TAG, "%s%s", error->kind, lines.suffix());
        if (lines.admit(kSomeException))
            TAVRIC_LOGE(DIRO_TAG, "internalParse some kind of exception%s", lines.suffix());
        return false;
    }
    out.insert(out.end(), std::make_move_iterator(assets.begin()), std::make_move_iterator(assets.end()));
    return true;
}
