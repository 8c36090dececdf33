/*
 * Sets the defaults of a group's nested media records and turns each record to and from JSON. A
 * constructor takes its values from clear, to_json builds an object from the fields, and from_json
 * clears the record before reading the keys, so nothing from an earlier read survives. Many
 * defaults stand twice, in clear and as the fallback in from_json, and normally change together;
 * Presence and RangerPackets each have one key where the two differ. Contained addresses and
 * transmit parameters are handled by the functions of their own types.
 */
#include "configuration/group/GroupMediaSettings.h"

namespace ConfigurationObjects
{
    Presence::Presence() { clear(); }

    // The fields have no initialisers in the class, so a number or flag added there but not here
    // would start with an indeterminate value.
    void Presence::clear()
    {
        format = pfUndefined;
        intervalSecs = 30;
        listenOnly = false;
        minIntervalSecs = 5;
        reduceImmediacy = false;
    }

    void to_json(Json& j, const Presence& p)
    {
        j = Json{{"format", static_cast<uint32_t>(p.format)},
                 {"intervalSecs", p.intervalSecs},
                 {"listenOnly", p.listenOnly},
                 {"minIntervalSecs", p.minIntervalSecs},
                 {"reduceImmediacy", p.reduceImmediacy}};
    }

    // An object without a format falls back to pfTavric, while a record that was never read keeps
    // pfUndefined from clear. Reading {} therefore gives pfTavric with intervals of 30 and 5,
    // which is not the state of a new Presence.
    void from_json(const Json& j, Presence& p)
    {
        p.clear();
        getOptional("format", p.format, j, Presence::pfTavric);
        getOptional("intervalSecs", p.intervalSecs, j, 30);
        getOptional("listenOnly", p.listenOnly, j, false);
        getOptional("minIntervalSecs", p.minIntervalSecs, j, 5);
        getOptional("reduceImmediacy", p.reduceImmediacy, j, false);
    }

    Audio::Audio() { clear(); }

    void Audio::clear()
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

    // outputGain has no key here, so a gain of 6 read from text is back at 0 once the record has
    // been written and read again.
    void to_json(Json& j, const Audio& p)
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

    void from_json(const Json& j, Audio& p)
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

    AudioGate::AudioGate() { clear(); }

    void AudioGate::clear()
    {
        enabled = false;
        useVad = false;
        hangMs = 1500;
        windowMin = 25;
        windowMax = 125;
        coefficient = 1.75;
    }

    void to_json(Json& j, const AudioGate& p)
    {
        j = Json{{"enabled", p.enabled},     {"useVad", p.useVad},       {"hangMs", p.hangMs},
                 {"windowMin", p.windowMin}, {"windowMax", p.windowMax}, {"coefficient", p.coefficient}};
    }

    // Each key falls back on its own: {"enabled": true} gives an enabled record with hangMs 1500,
    // a window from 25 to 125 and a coefficient of 1.75.
    void from_json(const Json& j, AudioGate& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("useVad", p.useVad, j, false);
        getOptional("hangMs", p.hangMs, j, 1500u);
        getOptional("windowMin", p.windowMin, j, 25u);
        getOptional("windowMax", p.windowMax, j, 125u);
        getOptional("coefficient", p.coefficient, j, 1.75);
    }

    Source::Source() { clear(); }

    // Zeroing both arrays matters on a second read: otherwise the bytes of the former node and
    // alias would stay beside the new texts until they are filled again.
    void Source::clear()
    {
        nodeId.clear();
        nodeIdBytes.fill(0);
        alias.clear();
        paddedAlias.fill(0);
    }

    // The two byte arrays stay out of the JSON because they are derived from the texts written
    // here.
    void to_json(Json& j, const Source& p) { j = Json{{"nodeId", p.nodeId}, {"alias", p.alias}}; }

    void from_json(const Json& j, Source& p)
    {
        p.clear();
        getOptional("nodeId", p.nodeId, j);
        getOptional("alias", p.alias, j);
    }

    GroupPriorityTranslation::GroupPriorityTranslation() { clear(); }

    void GroupPriorityTranslation::clear()
    {
        rx.clear();
        tx.clear();
        priority = 0;
    }

    void to_json(Json& j, const GroupPriorityTranslation& p)
    {
        Json rx;
        Json tx;
        to_json(rx, p.rx);
        to_json(tx, p.tx);
        // Moving the finished objects into the list spares a deep copy of each address.
        j = Json{{"rx", std::move(rx)}, {"tx", std::move(tx)}, {"priority", p.priority}};
    }

    void from_json(const Json& j, GroupPriorityTranslation& p)
    {
        // Clearing comes before the check, so the exception leaves the record at its defaults even
        // if it held a complete translation before.
        p.clear();
        if (Rules::member(j, "rx") == nullptr || Rules::member(j, "tx") == nullptr)
        {
            throw std::invalid_argument("priorityTranslation needs both rx and tx");
        }
        from_json(j.at("rx"), p.rx);
        from_json(j.at("tx"), p.tx);
        getOptional("priority", p.priority, j, 0);
    }

    RtpPayloadTypeTranslation::RtpPayloadTypeTranslation() { clear(); }

    void RtpPayloadTypeTranslation::clear()
    {
        external = 0;
        tavric = 0;
    }

    void to_json(Json& j, const RtpPayloadTypeTranslation& p)
    {
        j = Json{{"external", p.external}, {"tavric", p.tavric}};
    }

    void from_json(const Json& j, RtpPayloadTypeTranslation& p)
    {
        p.clear();
        getOptional("external", p.external, j);
        getOptional("tavric", p.tavric, j);
    }

    GroupBridgeTargetOutputDetail::GroupBridgeTargetOutputDetail() { clear(); }

    // Clearing reaches down two levels, since the transmit parameters in turn clear their audio
    // URI.
    void GroupBridgeTargetOutputDetail::clear()
    {
        mode = bomRaw;
        mixedStreamTxParams.clear();
    }

    // The mode goes out as its number, for example 2 for bomMixedStream, and the transmit
    // parameters are written whatever the mode is.
    void to_json(Json& j, const GroupBridgeTargetOutputDetail& p)
    {
        Json params;
        to_json(params, p.mixedStreamTxParams);
        j = Json{{"mode", static_cast<uint32_t>(p.mode)}, {"mixedStreamTxParams", std::move(params)}};
    }

    void from_json(const Json& j, GroupBridgeTargetOutputDetail& p)
    {
        p.clear();
        getOptional("mode", p.mode, j);
        getOptional("mixedStreamTxParams", p.mixedStreamTxParams, j);
    }

    GroupTimeline::GroupTimeline() { clear(); }

    void GroupTimeline::clear()
    {
        enabled = true;
        maxAudioTimeMs = 30000;
        recordAudio = true;
    }

    void to_json(Json& j, const GroupTimeline& p)
    {
        j = Json{{"enabled", p.enabled}, {"maxAudioTimeMs", p.maxAudioTimeMs}, {"recordAudio", p.recordAudio}};
    }

    void from_json(const Json& j, GroupTimeline& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, true);
        getOptional("maxAudioTimeMs", p.maxAudioTimeMs, j, 30000);
        getOptional("recordAudio", p.recordAudio, j, true);
    }

    RangerPackets::RangerPackets() { clear(); }

    // to_json writes the -1 set here as a plain value, so a group that sends no ranger packets
    // reads back as -1 and not as the 11 used for a missing key.
    void RangerPackets::clear()
    {
        hangTimerSecs = -1;
        count = 5;
    }

    void to_json(Json& j, const RangerPackets& p) { j = Json{{"hangTimerSecs", p.hangTimerSecs}, {"count", p.count}}; }

    void from_json(const Json& j, RangerPackets& p)
    {
        p.clear();
        getOptional("hangTimerSecs", p.hangTimerSecs, j, 11);
        getOptional("count", p.count, j, 5);
    }

    GroupAppTransport::GroupAppTransport() { clear(); }

    void GroupAppTransport::clear()
    {
        enabled = false;
        id.clear();
    }

    void to_json(Json& j, const GroupAppTransport& p) { j = Json{{"enabled", p.enabled}, {"id", p.id}}; }

    void from_json(const Json& j, GroupAppTransport& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("id", p.id, j);
    }
}
