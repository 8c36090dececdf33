#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "configuration/policy/EnginePolicy.h"
#include "configuration/policy/RtpMapEntry.h"

class IEncoder;
class IDecoder;
class LoadableModule;

// The engine's codec registry: engine codec numbers, codec names and RTP payload types mapped
// onto one table, and the only factory of encoders and decoders. Used on "engineMainQ" only.
class RtpPayloadManager
{
public:
    struct _CodecMapEntry_t
    {
        int32_t engineCodec = 0;
        int32_t payloadType = -1;
        std::string name;
        bool builtIn = false;
        LoadableModule* module = nullptr;
    };

    // The built-in codec class a registry name selects, with the number the name carries.
    enum CodecFamily_t : int
    {
        cfNone = 0,
        cfPcm,
        cfG711Ulaw,
        cfG711Alaw,
        cfGsm610,
        cfAmrNb,
        cfOpus,
        cfSpeexNb,
        cfCvsd,
        cfG729a,
        cfCodec2,
        cfMelpe
    };
    struct _CodecName_t
    {
        CodecFamily_t family = cfNone;
        // The bit rate after the prefix (Opus, Speex, Codec 2, MELPe); 0 when absent or not a number.
        int32_t number = 0;
        // AMR-NB encoder rate 0..7 for the eight exact rate names, else -1.
        int amrRate = -1;
    };
    static _CodecName_t classifyCodecName(const char* name);

    RtpPayloadManager();
    virtual ~RtpPayloadManager() = default;
    RtpPayloadManager(const RtpPayloadManager&) = delete;
    RtpPayloadManager& operator=(const RtpPayloadManager&) = delete;

    // The engine format every codec made here exchanges PCM in (the policy's audio
    // internalRate and internalChannels); the engine sets it when it applies a policy.
    void setEngineAudioFormat(int internalRate, int internalChannels);

    uint32_t keyOfName(const char* name) const;
    uint32_t keyOfPayloadType(uint16_t payloadType) const;
    uint32_t keyOfCoderCode(int32_t codec) const;
    uint16_t payloadTypeOfCoderCode(int32_t codec) const;
    uint32_t determineKey(int32_t codec, const char* name) const;
    bool isSupportedPayloadType(uint16_t payloadType) const;
    bool isSupportedEncoder(int32_t codec) const;

    std::unique_ptr<IEncoder> getEncoderByKey(uint32_t key, bool allowDtx) const;
    std::unique_ptr<IEncoder> getEncoderByCoderCode(int32_t codec, bool allowDtx) const;
    std::unique_ptr<IEncoder> getEncoderByName(const char* name, bool allowDtx) const;
    std::unique_ptr<IDecoder> getDecoderByKey(uint32_t key) const;
    std::unique_ptr<IDecoder> getDecoderByPayloadType(uint16_t payloadType) const;
    std::unique_ptr<IDecoder> getDecoderByName(const char* name) const;

    void updateMap(const std::vector<ConfigurationObjects::RtpMapEntry>& list);
    // The policy's rtpMap, or the built-in default list when it is empty, and its audio format.
    void applyPolicy(const ConfigurationObjects::EnginePolicy& policy);
    void clearMap();
    // Adds or rebinds the entry of a loaded codec module, known by its configured name and the
    // payload type its descriptor declares.
    bool registerExternalCodec(LoadableModule* module, const char* name, uint16_t rtpPayloadType);
    // Entries the module served make nothing once it is unloaded.
    void forgetModule(const LoadableModule* module);

    const std::map<uint32_t, _CodecMapEntry_t>& getCodecTable() const { return _codecs; }

    static constexpr uint32_t kModuleKeyOffset = 0x10000;

private:
    uint16_t nextSequence() { return ++_keyCounter; }
    const _CodecMapEntry_t* firstWithCodec(int32_t codec, uint32_t* key) const;
    const _CodecMapEntry_t* entryOf(uint32_t key) const;

    int _internalRate = 16000;
    int _internalChannels = 2;
    std::map<uint32_t, _CodecMapEntry_t> _codecs;
    std::map<uint16_t, uint32_t> _payloadTypes;
    uint16_t _keyCounter = 0;
};
