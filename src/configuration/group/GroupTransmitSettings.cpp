/*
 * Holds the defaults and the JSON form of a group's transmit records: audio encoding, an audio
 * URI, the parameters of a transmission, default priorities and network options. Each from_json
 * clears its record first and then reads key by key. TxAudio keeps a framing or block count that
 * is not a usable whole number in a second field, which to_json prefers over the number, so the
 * odd value survives a rewrite. AdvancedTxParams contains a TxAudioUri and can also convert itself
 * directly to and from text. The two network option types share a default priority but not a
 * default ttl.
 */
#include "configuration/group/GroupTransmitSettings.h"

namespace ConfigurationObjects
{
    TxAudio::TxAudio() { clear(); }

    // A new or cleared record has ctUnknown as its encoder. Reading an empty object gives a
    // different state, because from_json falls back to ctOpus8000.
    void TxAudio::clear()
    {
        enabled = true;
        encoder = ctUnknown;
        encoderName.clear();
        framingMs = 60;
        blockCount = 0;
        // Both kept values must go together with the numbers: to_json would otherwise write the
        // leftover value and hide the 60 and 0 set here.
        framingMsAsGiven.reset();
        blockCountAsGiven.reset();
        fdx = false;
        noHdrExt = false;
        hdrExtType = 0;
        maxTxSecs = 0;
        extensionSendInterval = 10;
        initialHeaderBurst = 5;
        trailingHeaderBurst = 5;
        startTxNotifications = 5;
        // RTP payload types run from 0 to 127, so -1 cannot be mistaken for a real one.
        customRtpPayloadType = -1;
        // encoderKey has no key in the JSON, so it is 0 after every read.
        encoderKey = 0;
        resetRtpOnTx = true;
        enableSmoothing = true;
        dtx = false;
        smoothedHangTimeMs = 0;
    }

    // Takes a plain number, so a value outside the enumeration can be passed as well. The names
    // are string literals: they live as long as the program and must not be freed. A new codec
    // needs its own case here, or it counts as unlisted.
    const char* TxAudio::codecName(int32_t codec)
    {
        switch (codec)
        {
        case ctG711ulaw: return "ctG711ulaw";
        case ctG711alaw: return "ctG711alaw";
        case ctGsm610: return "ctGsm610";
        case ctG729a: return "ctG729a";
        case ctPcm: return "ctPcm";
        case ctAmrNb4750: return "ctAmrNb4750";
        case ctAmrNb5150: return "ctAmrNb5150";
        case ctAmrNb5900: return "ctAmrNb5900";
        case ctAmrNb6700: return "ctAmrNb6700";
        case ctAmrNb7400: return "ctAmrNb7400";
        case ctAmrNb7950: return "ctAmrNb7950";
        case ctAmrNb10200: return "ctAmrNb10200";
        case ctAmrNb12200: return "ctAmrNb12200";
        case ctOpus6000: return "ctOpus6000";
        case ctOpus8000: return "ctOpus8000";
        case ctOpus10000: return "ctOpus10000";
        case ctOpus12000: return "ctOpus12000";
        case ctOpus14000: return "ctOpus14000";
        case ctOpus16000: return "ctOpus16000";
        case ctOpus18000: return "ctOpus18000";
        case ctOpus20000: return "ctOpus20000";
        case ctOpus22000: return "ctOpus22000";
        case ctOpus24000: return "ctOpus24000";
        case ctSpxNb2150: return "ctSpxNb2150";
        case ctSpxNb3950: return "ctSpxNb3950";
        case ctSpxNb5950: return "ctSpxNb5950";
        case ctSpxNb8000: return "ctSpxNb8000";
        case ctSpxNb11000: return "ctSpxNb11000";
        case ctSpxNb15000: return "ctSpxNb15000";
        case ctSpxNb18200: return "ctSpxNb18200";
        case ctSpxNb24600: return "ctSpxNb24600";
        case ctC2450: return "ctC2450";
        case ctC2700: return "ctC2700";
        case ctC21200: return "ctC21200";
        case ctC21300: return "ctC21300";
        case ctC21400: return "ctC21400";
        case ctC21600: return "ctC21600";
        case ctC22400: return "ctC22400";
        case ctC23200: return "ctC23200";
        case ctMelpe600: return "ctMelpe600";
        case ctMelpe1200: return "ctMelpe1200";
        case ctMelpe2400: return "ctMelpe2400";
        case ctCvsd: return "ctCvsd";
        // ctUnknown has no case and ends here too. Callers must test for null before they build a
        // std::string from the result.
        default: return nullptr;
        }
    }

    void to_json(Json& j, const TxAudio& p)
    {
        // A value kept as given wins over the number. If the text held "framingMs": "20", the
        // field is 60 but "20" is written again. Code that assigns framingMs or blockCount must
        // therefore reset the matching AsGiven field, or its new number never reaches the text.
        j = Json{{"enabled", p.enabled},
                 {"encoder", static_cast<int32_t>(p.encoder)},
                 {"encoderName", p.encoderName},
                 {"framingMs", p.framingMsAsGiven.value_or(Json(p.framingMs))},
                 {"blockCount", p.blockCountAsGiven.value_or(Json(p.blockCount))},
                 {"fdx", p.fdx},
                 {"noHdrExt", p.noHdrExt},
                 {"hdrExtType", p.hdrExtType},
                 {"maxTxSecs", p.maxTxSecs},
                 {"extensionSendInterval", p.extensionSendInterval},
                 {"initialHeaderBurst", p.initialHeaderBurst},
                 {"trailingHeaderBurst", p.trailingHeaderBurst},
                 {"startTxNotifications", p.startTxNotifications},
                 {"customRtpPayloadType", p.customRtpPayloadType},
                 {"resetRtpOnTx", p.resetRtpOnTx},
                 {"enableSmoothing", p.enableSmoothing},
                 {"dtx", p.dtx},
                 {"smoothedHangTimeMs", p.smoothedHangTimeMs}};
    }

    void from_json(const Json& j, TxAudio& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, true);
        // A txAudio object without a usable encoder means Opus at 8000 bit/s.
        getOptional("encoder", p.encoder, j, TxAudio::ctOpus8000);
        getOptional("encoderName", p.encoderName, j, EMPTY_STRING);
        // 20 is stored as 20, and -5 is stored too, since no range is checked here. 1.5 leaves 60
        // in framingMs and 1.5 in framingMsAsGiven; a missing key gives 60 and keeps nothing.
        Rules::readWholeNumber(j, "framingMs", p.framingMs, p.framingMsAsGiven, 60);
        Rules::readWholeNumber(j, "blockCount", p.blockCount, p.blockCountAsGiven, 0);
        getOptional("fdx", p.fdx, j, false);
        getOptional("noHdrExt", p.noHdrExt, j, false);
        // A boolean is not taken as 1 here but gives the default 0.
        Rules::readEnumValue(j, "hdrExtType", p.hdrExtType, 0u);
        getOptional("maxTxSecs", p.maxTxSecs, j, 0);
        getOptional("extensionSendInterval", p.extensionSendInterval, j, 10);
        getOptional("initialHeaderBurst", p.initialHeaderBurst, j, 5);
        getOptional("trailingHeaderBurst", p.trailingHeaderBurst, j, 5);
        getOptional("startTxNotifications", p.startTxNotifications, j, 5);
        getOptional("customRtpPayloadType", p.customRtpPayloadType, j, -1);
        getOptional("resetRtpOnTx", p.resetRtpOnTx, j, true);
        getOptional("enableSmoothing", p.enableSmoothing, j, true);
        getOptional("dtx", p.dtx, j, false);
        getOptional("smoothedHangTimeMs", p.smoothedHangTimeMs, j, 0);
    }

    TxAudioUri::TxAudioUri() { clear(); }

    void TxAudioUri::clear()
    {
        uri.clear();
        repeatCount = 0;
    }

    void to_json(Json& j, const TxAudioUri& p) { j = Json{{"uri", p.uri}, {"repeatCount", p.repeatCount}}; }

    void from_json(const Json& j, TxAudioUri& p)
    {
        p.clear();
        getOptional("uri", p.uri, j, EMPTY_STRING);
        getOptional("repeatCount", p.repeatCount, j, 0);
    }

    AdvancedTxParams::AdvancedTxParams() { clear(); }

    void AdvancedTxParams::clear()
    {
        flags = 0;
        priority = 0;
        subchannelTag = 0;
        includeNodeId = false;
        alias.clear();
        muted = false;
        txId = 0;
        audioUri.clear();
        aliasSpecializer = 0;
        receiverRxMuteForAliasSpecializer = false;
        reBegin = false;
    }

    // Adds no rule of its own: what null or malformed text leads to is decided in
    // deserializeObject.
    bool AdvancedTxParams::deserialize(const char* text) { return deserializeObject(*this, text); }

    std::string AdvancedTxParams::serialize(int indent) const { return serializeObject(*this, indent); }

    void to_json(Json& j, const AdvancedTxParams& p)
    {
        Json uri;
        // The nested record goes through its own to_json, so a key added to TxAudioUri appears
        // here without a change.
        to_json(uri, p.audioUri);
        j = Json{{"flags", p.flags},
                 {"priority", p.priority},
                 {"subchannelTag", p.subchannelTag},
                 {"includeNodeId", p.includeNodeId},
                 {"alias", p.alias},
                 {"muted", p.muted},
                 {"txId", p.txId},
                 {"audioUri", std::move(uri)},
                 {"aliasSpecializer", p.aliasSpecializer},
                 {"receiverRxMuteForAliasSpecializer", p.receiverRxMuteForAliasSpecializer},
                 {"reBegin", p.reBegin}};
    }

    void from_json(const Json& j, AdvancedTxParams& p)
    {
        p.clear();
        getOptional("flags", p.flags, j, uint16_t(0));
        getOptional("priority", p.priority, j, uint8_t(0));
        getOptional("subchannelTag", p.subchannelTag, j, uint16_t(0));
        getOptional("includeNodeId", p.includeNodeId, j, false);
        getOptional("alias", p.alias, j, EMPTY_STRING);
        getOptional("muted", p.muted, j, false);
        getOptional("txId", p.txId, j, 0u);
        getOptional("audioUri", p.audioUri, j);
        getOptional("aliasSpecializer", p.aliasSpecializer, j, uint16_t(0));
        getOptional("receiverRxMuteForAliasSpecializer", p.receiverRxMuteForAliasSpecializer, j, false);
        getOptional("reBegin", p.reBegin, j, false);
    }

    GroupDefaultAudioPriority::GroupDefaultAudioPriority() { clear(); }

    void GroupDefaultAudioPriority::clear()
    {
        tx = 0;
        rx = 0;
    }

    void to_json(Json& j, const GroupDefaultAudioPriority& p) { j = Json{{"tx", p.tx}, {"rx", p.rx}}; }

    void from_json(const Json& j, GroupDefaultAudioPriority& p)
    {
        p.clear();
        getOptional("tx", p.tx, j);
        getOptional("rx", p.rx, j);
    }

    NetworkTxOptions::NetworkTxOptions() { clear(); }

    void NetworkTxOptions::clear()
    {
        priority = DEFAULT_TX_PRIORITY;
        // A ttl of 1 keeps datagrams on the local network, since a router does not forward them
        // any further.
        ttl = 1;
    }

    TcpNetworkTxOptions::TcpNetworkTxOptions() { clear(); }

    void TcpNetworkTxOptions::clear()
    {
        priority = DEFAULT_TX_PRIORITY;
        // An IP ttl runs from 0 to 255, so -1 stands apart from every real hop limit.
        ttl = -1;
    }

    void to_json(Json& j, const NetworkTxOptions& p)
    {
        j = Json{{"priority", static_cast<uint32_t>(p.priority)}, {"ttl", p.ttl}};
    }

    void from_json(const Json& j, NetworkTxOptions& p)
    {
        p.clear();
        // This helper is given neither key nor fallback, unlike the ttl read below; clear has
        // already put DEFAULT_TX_PRIORITY in place.
        getOptionalPriority(p.priority, j);
        getOptional("ttl", p.ttl, j, 1);
    }

    // The TCP type needs its own reader because of the ttl fallback: the reader above would turn a
    // missing ttl into 1, where this one leaves -1. The fallback must stay equal to the value in
    // TcpNetworkTxOptions::clear, so that an empty object and a new record agree.
    void from_json(const Json& j, TcpNetworkTxOptions& p)
    {
        p.clear();
        getOptionalPriority(p.priority, j);
        getOptional("ttl", p.ttl, j, -1);
    }
}
