#pragma once

#include "configuration/policy/AudioDeviceLists.h"

namespace ConfigurationObjects
{
    // Echo-cancelling settings; carried only.
    class Aec : public ConfigurationObjectBase
    {
    public:
        enum Mode_t : uint32_t
        {
            aecmDefault = 0
        };

        Aec() { clear(); }

        void clear()
        {
            enabled = false;
            mode = aecmDefault;
            speakerTailMs = 60;
            cng = true;
        }

        bool enabled;
        Mode_t mode;
        int32_t speakerTailMs;
        bool cng;
    };

    inline void to_json(Json& j, const Aec& p)
    {
        j = Json{
            {"enabled", p.enabled}, {"mode", enumValue(p.mode)}, {"speakerTailMs", p.speakerTailMs}, {"cng", p.cng}};
    }

    inline void from_json(const Json& j, Aec& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("mode", p.mode, j, Aec::aecmDefault);
        getOptional("speakerTailMs", p.speakerTailMs, j, 60);
        getOptional("cng", p.cng, j, true);
    }

    // Voice-activity detection of microphones; mode is the detector's aggressiveness.
    class Vad : public ConfigurationObjectBase
    {
    public:
        enum Mode_t : uint32_t
        {
            vamQuality = 0,
            vamLowBitRate = 1,
            vamAggressive = 2,
            vamVeryAggressive = 3
        };

        Vad() { clear(); }

        void clear()
        {
            enabled = false;
            mode = vamQuality;
        }

        bool enabled;
        Mode_t mode;
    };

    inline void to_json(Json& j, const Vad& p) { j = Json{{"enabled", p.enabled}, {"mode", enumValue(p.mode)}}; }

    inline void from_json(const Json& j, Vad& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("mode", p.mode, j, Vad::vamQuality);
    }

    // Audio settings of Android hosts; carried only.
    class AndroidAudio : public ConfigurationObjectBase
    {
    public:
        AndroidAudio() { clear(); }

        void clear()
        {
            api = 0;
            sharingMode = 0;
            performanceMode = 12;
            usage = 2;
            contentType = 1;
            inputPreset = 7;
            sessionId = -9999;
            engineMode = 0;
        }

        int32_t api;
        int32_t sharingMode;
        int32_t performanceMode;
        int32_t usage;
        int32_t contentType;
        int32_t inputPreset;
        int32_t sessionId;
        int32_t engineMode;
    };

    inline void to_json(Json& j, const AndroidAudio& p)
    {
        j = Json{{"api", p.api},
                 {"sharingMode", p.sharingMode},
                 {"performanceMode", p.performanceMode},
                 {"usage", p.usage},
                 {"contentType", p.contentType},
                 {"inputPreset", p.inputPreset},
                 {"sessionId", p.sessionId},
                 {"engineMode", p.engineMode}};
    }

    inline void from_json(const Json& j, AndroidAudio& p)
    {
        p.clear();
        getOptional("api", p.api, j, 0);
        getOptional("sharingMode", p.sharingMode, j, 0);
        getOptional("performanceMode", p.performanceMode, j, 12);
        getOptional("usage", p.usage, j, 2);
        getOptional("contentType", p.contentType, j, 1);
        getOptional("inputPreset", p.inputPreset, j, 7);
        getOptional("sessionId", p.sessionId, j, -9999);
        getOptional("engineMode", p.engineMode, j, 0);
    }

    // Automatic gain control of microphones (inputAgc) or speakers (outputAgc).
    class Agc : public ConfigurationObjectBase
    {
    public:
        Agc() { clear(); }

        void clear()
        {
            enabled = false;
            minLevel = 0;
            maxLevel = 255;
            compressionGainDb = 25;
            enableLimiter = false;
            targetLevelDb = 3;
        }

        bool enabled;
        int32_t minLevel;
        int32_t maxLevel;
        int32_t compressionGainDb;
        bool enableLimiter;
        int32_t targetLevelDb;
    };

    inline void to_json(Json& j, const Agc& p)
    {
        j = Json{{"enabled", p.enabled},
                 {"minLevel", p.minLevel},
                 {"maxLevel", p.maxLevel},
                 {"compressionGainDb", p.compressionGainDb},
                 {"enableLimiter", p.enableLimiter},
                 {"targetLevelDb", p.targetLevelDb}};
    }

    inline void from_json(const Json& j, Agc& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("minLevel", p.minLevel, j, 0);
        getOptional("maxLevel", p.maxLevel, j, 255);
        getOptional("compressionGainDb", p.compressionGainDb, j, 25);
        getOptional("enableLimiter", p.enableLimiter, j, false);
        getOptional("targetLevelDb", p.targetLevelDb, j, 3);
    }

    // Noise suppression settings; mix is the share of the suppressed signal (0 to 1).
    class Denoiser : public ConfigurationObjectBase
    {
    public:
        Denoiser() { clear(); }

        void clear()
        {
            mix = 1.0f;
            model.clear();
            vadGate = 0.0f;
        }

        float mix;
        std::string model;
        float vadGate;
    };

    inline void to_json(Json& j, const Denoiser& p)
    {
        j = Json{{"mix", p.mix}, {"model", p.model}, {"vadGate", p.vadGate}};
    }

    inline void from_json(const Json& j, Denoiser& p)
    {
        p.clear();
        getOptional("mix", p.mix, j, 1.0f);
        getOptional("model", p.model, j, EMPTY_STRING);
        getOptional("vadGate", p.vadGate, j, 0.0f);
    }

    class EnginePolicyAudio : public ConfigurationObjectBase
    {
    public:
        EnginePolicyAudio() { clear(); }

        void clear()
        {
            enabled = true;
            hardwareEnabled = true;
            internalRate = 16000;
            internalChannels = 2;
            muteTxOnTx = false;
            aec.clear();
            vad.clear();
            android.clear();
            inputAgc.clear();
            outputAgc.clear();
            denoiseInput = false;
            denoiseOutput = false;
            denoiser.clear();
            saveInputPcm = false;
            saveOutputPcm = false;
            registry.clear();
        }

        bool enabled;
        bool hardwareEnabled;
        int32_t internalRate;
        int32_t internalChannels;
        bool muteTxOnTx;
        Aec aec;
        Vad vad;
        AndroidAudio android;
        Agc inputAgc;
        Agc outputAgc;
        bool denoiseInput;
        bool denoiseOutput;
        Denoiser denoiser;
        bool saveInputPcm;
        bool saveOutputPcm;
        AudioRegistry registry;
    };

    inline void to_json(Json& j, const EnginePolicyAudio& p)
    {
        j = Json{{"enabled", p.enabled},
                 {"hardwareEnabled", p.hardwareEnabled},
                 {"internalRate", p.internalRate},
                 {"internalChannels", p.internalChannels},
                 {"muteTxOnTx", p.muteTxOnTx},
                 {"aec", p.aec},
                 {"vad", p.vad},
                 {"android", p.android},
                 {"inputAgc", p.inputAgc},
                 {"outputAgc", p.outputAgc},
                 {"denoiseInput", p.denoiseInput},
                 {"denoiseOutput", p.denoiseOutput},
                 {"denoiser", p.denoiser},
                 {"saveInputPcm", p.saveInputPcm},
                 {"saveOutputPcm", p.saveOutputPcm},
                 {"registry", p.registry}};
    }

    inline void from_json(const Json& j, EnginePolicyAudio& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, true);
        getOptional("hardwareEnabled", p.hardwareEnabled, j, true);
        getOptional("internalRate", p.internalRate, j, 16000);
        getOptional("internalChannels", p.internalChannels, j, 2);
        getOptional("muteTxOnTx", p.muteTxOnTx, j, false);
        getOptional("aec", p.aec, j);
        getOptional("vad", p.vad, j);
        getOptional("android", p.android, j);
        getOptional("inputAgc", p.inputAgc, j);
        getOptional("outputAgc", p.outputAgc, j);
        getOptional("denoiseInput", p.denoiseInput, j, false);
        getOptional("denoiseOutput", p.denoiseOutput, j, false);
        getOptional("denoiser", p.denoiser, j);
        getOptional("saveInputPcm", p.saveInputPcm, j, false);
        getOptional("saveOutputPcm", p.saveOutputPcm, j, false);
        getOptional("registry", p.registry, j);
    }
}
