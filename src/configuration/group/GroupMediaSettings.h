#pragma once

// The nested receive, audio and media settings of a group configuration.

#include "configuration/base/ConfigurationObjectBase.h"
#include "configuration/group/GroupModelRules.h"
#include "configuration/group/GroupTransmitSettings.h"
#include "configuration/group/NetworkAddress.h"
#include "configuration/group/PacketCapturer.h"
#include "configuration/group/TransportImpairment.h"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace ConfigurationObjects
{
    // How a presence group announces itself.
    class Presence : public ConfigurationObjectBase
    {
    public:
        enum Format_t : uint32_t
        {
            pfUndefined = 0,
            pfTavric = 1
        };

        Presence();

        void clear();

        Format_t format;
        int32_t intervalSecs;
        bool listenOnly;
        int32_t minIntervalSecs;
        bool reduceImmediacy;
    };

    void to_json(Json& j, const Presence& p);
    void from_json(const Json& j, Presence& p);

    // The audio devices of an audio group and its levels.
    class Audio : public ConfigurationObjectBase
    {
    public:
        Audio();

        void clear();

        bool enabled;
        int32_t inputId;
        std::string inputHardwareId;
        int32_t inputGain;
        int32_t outputId;
        std::string outputHardwareId;
        int32_t outputGain; // read, never written back
        int32_t outputLevelLeft;
        int32_t outputLevelRight;
        bool outputMuted;
    };

    void to_json(Json& j, const Audio& p);
    void from_json(const Json& j, Audio& p);

    // The input gate: stored and written back; nothing builds a gate from it.
    class AudioGate : public ConfigurationObjectBase
    {
    public:
        AudioGate();

        void clear();

        bool enabled;
        bool useVad;
        uint32_t hangMs;
        uint32_t windowMin;
        uint32_t windowMax;
        double coefficient;
    };

    void to_json(Json& j, const AudioGate& p);
    void from_json(const Json& j, AudioGate& p);

    // A remote source whose streams the group ignores.
    class Source : public ConfigurationObjectBase
    {
    public:
        Source();

        void clear();

        void initForDocumenting() override {}

        std::string nodeId;
        std::array<uint8_t, 16> nodeIdBytes; // filled by the group from nodeId
        std::string alias;
        std::array<uint8_t, 16> paddedAlias; // filled by the group from alias
    };

    void to_json(Json& j, const Source& p);
    void from_json(const Json& j, Source& p);

    // A second address pair that carries prioritised traffic.
    class GroupPriorityTranslation : public ConfigurationObjectBase
    {
    public:
        GroupPriorityTranslation();

        void clear();

        NetworkAddress rx;
        NetworkAddress tx;
        int32_t priority;
    };

    void to_json(Json& j, const GroupPriorityTranslation& p);

    // Both addresses are required: with one alone the group would open its
    // priority connection with an empty transmit address and lose every
    // prioritised transmission, so a half record stays entirely at defaults.
    void from_json(const Json& j, GroupPriorityTranslation& p);

    // Renames the payload type of inbound RTP.
    class RtpPayloadTypeTranslation : public ConfigurationObjectBase
    {
    public:
        RtpPayloadTypeTranslation();

        void clear();

        uint16_t external;
        uint16_t tavric;
    };

    void to_json(Json& j, const RtpPayloadTypeTranslation& p);
    void from_json(const Json& j, RtpPayloadTypeTranslation& p);

    // What a group sends when it is the target of a bridge.
    class GroupBridgeTargetOutputDetail : public ConfigurationObjectBase
    {
    public:
        enum BridgingOpMode_t : uint32_t
        {
            bomRaw = 0,
            bomMultistream = 1,
            bomMixedStream = 2,
            bomReceiveOnly = 3
        };

        GroupBridgeTargetOutputDetail();

        void clear();

        void initForDocumenting() override { clear(); }

        BridgingOpMode_t mode;
        AdvancedTxParams mixedStreamTxParams;
    };

    void to_json(Json& j, const GroupBridgeTargetOutputDetail& p);
    void from_json(const Json& j, GroupBridgeTargetOutputDetail& p);

    class GroupTimeline : public ConfigurationObjectBase
    {
    public:
        GroupTimeline();

        void clear();

        bool enabled;
        int32_t maxAudioTimeMs;
        bool recordAudio;
    };

    void to_json(Json& j, const GroupTimeline& p);
    void from_json(const Json& j, GroupTimeline& p);

    // Packets ("275RR") sent ahead of traffic after an idle spell. A group
    // without the key sends none (-1); the key present without a hang time
    // means 11 seconds.
    class RangerPackets : public ConfigurationObjectBase
    {
    public:
        RangerPackets();

        void clear();

        void initForDocumenting() override {}

        int32_t hangTimerSecs;
        int32_t count;
    };

    void to_json(Json& j, const RangerPackets& p);
    void from_json(const Json& j, RangerPackets& p);

    // Datagrams through an application network device instead of sockets.
    class GroupAppTransport : public ConfigurationObjectBase
    {
    public:
        GroupAppTransport();

        void clear();

        bool enabled;
        std::string id;
    };

    void to_json(Json& j, const GroupAppTransport& p);
    void from_json(const Json& j, GroupAppTransport& p);
}
