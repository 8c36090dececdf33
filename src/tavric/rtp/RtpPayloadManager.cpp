/*
 * Keeps one ordered table of codec entries plus an index from payload type to table key, and turns
 * a name, codec number or payload type into a key before anything is built from it. Key 0 means
 * "not found" throughout, so a failed lookup flows through the getters and ends as a null codec.
 * Built-in entries are made by classifying their name and picking a pair of factory functions; the
 * others wrap the module bound to them. Each codec leaves stamped with its payload type and the
 * engine's PCM format. Loading a list wipes module bindings, so modules have to be registered
 * after it.
 */
#include "tavric/rtp/RtpPayloadManager.h"

#include <cstring>

#include <strings.h>

#include "shared/base/Logger.h"
#include "shared/base/UtilsBasics.h"
#include "tavric/audio/codec/AmrNbCodec.h"
#include "tavric/audio/codec/Codec.h"
#include "tavric/audio/codec/Codec2Codec.h"
#include "tavric/audio/codec/CvsdCodec.h"
#include "tavric/audio/codec/ExternalCodec.h"
#include "tavric/audio/codec/G711Codec.h"
#include "tavric/audio/codec/G729Codec.h"
#include "tavric/audio/codec/GsmCodec.h"
#include "tavric/audio/codec/MelpeCodec.h"
#include "tavric/audio/codec/OpusCodec.h"
#include "tavric/audio/codec/PcmCodec.h"
#include "tavric/audio/codec/SpeexNbCodec.h"

namespace
{

    constexpr const char* TAG = "RtpPayloadManager";

    // Ignores case. A null name matches nothing, not even an entry whose name is empty.
    bool sameName(const std::string& a, const char* b) { return b != nullptr && strcasecmp(a.c_str(), b) == 0; }

    // Serves encoders and decoders alike. A null codec passes straight through, so the getters can
    // hand over a factory's result unchecked.
    template <typename Codec>
    std::unique_ptr<Codec> stampFormat(std::unique_ptr<Codec> codec, uint16_t payloadType, int rate, int channels)
    {
        if (codec == nullptr)
            return nullptr;
        codec->setRtpPayloadType(payloadType);
        codec->setSamplingRate(rate);
        codec->setChannels(channels);
        // The internal format gets the same rate and channel count as the codec itself.
        codec->setInternalFormat(rate, channels);
        return codec;
    }

    // On a match, rest points into name just past the prefix and lives only as long as name does;
    // on a mismatch it is left untouched. With prefix "ctOpus", "ctOpus16000" leaves rest at
    // "16000", and "ctOpus" alone leaves it at the terminating NUL.
    bool hasPrefix(const char* name, const char* prefix, const char** rest)
    {
        const size_t length = std::strlen(prefix);
        if (strncasecmp(name, prefix, length) != 0)
            return false;
        *rest = name + length;
        return true;
    }

    // A name that selects no codec class has null factories: creation fails cleanly and
    // isSupportedEncoder says no.
    struct _Factories_t
    {
        // Plain function pointers, which the lambdas below convert to because they capture
        // nothing. Whatever varies per codec has to arrive through the classified name or
        // allowDtx. A pointer can also be tested for null without constructing a codec.
        std::unique_ptr<IEncoder> (*encoder)(const RtpPayloadManager::_CodecName_t& name, bool allowDtx);
        std::unique_ptr<IDecoder> (*decoder)(const RtpPayloadManager::_CodecName_t& name);
    };

    // The one place that ties a family to its classes. A new family needs a case here and a branch
    // in classifyCodecName; without the case it falls to the default and yields no codec.
    _Factories_t factoriesOf(RtpPayloadManager::CodecFamily_t family)
    {
        using M = RtpPayloadManager;
        switch (family)
        {
        case M::cfPcm:
            return {[](const M::_CodecName_t&, bool) -> std::unique_ptr<IEncoder> {
                        return std::make_unique<PcmEncoder>();
                    },
                    [](const M::_CodecName_t&) -> std::unique_ptr<IDecoder> { return std::make_unique<PcmDecoder>(); }};
        case M::cfG711Ulaw:
            return {[](const M::_CodecName_t&, bool) -> std::unique_ptr<IEncoder> {
                        return std::make_unique<G711Encoder>(G711Base::tMulaw);
                    },
                    [](const M::_CodecName_t&) -> std::unique_ptr<IDecoder> {
                        return std::make_unique<G711Decoder>(G711Base::tMulaw);
                    }};
        case M::cfG711Alaw:
            return {[](const M::_CodecName_t&, bool) -> std::unique_ptr<IEncoder> {
                        return std::make_unique<G711Encoder>(G711Base::tAlaw);
                    },
                    [](const M::_CodecName_t&) -> std::unique_ptr<IDecoder> {
                        return std::make_unique<G711Decoder>(G711Base::tAlaw);
                    }};
        case M::cfSpeexNb:
            return {
                [](const M::_CodecName_t& name, bool allowDtx) -> std::unique_ptr<IEncoder> {
                    return std::make_unique<SpeexNbEncoder>(allowDtx, false, name.number);
                },
                [](const M::_CodecName_t&) -> std::unique_ptr<IDecoder> { return std::make_unique<SpeexNbDecoder>(); }};
        case M::cfAmrNb:
            return {
                [](const M::_CodecName_t& name, bool allowDtx) -> std::unique_ptr<IEncoder> {
                    // The rate is cast without a range check, so callers must already have turned
                    // away amrRate -1, as makeBuiltInEncoder does.
                    return std::make_unique<AmrNbEncoder>(allowDtx, static_cast<AmrNbEncoder::Rate>(name.amrRate));
                },
                [](const M::_CodecName_t&) -> std::unique_ptr<IDecoder> { return std::make_unique<AmrNbDecoder>(); }};
        case M::cfGsm610:
            return {[](const M::_CodecName_t&, bool) -> std::unique_ptr<IEncoder> {
                        return std::make_unique<GsmEncoder>();
                    },
                    [](const M::_CodecName_t&) -> std::unique_ptr<IDecoder> { return std::make_unique<GsmDecoder>(); }};
        case M::cfG729a:
            return {
                [](const M::_CodecName_t&, bool) -> std::unique_ptr<IEncoder> {
                    return std::make_unique<G729Encoder>();
                },
                [](const M::_CodecName_t&) -> std::unique_ptr<IDecoder> { return std::make_unique<G729Decoder>(); }};
        case M::cfCodec2:
            // Encoder and decoder both take the number from the name, unlike Opus and Speex, where
            // only the encoder does.
            return {[](const M::_CodecName_t& name, bool) -> std::unique_ptr<IEncoder> {
                        return std::make_unique<Codec2Encoder>(name.number);
                    },
                    [](const M::_CodecName_t& name) -> std::unique_ptr<IDecoder> {
                        return std::make_unique<Codec2Decoder>(name.number);
                    }};
        case M::cfCvsd:
            return {
                [](const M::_CodecName_t&, bool) -> std::unique_ptr<IEncoder> {
                    return std::make_unique<CVSDEncoder>();
                },
                [](const M::_CodecName_t&) -> std::unique_ptr<IDecoder> { return std::make_unique<CVSDDecoder>(); }};
        case M::cfOpus:
            return {[](const M::_CodecName_t& name, bool) -> std::unique_ptr<IEncoder> {
                        return std::make_unique<OpusCodecEncoder>(name.number);
                    },
                    [](const M::_CodecName_t&) -> std::unique_ptr<IDecoder> {
                        return std::make_unique<OpusCodecDecoder>();
                    }};
        case M::cfMelpe:
            return {[](const M::_CodecName_t& name, bool) -> std::unique_ptr<IEncoder> {
                        return std::make_unique<MelpeEncoder>(name.number);
                    },
                    [](const M::_CodecName_t& name) -> std::unique_ptr<IDecoder> {
                        return std::make_unique<MelpeDecoder>(name.number);
                    }};
        default: return {nullptr, nullptr};
        }
    }

    // Returns null for a name that selects no family. allowDtx is passed to every factory, but
    // only the Speex and AMR-NB ones use it.
    std::unique_ptr<IEncoder> makeBuiltInEncoder(const std::string& name, bool allowDtx)
    {
        const RtpPayloadManager::_CodecName_t codec = RtpPayloadManager::classifyCodecName(name.c_str());
        // Only the eight rate names make an AMR-NB encoder; any AMR-NB name makes a decoder.
        if (codec.family == RtpPayloadManager::cfAmrNb && codec.amrRate < 0)
            return nullptr;
        const _Factories_t factories = factoriesOf(codec.family);
        return factories.encoder != nullptr ? factories.encoder(codec, allowDtx) : nullptr;
    }

    std::unique_ptr<IDecoder> makeBuiltInDecoder(const std::string& name)
    {
        const RtpPayloadManager::_CodecName_t codec = RtpPayloadManager::classifyCodecName(name.c_str());
        const _Factories_t factories = factoriesOf(codec.family);
        return factories.decoder != nullptr ? factories.decoder(codec) : nullptr;
    }

    // Answers without building a codec, so its tests must stay in step with makeBuiltInEncoder: a
    // condition added to one alone would make isSupportedEncoder disagree with what the getters
    // deliver.
    bool canMakeBuiltInEncoder(const std::string& name)
    {
        const RtpPayloadManager::_CodecName_t codec = RtpPayloadManager::classifyCodecName(name.c_str());
        if (codec.family == RtpPayloadManager::cfAmrNb && codec.amrRate < 0)
            return false;
        return factoriesOf(codec.family).encoder != nullptr;
    }

}

RtpPayloadManager::_CodecName_t RtpPayloadManager::classifyCodecName(const char* name)
{
    // The index of a name becomes amrRate and is later cast to AmrNbEncoder::Rate, so the order
    // here has to follow that enum. "ctAmrNb6700" gives 3; "ctAmrNb" or "ctAmrNb6701" stays at -1,
    // which still selects the decoder.
    static const char* const kAmrNbRates[] = {"ctAmrNb4750", "ctAmrNb5150", "ctAmrNb5900",  "ctAmrNb6700",
                                              "ctAmrNb7400", "ctAmrNb7950", "ctAmrNb10200", "ctAmrNb12200"};
    _CodecName_t codec;
    if (name == nullptr)
        return codec;
    const char* rest = nullptr;
    // Reads rest by reference, so it may be called only after a hasPrefix that succeeded. For
    // "ctC22400" the prefix "ctC2" is cut off and the number is 2400.
    auto numbered = [&](CodecFamily_t family) {
        codec.family = family;
        codec.number = Utils::parseCStrAsInt32OrDefault(rest, 0);
        return codec;
    };
    // Names without a variable part must match whole, while prefix families accept a tail.
    // "ctCvsd" accepts one too but ignores it, leaving number at 0.
    if (strcasecmp(name, "ctPcm") == 0)
        codec.family = cfPcm;
    else if (strcasecmp(name, "ctG711ulaw") == 0)
        codec.family = cfG711Ulaw;
    else if (strcasecmp(name, "ctG711alaw") == 0)
        codec.family = cfG711Alaw;
    else if (strcasecmp(name, "ctGsm610") == 0)
        codec.family = cfGsm610;
    else if (hasPrefix(name, "ctAmrNb", &rest))
    {
        codec.family = cfAmrNb;
        for (int rate = 0; rate < 8; ++rate)
        {
            if (strcasecmp(name, kAmrNbRates[rate]) == 0)
                codec.amrRate = rate;
        }
    }
    else if (hasPrefix(name, "ctOpus", &rest))
        return numbered(cfOpus);
    else if (hasPrefix(name, "ctSpxNb", &rest))
        return numbered(cfSpeexNb);
    else if (hasPrefix(name, "ctCvsd", &rest))
        codec.family = cfCvsd;
    else if (strcasecmp(name, "ctG729a") == 0)
        codec.family = cfG729a;
    else if (hasPrefix(name, "ctC2", &rest))
        return numbered(cfCodec2);
    else if (hasPrefix(name, "ctMelpe", &rest))
        return numbered(cfMelpe);
    return codec;
}

RtpPayloadManager::RtpPayloadManager() { TAVRIC_LOGD(TAG, "created rtp payload manager"); }

// Affects only codecs made from now on; those already handed out keep the format they were stamped
// with.
void RtpPayloadManager::setEngineAudioFormat(int internalRate, int internalChannels)
{
    _internalRate = internalRate;
    _internalChannels = internalChannels;
}

// Accepts 0 so that the result of a keyOf lookup can be passed in directly. The pointer refers
// into the table: adding entries leaves it valid, updateMap and clearMap do not.
const RtpPayloadManager::_CodecMapEntry_t* RtpPayloadManager::entryOf(uint32_t key) const
{
    if (key == 0)
        return nullptr;
    const auto found = _codecs.find(key);
    return found == _codecs.end() ? nullptr : &found->second;
}

// Scans in ascending key order, so of several entries with the same codec number the lowest key
// wins. It writes 0 to key when nothing matches.
const RtpPayloadManager::_CodecMapEntry_t* RtpPayloadManager::firstWithCodec(int32_t codec, uint32_t* key) const
{
    for (const auto& [entryKey, entry] : _codecs)
    {
        if (entry.engineCodec == codec)
        {
            *key = entryKey;
            return &entry;
        }
    }
    *key = 0;
    return nullptr;
}

// With duplicate names the lowest key wins, which puts entries loaded as built-in ahead of module
// entries, whose keys start above kModuleKeyOffset.
uint32_t RtpPayloadManager::keyOfName(const char* name) const
{
    for (const auto& [key, entry] : _codecs)
    {
        if (sameName(entry.name, name))
            return key;
    }
    return 0;
}

uint32_t RtpPayloadManager::keyOfPayloadType(uint16_t payloadType) const
{
    const auto found = _payloadTypes.find(payloadType);
    return found == _payloadTypes.end() ? 0 : found->second;
}

uint32_t RtpPayloadManager::keyOfCoderCode(int32_t codec) const
{
    uint32_t key = 0;
    firstWithCodec(codec, &key);
    return key;
}

// An unknown codec gives 0, the same value as an entry mapped to payload type 0.
uint16_t RtpPayloadManager::payloadTypeOfCoderCode(int32_t codec) const
{
    uint32_t key = 0;
    const _CodecMapEntry_t* entry = firstWithCodec(codec, &key);
    return entry == nullptr ? 0 : static_cast<uint16_t>(entry->payloadType);
}

uint32_t RtpPayloadManager::determineKey(int32_t codec, const char* name) const
{
    // Entries without an engine codec all carry -1, so searching for it would return whichever of
    // them comes first; such codecs are told apart by name. A real number that is not in the table
    // also falls back to the name.
    if (codec != -1)
    {
        const uint32_t key = keyOfCoderCode(codec);
        if (key != 0)
            return key;
    }
    return keyOfName(name);
}

bool RtpPayloadManager::isSupportedPayloadType(uint16_t payloadType) const
{
    return keyOfPayloadType(payloadType) != 0;
}

bool RtpPayloadManager::isSupportedEncoder(int32_t codec) const
{
    const uint32_t key = keyOfCoderCode(codec);
    if (key == 0)
    {
        TAVRIC_LOGD(TAG, "isSupportedEncoder could not find a keyed entry for encoder %d", codec);
        return false;
    }
    const _CodecMapEntry_t* entry = entryOf(key);
    if (entry == nullptr)
    {
        TAVRIC_LOGD(TAG, "isSupportedEncoder could not find the map entry for key %u, encoder is %d", key, codec);
        return false;
    }
    // A codec whose library is not wrapped cannot transmit: say so here rather than at first use.
    if (entry->builtIn && !canMakeBuiltInEncoder(entry->name))
    {
        TAVRIC_LOGD(TAG, "isSupportedEncoder has no encoder for '%s', encoder is %d", entry->name.c_str(), codec);
        return false;
    }
    return true;
}

std::unique_ptr<IEncoder> RtpPayloadManager::getEncoderByKey(uint32_t key, bool allowDtx) const
{
    const _CodecMapEntry_t* entry = entryOf(key);
    // An entry that is not built-in makes nothing until a module is bound to it, and again after
    // forgetModule.
    if (entry == nullptr || (!entry->builtIn && entry->module == nullptr))
        return nullptr;
    std::unique_ptr<IEncoder> encoder =
        entry->builtIn ? makeBuiltInEncoder(entry->name, allowDtx) : std::make_unique<ExternalEncoder>(entry->module);
    return stampFormat(std::move(encoder), static_cast<uint16_t>(entry->payloadType), _internalRate, _internalChannels);
}

std::unique_ptr<IEncoder> RtpPayloadManager::getEncoderByCoderCode(int32_t codec, bool allowDtx) const
{
    return getEncoderByKey(keyOfCoderCode(codec), allowDtx);
}

std::unique_ptr<IEncoder> RtpPayloadManager::getEncoderByName(const char* name, bool allowDtx) const
{
    return getEncoderByKey(keyOfName(name), allowDtx);
}

std::unique_ptr<IDecoder> RtpPayloadManager::getDecoderByKey(uint32_t key) const
{
    const _CodecMapEntry_t* entry = entryOf(key);
    if (entry == nullptr || (!entry->builtIn && entry->module == nullptr))
        return nullptr;
    std::unique_ptr<IDecoder> decoder =
        entry->builtIn ? makeBuiltInDecoder(entry->name) : std::make_unique<ExternalDecoder>(entry->module);
    return stampFormat(std::move(decoder), static_cast<uint16_t>(entry->payloadType), _internalRate, _internalChannels);
}

// A payload type that is not mapped becomes key 0 and so a null decoder.
std::unique_ptr<IDecoder> RtpPayloadManager::getDecoderByPayloadType(uint16_t payloadType) const
{
    return getDecoderByKey(keyOfPayloadType(payloadType));
}

std::unique_ptr<IDecoder> RtpPayloadManager::getDecoderByName(const char* name) const
{
    return getDecoderByKey(keyOfName(name));
}

// Replaces the whole table, and an empty list leaves it empty. Numbering restarts, so a key kept
// from before may now name another entry or none.
void RtpPayloadManager::updateMap(const std::vector<ConfigurationObjects::RtpMapEntry>& list)
{
    _codecs.clear();
    _payloadTypes.clear();
    _keyCounter = 0;
    for (const ConfigurationObjects::RtpMapEntry& item : list)
    {
        const uint16_t sequence = nextSequence();
        const bool builtIn = item.tavricType != -1;
        // Both kinds draw on one sequence, and the offset keeps their ranges apart. Items with
        // tavricType 1, -1 and 4 get the keys 1, 0x10002 and 3.
        const uint32_t key = builtIn ? sequence : sequence + kModuleKeyOffset;
        _CodecMapEntry_t& entry = _codecs[key];
        entry.engineCodec = item.tavricType;
        entry.payloadType = item.rtpPayloadType;
        entry.name = item.name;
        entry.builtIn = builtIn;
        // A listed external codec is only a placeholder here; registerExternalCodec later finds it
        // by name and binds its module.
        entry.module = nullptr;
        // When two items share a payload type, the later one receives its packets' lookups, though
        // both remain reachable by name.
        _payloadTypes[static_cast<uint16_t>(item.rtpPayloadType)] = key;
    }
}

void RtpPayloadManager::applyPolicy(const ConfigurationObjects::EnginePolicy& policy)
{
    setEngineAudioFormat(policy.audio.internalRate, policy.audio.internalChannels);
    if (!policy.rtpMap.empty())
    {
        updateMap(policy.rtpMap);
        return;
    }
    updateMap(ConfigurationObjects::Json::parse(ConfigurationObjects::DEFAULT_RTP_MAP_JSON)
                  .get<std::vector<ConfigurationObjects::RtpMapEntry>>());
}

// Leaves the key counter running, unlike updateMap, so entries registered afterwards do not take
// over the keys just dropped.
void RtpPayloadManager::clearMap()
{
    _codecs.clear();
    _payloadTypes.clear();
}

// A known name keeps its engine codec and payload type, and rtpPayloadType is then ignored: an
// entry configured with 96 stays at 96 even if the module declares 100. A null name never matches,
// so each such call adds another entry with an empty name.
bool RtpPayloadManager::registerExternalCodec(LoadableModule* module, const char* name, uint16_t rtpPayloadType)
{
    uint32_t key = keyOfName(name);
    if (key == 0)
    {
        key = nextSequence() + kModuleKeyOffset;
        _CodecMapEntry_t& entry = _codecs[key];
        entry.engineCodec = -1;
        entry.payloadType = rtpPayloadType;
        entry.name = name == nullptr ? "" : name;
    }
    _CodecMapEntry_t& entry = _codecs[key];
    // Binding to a built-in entry switches it to the module, while its key and codec number still
    // lead to it.
    entry.builtIn = false;
    entry.module = module;
    // Takes the payload type over from any other entry that was mapped to it.
    _payloadTypes[static_cast<uint16_t>(entry.payloadType)] = key;
    return true;
}

// The table holds bare pointers it does not own, so this must run before they dangle. Entries keep
// their names, keys and payload types, which lets a later registration under the same name bind
// them again; they do not revert to built-in.
void RtpPayloadManager::forgetModule(const LoadableModule* module)
{
    for (auto& [key, entry] : _codecs)
    {
        if (entry.module == module)
            entry.module = nullptr;
    }
}
