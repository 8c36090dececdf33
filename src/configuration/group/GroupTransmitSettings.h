#pragma once

// How a group transmits: codec and framing, transmit requests, default
// priorities and the socket options of its outbound packets.

#include "configuration/base/ConfigurationObjectBase.h"
#include "configuration/group/GroupModelRules.h"
#include "configuration/policy/TxPriority.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ConfigurationObjects
{
    class TxAudio : public ConfigurationObjectBase
    {
    public:
        // -1 picks the payload-map entry named by encoderName; 0 is no codec;
        // every other value is an engine codec number of the payload map.
        enum TxCodec_t : int32_t
        {
            ctUseEncoderName = -1,
            ctUnknown = 0,
            ctG711ulaw = 1,
            ctG711alaw = 2,
            ctGsm610 = 3,
            ctG729a = 4,
            ctPcm = 5,
            ctAmrNb4750 = 10,
            ctAmrNb5150 = 11,
            ctAmrNb5900 = 12,
            ctAmrNb6700 = 13,
            ctAmrNb7400 = 14,
            ctAmrNb7950 = 15,
            ctAmrNb10200 = 16,
            ctAmrNb12200 = 17,
            ctOpus6000 = 20,
            ctOpus8000 = 21,
            ctOpus10000 = 22,
            ctOpus12000 = 23,
            ctOpus14000 = 24,
            ctOpus16000 = 25,
            ctOpus18000 = 26,
            ctOpus20000 = 27,
            ctOpus22000 = 28,
            ctOpus24000 = 29,
            ctSpxNb2150 = 30,
            ctSpxNb3950 = 31,
            ctSpxNb5950 = 32,
            ctSpxNb8000 = 33,
            ctSpxNb11000 = 34,
            ctSpxNb15000 = 35,
            ctSpxNb18200 = 36,
            ctSpxNb24600 = 37,
            ctC2450 = 40,
            ctC2700 = 41,
            ctC21200 = 42,
            ctC21300 = 43,
            ctC21400 = 44,
            ctC21600 = 45,
            ctC22400 = 46,
            ctC23200 = 47,
            ctMelpe600 = 50,
            ctMelpe1200 = 51,
            ctMelpe2400 = 52,
            ctCvsd = 60
        };

        // The enumerator name of an engine codec number ("ctOpus8000"), or null
        // for numbers that name no codec.
        static const char* codecName(int32_t codec);

        TxAudio();

        void clear();

        bool enabled;
        TxCodec_t encoder;
        std::string encoderName;
        // 64 bits: a group refuses what does not fit its encoders' 16 bits, rather than a wrap.
        int64_t framingMs;
        int64_t blockCount;
        // What was given for either when it was no whole number that 64 bits hold ("20", null,
        // true, 1.5): the member then holds its default, and a group refuses the value given.
        std::optional<Json> framingMsAsGiven;
        std::optional<Json> blockCountAsGiven;
        bool fdx;
        bool noHdrExt;
        uint32_t hdrExtType;
        int32_t maxTxSecs;
        int32_t extensionSendInterval;
        int32_t initialHeaderBurst;
        int32_t trailingHeaderBurst;
        int32_t startTxNotifications;
        int32_t customRtpPayloadType;
        uint32_t encoderKey; // payload-map key set by the engine; never in JSON
        bool resetRtpOnTx;
        bool enableSmoothing;
        bool dtx;
        int32_t smoothedHangTimeMs;
    };

    void to_json(Json& j, const TxAudio& p);
    void from_json(const Json& j, TxAudio& p);

    // An audio resource transmitted in place of the microphone.
    class TxAudioUri : public ConfigurationObjectBase
    {
    public:
        TxAudioUri();

        void clear();

        void initForDocumenting() override {}

        std::string uri;
        int32_t repeatCount;
    };

    void to_json(Json& j, const TxAudioUri& p);
    void from_json(const Json& j, TxAudioUri& p);

    // One transmission request; also the transmit description of a bridge's
    // mixed stream.
    class AdvancedTxParams : public ConfigurationObjectBase
    {
    public:
        AdvancedTxParams();

        void clear();

        void initForDocumenting() override {}

        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;

        uint16_t flags;
        uint8_t priority;
        uint16_t subchannelTag;
        bool includeNodeId;
        std::string alias;
        bool muted;
        uint32_t txId;
        TxAudioUri audioUri;
        uint16_t aliasSpecializer;
        bool receiverRxMuteForAliasSpecializer;
        bool reBegin;
    };

    void to_json(Json& j, const AdvancedTxParams& p);
    void from_json(const Json& j, AdvancedTxParams& p);

    class GroupDefaultAudioPriority : public ConfigurationObjectBase
    {
    public:
        GroupDefaultAudioPriority();

        void clear();

        void initForDocumenting() override { clear(); }

        uint8_t tx; // taken by a transmission whose request gives priority 0
        uint8_t rx; // when not 0, given to every new remote talker
    };

    void to_json(Json& j, const GroupDefaultAudioPriority& p);
    void from_json(const Json& j, GroupDefaultAudioPriority& p);

    // Priority class and time-to-live of a group's outbound packets.
    class NetworkTxOptions : public ConfigurationObjectBase
    {
    public:
        NetworkTxOptions();

        void clear();

        void initForDocumenting() override {}

        TxPriority_t priority;
        int32_t ttl; // 0 or below keeps the socket's own
    };

    // The same for the connection to a relay server, whose ttl defaults to
    // the socket's own.
    class TcpNetworkTxOptions : public NetworkTxOptions
    {
    public:
        TcpNetworkTxOptions();

        void clear();
    };

    void to_json(Json& j, const NetworkTxOptions& p);
    void from_json(const Json& j, NetworkTxOptions& p);

    void from_json(const Json& j, TcpNetworkTxOptions& p);
}
