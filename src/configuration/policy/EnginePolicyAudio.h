/*
 * Declares the plain data classes behind the audio section of the engine policy. The smaller ones
 * each cover one processing step or platform, and EnginePolicyAudio gathers them, using Agc twice.
 * Fields are public and have no initialisers, so the constructors rely on clear() for starting
 * values. A new field has to go into clear(), to_json and from_json alike, or it starts without a
 * set value or gets lost between writing and reading.
 */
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

        Aec();

        void clear();

        bool enabled;
        Mode_t mode;
        int32_t speakerTailMs;
        bool cng;
    };

    void to_json(Json& j, const Aec& p);
    void from_json(const Json& j, Aec& p);

    // Voice-activity detection of microphones; mode is the detector's aggressiveness.
    class Vad : public ConfigurationObjectBase
    {
    public:
        // The fixed uint32_t type lets a Mode_t hold a number that has no name here, so code that
        // switches on the mode needs a branch for that.
        enum Mode_t : uint32_t
        {
            vamQuality = 0,
            vamLowBitRate = 1,
            vamAggressive = 2,
            vamVeryAggressive = 3
        };

        Vad();

        void clear();

        bool enabled;
        Mode_t mode;
    };

    void to_json(Json& j, const Vad& p);
    void from_json(const Json& j, Vad& p);

    // Audio settings of Android hosts; carried only.
    class AndroidAudio : public ConfigurationObjectBase
    {
    public:
        AndroidAudio();

        void clear();

        int32_t api;
        int32_t sharingMode;
        int32_t performanceMode;
        int32_t usage;
        int32_t contentType;
        int32_t inputPreset;
        int32_t sessionId;
        int32_t engineMode;
    };

    void to_json(Json& j, const AndroidAudio& p);
    void from_json(const Json& j, AndroidAudio& p);

    // Automatic gain control of microphones (inputAgc) or speakers (outputAgc).
    class Agc : public ConfigurationObjectBase
    {
    public:
        Agc();

        void clear();

        bool enabled;
        int32_t minLevel;
        int32_t maxLevel;
        int32_t compressionGainDb;
        bool enableLimiter;
        int32_t targetLevelDb;
    };

    void to_json(Json& j, const Agc& p);
    void from_json(const Json& j, Agc& p);

    // Noise suppression settings; mix is the share of the suppressed signal (0 to 1).
    class Denoiser : public ConfigurationObjectBase
    {
    public:
        Denoiser();

        void clear();

        // As a share, 0.25 makes the suppressed signal a quarter of the result; the class itself
        // does not keep the value within its range.
        float mix;
        std::string model;
        float vadGate;
    };

    void to_json(Json& j, const Denoiser& p);
    void from_json(const Json& j, Denoiser& p);

    class EnginePolicyAudio : public ConfigurationObjectBase
    {
    public:
        EnginePolicyAudio();

        void clear();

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
        // Input and output have a switch each but share the one denoiser below, so mix, model and
        // vadGate cannot be set differently for the two.
        bool denoiseInput;
        bool denoiseOutput;
        Denoiser denoiser;
        bool saveInputPcm;
        bool saveOutputPcm;
        AudioRegistry registry;
    };

    void to_json(Json& j, const EnginePolicyAudio& p);
    void from_json(const Json& j, EnginePolicyAudio& p);
}
