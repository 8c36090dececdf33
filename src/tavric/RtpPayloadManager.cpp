/*
 * Ties engine codec codes, codec names and RTP payload types to one key per codec entry, and makes
 * encoders and decoders from the entry behind a key. updateMap builds both tables from the
 * configured list; registerExternalCodec then adds a module's codec or hands an existing entry
 * over to a module. Lookups first turn what they are given into a key, with 0 for none, and the
 * by-key getters do the rest. Codecs are stamped with the engine's audio format as they are made,
 * so setEngineAudioFormat has to come first. The methods take no lock, so map changes and lookups
 * must be kept apart.
 */
#include "tavric/RtpPayloadManager.h"

#include <cstring>

#include <strings.h>

#include "shared/Logger.h"
#include "shared/UtilsBasics.h"
#include "tavric/G711Codec.h"
#include "tavric/PcmCodec.h"

namespace
{

constexpr const char* TAG = "RtpPayloadManager";

// A null name matches no entry, so the by-name lookups may be called with null.
bool sameName(const std::string& a, const char* b)
{
    return b != nullptr && strcasecmp(a.c_str(), b) == 0;
}

// Passes null through, so the getters can wrap the factory call directly and a codec without a
// factory comes out as null. The sampling rate and the internal format get the same values.
template <typename Codec>
Codec* stampFormat(Codec* codec, uint16_t payloadType, int rate, int channels)
{
    if (codec == nullptr)
        return nullptr;
    codec->setRtpPayloadType(payloadType);
    codec->setSamplingRate(rate);
    codec->setChannels(channels);
    codec->setInternalFormat(rate, channels);
    return codec;
}

// Codecs whose libraries are not wrapped yet have no factory: creation fails cleanly.
IEncoder* makeBuiltInEncoder(const std::string& name)
{
    if (strcasecmp(name.c_str(), "ctPcm") == 0)
        return new PcmEncoder();
    if (strcasecmp(name.c_str(), "ctG711ulaw") == 0)
        return new G711Encoder(G711Base::tMulaw);
    if (strcasecmp(name.c_str(), "ctG711alaw") == 0)
        return new G711Encoder(G711Base::tAlaw);
    return nullptr;
}

// Mirrors the encoder factory name by name: a codec added to one needs its line in the other, or
// it could be sent but not received. The caller owns the new object.
IDecoder* makeBuiltInDecoder(const std::string& name)
{
    if (strcasecmp(name.c_str(), "ctPcm") == 0)
        return new PcmDecoder();
    if (strcasecmp(name.c_str(), "ctG711ulaw") == 0)
        return new G711Decoder(G711Base::tMulaw);
    if (strcasecmp(name.c_str(), "ctG711alaw") == 0)
        return new G711Decoder(G711Base::tAlaw);
    return nullptr;
}

}

RtpPayloadManager::RtpPayloadManager()
{
    if (g_logger != nullptr && g_logger->proceedAtLevel(ILogger::debug))
        g_logger->d(TAG, "created rtp payload manager");
}

// Reaches only codecs made after the call; those already handed out keep the format they were
// stamped with.
void RtpPayloadManager::setEngineAudioFormat(int internalRate, int internalChannels)
{
    _internalRate = internalRate;
    _internalChannels = internalChannels;
}

// The pointer leads into the map itself, so it must not be held across updateMap or clearMap.
const RtpPayloadManager::_CodecMapEntry_t* RtpPayloadManager::entryOf(uint32_t key) const
{
    if (key == 0)
        return nullptr;
    const auto found = _codecs.find(key);
    return found == _codecs.end() ? nullptr : &found->second;
}

// Entries can share a code, as those with -1 do; the first in the map's own order wins.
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

// 0 stands for no entry, but an entry whose own payload type is 0 answers the same. keyOfCoderCode
// tells the two apart.
uint16_t RtpPayloadManager::payloadTypeOfCoderCode(int32_t codec) const
{
    uint32_t key = 0;
    const _CodecMapEntry_t* entry = firstWithCodec(codec, &key);
    return entry == nullptr ? 0 : static_cast<uint16_t>(entry->payloadType);
}

uint32_t RtpPayloadManager::determineKey(int32_t codec, const char* name) const
{
    // -1 marks entries without an engine code, so searching for it would return the first of them
    // whatever its name. Those are found by name, as is a code that no entry carries.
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
        if (g_logger != nullptr && g_logger->proceedAtLevel(ILogger::debug))
            g_logger->d(TAG, "isSupportedEncoder could not find a keyed entry for encoder %d", codec);
        return false;
    }
    const _CodecMapEntry_t* entry = entryOf(key);
    if (entry == nullptr)
    {
        if (g_logger != nullptr && g_logger->proceedAtLevel(ILogger::debug))
            g_logger->d(TAG, "isSupportedEncoder could not find the map entry for key %u, encoder is %d", key, codec);
        return false;
    }
    // A codec whose library is not wrapped cannot transmit: say so here rather than at first use.
    if (entry->builtIn)
    {
        // The factory alone knows which names are wrapped, so an encoder is made and deleted just
        // to learn that. A module's entry skips this and is accepted as it stands.
        IEncoder* probe = makeBuiltInEncoder(entry->name);
        const bool made = probe != nullptr;
        delete probe;
        return made;
    }
    return true;
}

// Null covers three cases: an unknown key, an entry that belongs to a module, and a built-in name
// without a factory. Otherwise the caller owns the encoder.
IEncoder* RtpPayloadManager::getEncoderByKey(uint32_t key, bool) const
{
    const _CodecMapEntry_t* entry = entryOf(key);
    if (entry == nullptr || !entry->builtIn)
        return nullptr;
    return stampFormat(makeBuiltInEncoder(entry->name), static_cast<uint16_t>(entry->payloadType), _internalRate,
                       _internalChannels);
}

IEncoder* RtpPayloadManager::getEncoderByCoderCode(int32_t codec, bool allowDtx) const
{
    return getEncoderByKey(keyOfCoderCode(codec), allowDtx);
}

IEncoder* RtpPayloadManager::getEncoderByName(const char* name, bool allowDtx) const
{
    return getEncoderByKey(keyOfName(name), allowDtx);
}

IDecoder* RtpPayloadManager::getDecoderByKey(uint32_t key) const
{
    const _CodecMapEntry_t* entry = entryOf(key);
    if (entry == nullptr || !entry->builtIn)
        return nullptr;
    return stampFormat(makeBuiltInDecoder(entry->name), static_cast<uint16_t>(entry->payloadType), _internalRate,
                       _internalChannels);
}

IDecoder* RtpPayloadManager::getDecoderByPayloadType(uint16_t payloadType) const
{
    return getDecoderByKey(keyOfPayloadType(payloadType));
}

IDecoder* RtpPayloadManager::getDecoderByName(const char* name) const
{
    return getDecoderByKey(keyOfName(name));
}

// Replaces everything, codecs registered by modules included, so those have to be registered again
// and keys obtained earlier must not be used any more.
void RtpPayloadManager::updateMap(const std::vector<ConfigurationObjects::RtpMapEntry>& list)
{
    _codecs.clear();
    _payloadTypes.clear();
    _keyCounter = 0;
    for (const ConfigurationObjects::RtpMapEntry& item : list)
    {
        const uint16_t sequence = nextSequence();
        const bool builtIn = item.tavricType != -1;
        // The offset sets module keys apart from built-in ones: with sequence 3, a built-in codec
        // gets key 3 and a module codec 3 + kModuleKeyOffset.
        const uint32_t key = builtIn ? sequence : sequence + kModuleKeyOffset;
        _CodecMapEntry_t& entry = _codecs[key];
        entry.engineCodec = item.tavricType;
        entry.payloadType = item.rtpPayloadType;
        entry.name = item.name;
        entry.builtIn = builtIn;
        entry.module = nullptr;
        // Two items with the same payload type both stay in _codecs, but lookups by that type lead
        // to the later one.
        _payloadTypes[static_cast<uint16_t>(item.rtpPayloadType)] = key;
    }
}

void RtpPayloadManager::clearMap()
{
    _codecs.clear();
    _payloadTypes.clear();
}

bool RtpPayloadManager::registerExternalCodec(LoadableModule* module, const char* name, uint16_t rtpPayloadType)
{
    // A name already in the map keeps its key, engine code and configured payload type, and the
    // rtpPayloadType argument is then ignored. A null name matches nothing and so adds a new
    // entry.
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
    // With builtIn off, the getters stop making the engine's own codec for this entry, even when
    // its name has a factory.
    entry.builtIn = false;
    entry.module = module;
    // Takes the payload type over from any other entry that held it.
    _payloadTypes[static_cast<uint16_t>(entry.payloadType)] = key;
    return true;
}
