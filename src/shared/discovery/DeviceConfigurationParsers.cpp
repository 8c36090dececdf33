#include "shared/discovery/DeviceConfigurationParsers.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>

#include "configuration/base/JsonNesting.h"
#include "shared/base/LogEventLines.h"
#include "shared/base/Logger.h"
#include "shared/base/UtilsBasics.h"
#include "shared/crypto/Crypto.h"
#include "shared/discovery/DiscoveryConstants.h"

using ConfigurationObjects::Group;
using ConfigurationObjects::TalkgroupAsset;
using Json = nlohmann::json;

namespace
{
    constexpr const char* kDirorezururVoiceCodec = "GSM-AMR 5.9";
    constexpr int kAmrNb5900Encoder = 12;
    constexpr int kFramingMs = 20;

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

    // Errors that end the parse; their text is logged before the general line.
    class ParseError : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    const char* DIRO_TAG = "DirorezururParser";

    // Where a document's lines go: through the caller's event, written or held back together,
    // or, without one, all written.
    class DocumentLines
    {
    public:
        explicit DocumentLines(LogEventLines* event) : _event(event) {}

        bool admit() { return _event == nullptr || _event->admit(static_cast<uint64_t>(Utils::getTickMs())); }
        const char* suffix() const { return _event != nullptr ? _event->suffix() : ""; }

    private:
        LogEventLines* const _event;
    };

    void readSide(const Json& side, bool& enabled, std::string& address, int& port)
    {
        enabled = side.at("enabled").get<bool>();
        address = side.at("address").get<std::string>();
        port = side.at("port").get<int>();
    }

    bool isReference(const std::string& text) { return text.rfind('@', 0) == 0; }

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
        if (c.ingressAddress != c.egressAddress)
            return "internalParse ingress and egress addresses do not match";
        if (c.ingressPort != c.egressPort)
            return "internalParse ingress and egress ports do not match";
        return nullptr;
    }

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

    void parseDirorezurur(DirorezururConfiguration& configuration, std::vector<TalkgroupAsset>& assets,
                          const char* twwDoc, const char* gatewayDoc, DocumentLines& lines)
    {
        Json tww = ConfigurationObjects::parseJson(twwDoc != nullptr ? twwDoc : "");
        if (tww.is_array())
            tww = tww.at(0);
        if (tww.at("voice_codec").get<std::string>() != kDirorezururVoiceCodec)
            throw ParseError("internalParse Unsupported voice codec");
        const Json& voiceChannels = tww.at("voice_channels");
        const Json gateway = ConfigurationObjects::parseJson(gatewayDoc != nullptr ? gatewayDoc : "");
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
            const std::string identity =
                channel->name + "|" + channel->comsecKey + "|" + channel->ingressAddress + "|" + channel->egressAddress;
            channel->assetId = Crypto::md5Digest(reinterpret_cast<const uint8_t*>(identity.data()), identity.size());
        }
        for (const auto& [error, count] : skipped)
        {
            if (lines.admit())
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

bool ZelmarParser::parseToAssets(std::vector<TalkgroupAsset>& out, const char* doc, LogEventLines* event)
{
    if (doc == nullptr || doc[0] == '\0')
        return false;
    DocumentLines lines(event);
    std::vector<TalkgroupAsset> assets;
    try
    {
        const Json document = ConfigurationObjects::parseJson(doc);
        const Json& talkGroups = document.at("talkGroups");
        if (!talkGroups.is_array())
            return false;
        if (talkGroups.empty())
        {
            if (lines.admit())
                TAVRIC_LOGE(ZELMAR_TAG, "no talk group elements found%s", lines.suffix());
            return false;
        }
        const std::string device = document.at("thingInfo").at("id").get<std::string>();
        std::set<std::string> dropped;
        std::set<std::string> referencing;
        size_t refused = 0;
        for (const Json& element : talkGroups)
        {
            TalkgroupAsset asset;
            asset.id = device;
            const Json talkGroup = talkGroupOf(element, dropped);
            if (std::string reference = referenceIn(talkGroup, ""); !reference.empty())
            {
                referencing.insert(std::move(reference));
                ++refused;
                continue;
            }
            ConfigurationObjects::from_json(talkGroup, asset.group);
            assets.push_back(std::move(asset));
        }
        // One line of each kind for the whole document, however many talk groups it names.
        if (refused > 0 && lines.admit())
            TAVRIC_LOGE(ZELMAR_TAG, "refusing %zu of %zu talk groups whose %s is an \"@\" reference%s", refused,
                        talkGroups.size(), namesOf(referencing, " or ").c_str(), lines.suffix());
        if (!dropped.empty() && lines.admit())
            TAVRIC_LOGW(ZELMAR_TAG, "dropped what a device does not set for a talk group: %s%s",
                        namesOf(dropped).c_str(), lines.suffix());
    }
    catch (const std::exception&)
    {
        return false;
    }
    out.insert(out.end(), std::make_move_iterator(assets.begin()), std::make_move_iterator(assets.end()));
    return true;
}

bool DirorezururParser::parseToAssets(std::vector<TalkgroupAsset>& out, const char* twwDoc, const char* gatewayDoc,
                                      LogEventLines* event)
{
    DocumentLines lines(event);
    DirorezururConfiguration configuration;
    std::vector<TalkgroupAsset> assets;
    try
    {
        parseDirorezurur(configuration, assets, twwDoc, gatewayDoc, lines);
    }
    catch (const std::exception& failure)
    {
        if (dynamic_cast<const ParseError*>(&failure) != nullptr && lines.admit())
            TAVRIC_LOGE(DIRO_TAG, "%s%s", failure.what(), lines.suffix());
        if (lines.admit())
            TAVRIC_LOGE(DIRO_TAG, "internalParse some kind of exception%s", lines.suffix());
        return false;
    }
    out.insert(out.end(), std::make_move_iterator(assets.begin()), std::make_move_iterator(assets.end()));
    return true;
}
