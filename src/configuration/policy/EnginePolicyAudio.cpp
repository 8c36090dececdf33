/*
 * Gives the audio settings their defaults and moves them to and from JSON. The classes share one
 * pattern: the constructor calls clear(), to_json writes the fields under keys of their own, and
 * from_json calls clear() and then reads those keys back. EnginePolicyAudio holds the smaller
 * classes as members, so resetting, writing or reading it does the same for them. Scalar defaults
 * stand twice, in clear() and as the last argument of getOptional, and the two must be changed
 * together.
 */
#include "configuration/policy/EnginePolicyAudio.h"

namespace ConfigurationObjects
{
    // The members have no initialisers, so until clear() has run the bool, enum and integer fields
    // hold indeterminate values.
    Aec::Aec() { clear(); }

    void Aec::clear()
    {
        enabled = false;
        mode = aecmDefault;
        speakerTailMs = 60;
        cng = true;
    }

    void to_json(Json& j, const Aec& p)
    {
        j = Json{
            {"enabled", p.enabled}, {"mode", enumValue(p.mode)}, {"speakerTailMs", p.speakerTailMs}, {"cng", p.cng}};
    }

    void from_json(const Json& j, Aec& p)
    {
        // A text of {"enabled": true} switches the feature on and leaves mode at aecmDefault,
        // speakerTailMs at 60 and cng at true.
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("mode", p.mode, j, Aec::aecmDefault);
        getOptional("speakerTailMs", p.speakerTailMs, j, 60);
        getOptional("cng", p.cng, j, true);
    }

    Vad::Vad() { clear(); }

    void Vad::clear()
    {
        // Detection starts switched off, with the mode at 0, the lowest step of the scale.
        enabled = false;
        mode = vamQuality;
    }

    void to_json(Json& j, const Vad& p) { j = Json{{"enabled", p.enabled}, {"mode", enumValue(p.mode)}}; }

    void from_json(const Json& j, Vad& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("mode", p.mode, j, Vad::vamQuality);
    }

    AndroidAudio::AndroidAudio() { clear(); }

    void AndroidAudio::clear()
    {
        // No named constants tie these numbers to the literals in from_json below. If
        // performanceMode became 10 here but stayed 12 there, a fresh object and one read from {}
        // would differ.
        api = 0;
        sharingMode = 0;
        performanceMode = 12;
        usage = 2;
        contentType = 1;
        inputPreset = 7;
        sessionId = -9999;
        engineMode = 0;
    }

    void to_json(Json& j, const AndroidAudio& p)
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

    void from_json(const Json& j, AndroidAudio& p)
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

    Agc::Agc() { clear(); }

    void Agc::clear()
    {
        // inputAgc and outputAgc both start from these values. A different default for one of
        // them, set in EnginePolicyAudio::clear(), would be lost as soon as a text holds that
        // section, because from_json for Agc resets the object to the values here.
        enabled = false;
        minLevel = 0;
        maxLevel = 255;
        compressionGainDb = 25;
        enableLimiter = false;
        targetLevelDb = 3;
    }

    void to_json(Json& j, const Agc& p)
    {
        j = Json{{"enabled", p.enabled},
                 {"minLevel", p.minLevel},
                 {"maxLevel", p.maxLevel},
                 {"compressionGainDb", p.compressionGainDb},
                 {"enableLimiter", p.enableLimiter},
                 {"targetLevelDb", p.targetLevelDb}};
    }

    void from_json(const Json& j, Agc& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("minLevel", p.minLevel, j, 0);
        getOptional("maxLevel", p.maxLevel, j, 255);
        getOptional("compressionGainDb", p.compressionGainDb, j, 25);
        getOptional("enableLimiter", p.enableLimiter, j, false);
        getOptional("targetLevelDb", p.targetLevelDb, j, 3);
    }

    Denoiser::Denoiser() { clear(); }

    void Denoiser::clear()
    {
        // A mix of 1.0 is the top of its range: the result is the suppressed signal alone.
        mix = 1.0f;
        model.clear();
        vadGate = 0.0f;
    }

    // The floats are widened to double in the JSON tree, so a mix of 0.1f is written as roughly
    // 0.10000000149 and not as 0.1; reading narrows it back to the same float.
    void to_json(Json& j, const Denoiser& p) { j = Json{{"mix", p.mix}, {"model", p.model}, {"vadGate", p.vadGate}}; }

    void from_json(const Json& j, Denoiser& p)
    {
        p.clear();
        getOptional("mix", p.mix, j, 1.0f);
        getOptional("model", p.model, j, EMPTY_STRING);
        getOptional("vadGate", p.vadGate, j, 0.0f);
    }

    EnginePolicyAudio::EnginePolicyAudio() { clear(); }

    void EnginePolicyAudio::clear()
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

    // Nested members are converted by the to_json overload for their own type, so a member of a
    // new type needs both overloads before it can be listed here and in from_json.
    void to_json(Json& j, const EnginePolicyAudio& p)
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

    void from_json(const Json& j, EnginePolicyAudio& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, true);
        getOptional("hardwareEnabled", p.hardwareEnabled, j, true);
        getOptional("internalRate", p.internalRate, j, 16000);
        getOptional("internalChannels", p.internalChannels, j, 2);
        getOptional("muteTxOnTx", p.muteTxOnTx, j, false);
        // Nested sections pass no default, since p.clear() has already reset them, and one that is
        // present is reset once more by its own from_json. A text of {"aec": {"enabled": true}}
        // therefore changes aec.enabled and leaves the other audio settings at their defaults.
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
