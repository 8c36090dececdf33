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

        Presence() { clear(); }

        void clear()
        {
            format = pfUndefined;
            intervalSecs = 30;
            listenOnly = false;
            minIntervalSecs = 5;
            reduceImmediacy = false;
        }

        Format_t format;
        int32_t intervalSecs;
        bool listenOnly;
        int32_t minIntervalSecs;
        bool reduceImmediacy;
    };

    inline void to_json(Json& j, const Presence& p)
    {
        j = Json{{"format", static_cast<uint32_t>(p.format)},
                 {"intervalSecs", p.intervalSecs},
                 {"listenOnly", p.listenOnly},
                 {"minIntervalSecs", p.minIntervalSecs},
                 {"reduceImmediacy", p.reduceImmediacy}};
    }

    inline void from_json(const Json& j, Presence& p)
    {
        p.clear();
        getOptional("format", p.format, j, Presence::pfTavric);
        getOptional("intervalSecs", p.intervalSecs, j, 30);
        getOptional("listenOnly", p.listenOnly, j, false);
        getOptional("minIntervalSecs", p.minIntervalSecs, j, 5);
        getOptional("reduceImmediacy", p.reduceImmediacy, j, false);
    }

    // The audio devices of an audio group and its levels.
    class Audio : public ConfigurationObjectBase
    {
    public:
        Audio() { clear(); }

        void clear()
        {
            enabled = true;
            inputId = 0;
            inputHardwareId.clear();
            inputGain = 0;
            outputId = 0;
            outputHardwareId.clear();
            outputGain = 0;
            outputLevelLeft = 100;
            outputLevelRight = 100;
            outputMuted = false;
        }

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

    inline void to_json(Json& j, const Audio& p)
    {
        j = Json{{"enabled", p.enabled},
                 {"inputId", p.inputId},
                 {"inputHardwareId", p.inputHardwareId},
                 {"inputGain", p.inputGain},
                 {"outputId", p.outputId},
                 {"outputHardwareId", p.outputHardwareId},
                 {"outputLevelLeft", p.outputLevelLeft},
                 {"outputLevelRight", p.outputLevelRight},
                 {"outputMuted", p.outputMuted}};
    }

    inline void from_json(const Json& j, Audio& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, true);
        getOptional("inputId", p.inputId, j, 0);
        getOptional("inputHardwareId", p.inputHardwareId, j, EMPTY_STRING);
        getOptional("inputGain", p.inputGain, j, 0);
        getOptional("outputId", p.outputId, j, 0);
        getOptional("outputHardwareId", p.outputHardwareId, j, EMPTY_STRING);
        getOptional("outputGain", p.outputGain, j, 0);
        getOptional("outputLevelLeft", p.outputLevelLeft, j, 100);
        getOptional("outputLevelRight", p.outputLevelRight, j, 100);
        getOptional("outputMuted", p.outputMuted, j, false);
    }

    // The input gate: stored and written back; nothing builds a gate from it.
    class AudioGate : public ConfigurationObjectBase
    {
    public:
        AudioGate() { clear(); }

        void clear()
        {
            enabled = false;
            useVad = false;
            hangMs = 1500;
            windowMin = 25;
            windowMax = 125;
            coefficient = 1.75;
        }

        bool enabled;
        bool useVad;
        uint32_t hangMs;
        uint32_t windowMin;
        uint32_t windowMax;
        double coefficient;
    };

    inline void to_json(Json& j, const AudioGate& p)
    {
        j = Json{{"enabled", p.enabled},     {"useVad", p.useVad},       {"hangMs", p.hangMs},
                 {"windowMin", p.windowMin}, {"windowMax", p.windowMax}, {"coefficient", p.coefficient}};
    }

    inline void from_json(const Json& j, AudioGate& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("useVad", p.useVad, j, false);
        getOptional("hangMs", p.hangMs, j, 1500u);
        getOptional("windowMin", p.windowMin, j, 25u);
        getOptional("windowMax", p.windowMax, j, 125u);
        getOptional("coefficient", p.coefficient, j, 1.75);
    }

    // A remote source whose streams the group ignores.
    class Source : public ConfigurationObjectBase
    {
    public:
        Source() { clear(); }

        void clear()
        {
            nodeId.clear();
            nodeIdBytes.fill(0);
            alias.clear();
            paddedAlias.fill(0);
        }

        void initForDocumenting() override {}

        std::string nodeId;
        std::array<uint8_t, 16> nodeIdBytes; // filled by the group from nodeId
        std::string alias;
        std::array<uint8_t, 16> paddedAlias; // filled by the group from alias
    };

    inline void to_json(Json& j, const Source& p) { j = Json{{"nodeId", p.nodeId}, {"alias", p.alias}}; }

    inline void from_json(const Json& j, Source& p)
    {
        p.clear();
        getOptional("nodeId", p.nodeId, j);
        getOptional("alias", p.alias, j);
    }

    // A second address pair that carries prioritised traffic.
    class GroupPriorityTranslation : public ConfigurationObjectBase
    {
    public:
        GroupPriorityTranslation() { clear(); }

        void clear()
        {
            rx.clear();
            tx.clear();
            priority = 0;
        }

        NetworkAddress rx;
        NetworkAddress tx;
        int32_t priority;
    };

    inline void to_json(Json& j, const GroupPriorityTranslation& p)
    {
        Json rx;
        Json tx;
        to_json(rx, p.rx);
        to_json(tx, p.tx);
        j = Json{{"rx", std::move(rx)}, {"tx", std::move(tx)}, {"priority", p.priority}};
    }

    // Both addresses are required: with one alone the group would open its
    // priority connection with an empty transmit address and lose every
    // prioritised transmission, so a half record stays entirely at defaults.
    inline void from_json(const Json& j, GroupPriorityTranslation& p)
    {
        p.clear();
        if (Rules::member(j, "rx") == nullptr || Rules::member(j, "tx") == nullptr)
        {
            throw std::invalid_argument("priorityTranslation needs both rx and tx");
        }
        from_json(j.at("rx"), p.rx);
        from_json(j.at("tx"), p.tx);
        getOptional("priority", p.priority, j, 0);
    }

    // Renames the payload type of inbound RTP.
    class RtpPayloadTypeTranslation : public ConfigurationObjectBase
    {
    public:
        RtpPayloadTypeTranslation() { clear(); }

        void clear()
        {
            external = 0;
            tavric = 0;
        }

        uint16_t external;
        uint16_t tavric;
    };

    inline void to_json(Json& j, const RtpPayloadTypeTranslation& p)
    {
        j = Json{{"external", p.external}, {"tavric", p.tavric}};
    }

    inline void from_json(const Json& j, RtpPayloadTypeTranslation& p)
    {
        p.clear();
        getOptional("external", p.external, j);
        getOptional("tavric", p.tavric, j);
    }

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

        GroupBridgeTargetOutputDetail() { clear(); }

        void clear()
        {
            mode = bomRaw;
            mixedStreamTxParams.clear();
        }

        void initForDocumenting() override { clear(); }

        BridgingOpMode_t mode;
        AdvancedTxParams mixedStreamTxParams;
    };

    inline void to_json(Json& j, const GroupBridgeTargetOutputDetail& p)
    {
        Json params;
        to_json(params, p.mixedStreamTxParams);
        j = Json{{"mode", static_cast<uint32_t>(p.mode)}, {"mixedStreamTxParams", std::move(params)}};
    }

    inline void from_json(const Json& j, GroupBridgeTargetOutputDetail& p)
    {
        p.clear();
        getOptional("mode", p.mode, j);
        getOptional("mixedStreamTxParams", p.mixedStreamTxParams, j);
    }

    class GroupTimeline : public ConfigurationObjectBase
    {
    public:
        GroupTimeline() { clear(); }

        void clear()
        {
            enabled = true;
            maxAudioTimeMs = 30000;
            recordAudio = true;
        }

        bool enabled;
        int32_t maxAudioTimeMs;
        bool recordAudio;
    };

    inline void to_json(Json& j, const GroupTimeline& p)
    {
        j = Json{{"enabled", p.enabled}, {"maxAudioTimeMs", p.maxAudioTimeMs}, {"recordAudio", p.recordAudio}};
    }

    inline void from_json(const Json& j, GroupTimeline& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, true);
        getOptional("maxAudioTimeMs", p.maxAudioTimeMs, j, 30000);
        getOptional("recordAudio", p.recordAudio, j, true);
    }

    // Packets ("275RR") sent ahead of traffic after an idle spell. A group
    // without the key sends none (-1); the key present without a hang time
    // means 11 seconds.
    class RangerPackets : public ConfigurationObjectBase
    {
    public:
        RangerPackets() { clear(); }

        void clear()
        {
            hangTimerSecs = -1;
            count = 5;
        }

        void initForDocumenting() override {}

        int32_t hangTimerSecs;
        int32_t count;
    };

    inline void to_json(Json& j, const RangerPackets& p)
    {
        j = Json{{"hangTimerSecs", p.hangTimerSecs}, {"count", p.count}};
    }

    inline void from_json(const Json& j, RangerPackets& p)
    {
        p.clear();
        getOptional("hangTimerSecs", p.hangTimerSecs, j, 11);
        getOptional("count", p.count, j, 5);
    }

    // Datagrams through an application network device instead of sockets.
    class GroupAppTransport : public ConfigurationObjectBase
    {
    public:
        GroupAppTransport() { clear(); }

        void clear()
        {
            enabled = false;
            id.clear();
        }

        bool enabled;
        std::string id;
    };

    inline void to_json(Json& j, const GroupAppTransport& p) { j = Json{{"enabled", p.enabled}, {"id", p.id}}; }

    inline void from_json(const Json& j, GroupAppTransport& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("id", p.id, j);
    }
}
