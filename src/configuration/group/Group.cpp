/*
 * Converts a group's settings to and from JSON and holds their defaults. Reading first resets the
 * group and then overlays what the document carries, while writing assembles a complete object and
 * hands it over at the end. The RTP profile, the hub lists and the attached value are written only
 * under conditions; the other settings are written each time. The log form is the normal text
 * passed through the redaction step. A new setting normally needs its line in the reset, the
 * writer and the reader, or it is lost in a round trip.
 */
#include "configuration/group/Group.h"

#include "configuration/base/JsonTextSafety.h"
#include "configuration/group/GroupModelRules.h"

namespace ConfigurationObjects
{
    namespace
    {
        // Converts one part through its own to_json overload. The call is unqualified, so
        // argument-dependent lookup finds the overload in the namespace of T when the template is
        // instantiated.
        template <typename T>
        Json toJson(const T& value)
        {
            Json j;
            to_json(j, value);
            return j;
        }

        template <typename T>
        Json listToJson(const std::vector<T>& list)
        {
            // Starting from an explicit array makes an empty list come out as []; a
            // default-constructed value would come out as null.
            Json array = Json::array();
            for (const T& element : list)
            {
                array.push_back(toJson(element));
            }
            return array;
        }
    }

    // Sets the defaults that the constructor and from_json start from. It leaves _attached alone,
    // which is what lets an attached value outlive a second read into the same group.
    void Group::clear()
    {
        type = gtUnknown;
        bridgeTargetOutputDetail.clear();
        defaultAudioPriority.clear();
        id.clear();
        name.clear();
        spokenName.clear();
        interfaceName.clear();
        rx.clear();
        tx.clear();
        txOptions.clear();
        // A group without a txAudio key has no transmit codec; only a present
        // txAudio object without encoder means the Opus default.
        txAudio.clear();
        presence.clear();
        cryptoPassword.clear();
        lbCrypto = false;
        nexhubs.clear();
        nexhubCluster.clear();
        audio.clear();
        timeline.clear();
        alias.clear();
        blockAdvertising = false;
        source.clear();
        maxRxSecs = 0;
        enableMulticastFailover = false;
        // Several defaults here are repeated as fallbacks in from_json: 10 for this and
        // stickyTidHangSecs, 66 for blobRtpPayloadType, and the anonymous alias policy. Change
        // both places together, or a new group and one read from a document without the key may
        // differ.
        multicastFailoverSecs = 10;
        rtcpPresenceRx.clear();
        presenceGroupAffinities.clear();
        disablePacketEvents = false;
        rfc4733RtpPayloadId = 0;
        inboundRtpPayloadTypeTranslations.clear();
        priorityTranslation.clear();
        stickyTidHangSecs = 10;
        anonymousAlias.clear();
        appTransport.clear();
        allowLoopback = false;
        rtpProfile.clear();
        rangerPackets.clear();
        // Records whether a profile was actually read, which the profile's own values cannot tell;
        // to_json relies on it to decide whether to write the key.
        hasRtpProfile = false;
        txImpairment.clear();
        rxImpairment.clear();
        specializerAffinities.clear();
        securityLevel = 0;
        ignoreSources.clear();
        languageCode.clear();
        synVoice.clear();
        rxCapture.clear();
        txCapture.clear();
        blobRtpPayloadType = 66;
        inboundAliasGenerationPolicy = iagpAnonymousAlias;
        gateIn.clear();
        ignoreAudioTraffic = false;
    }

    bool Group::deserialize(const char* text) { return deserializeObject(*this, text); }

    std::string Group::serialize(int indent) const { return serializeObject(*this, indent); }

    // Redaction parses the serialized text again and matches keys at any depth, so secrets inside
    // nested parts are covered along with cryptoPassword. The indent passed here does not show in
    // the result, which is printed on one line. The temporary string lives until the call returns,
    // so the pointer stays valid.
    std::string Group::serializeForLog() const { return redactSecrets(serialize(-1).c_str()); }

    void to_json(Json& j, const Group& g)
    {
        // Built apart from j and moved in at the end, so j keeps its old value if converting one
        // of the parts throws.
        Json out = Json::object();
        // The cast fixes the written form as an unsigned number, whatever conversion the enum may
        // have.
        out["type"] = static_cast<uint32_t>(g.type);
        out["bridgeTargetOutputDetail"] = toJson(g.bridgeTargetOutputDetail);
        out["defaultAudioPriority"] = toJson(g.defaultAudioPriority);
        out["id"] = g.id;
        out["name"] = g.name;
        out["spokenName"] = g.spokenName;
        out["interfaceName"] = g.interfaceName;
        out["rx"] = toJson(g.rx);
        out["tx"] = toJson(g.tx);
        out["txOptions"] = toJson(g.txOptions);
        out["txAudio"] = toJson(g.txAudio);
        out["presence"] = toJson(g.presence);
        // Written as it stands, so the result of serialize() holds the password; use
        // serializeForLog() for anything that goes to a log.
        out["cryptoPassword"] = g.cryptoPassword;
        out["alias"] = g.alias;
        out["audio"] = toJson(g.audio);
        out["timeline"] = toJson(g.timeline);
        out["blockAdvertising"] = g.blockAdvertising;
        out["source"] = g.source;
        out["maxRxSecs"] = g.maxRxSecs;
        out["enableMulticastFailover"] = g.enableMulticastFailover;
        out["multicastFailoverSecs"] = g.multicastFailoverSecs;
        out["rtcpPresenceRx"] = toJson(g.rtcpPresenceRx);
        out["presenceGroupAffinities"] = g.presenceGroupAffinities;
        out["disablePacketEvents"] = g.disablePacketEvents;
        out["rfc4733RtpPayloadId"] = g.rfc4733RtpPayloadId;
        // Lists of configuration types go through listToJson, so the key is present even when the
        // list is empty.
        out["inboundRtpPayloadTypeTranslations"] = listToJson(g.inboundRtpPayloadTypeTranslations);
        out["priorityTranslation"] = toJson(g.priorityTranslation);
        out["stickyTidHangSecs"] = g.stickyTidHangSecs;
        out["anonymousAlias"] = g.anonymousAlias;
        out["lbCrypto"] = g.lbCrypto;
        out["appTransport"] = toJson(g.appTransport);
        out["allowLoopback"] = g.allowLoopback;
        out["rangerPackets"] = toJson(g.rangerPackets);
        out["txImpairment"] = toJson(g.txImpairment);
        out["rxImpairment"] = toJson(g.rxImpairment);
        out["specializerAffinities"] = g.specializerAffinities;
        out["securityLevel"] = g.securityLevel;
        out["ignoreSources"] = listToJson(g.ignoreSources);
        out["languageCode"] = g.languageCode;
        out["synVoice"] = g.synVoice;
        out["rxCapture"] = toJson(g.rxCapture);
        out["txCapture"] = toJson(g.txCapture);
        out["blobRtpPayloadType"] = g.blobRtpPayloadType;
        out["inboundAliasGenerationPolicy"] = static_cast<uint32_t>(g.inboundAliasGenerationPolicy);
        out["gateIn"] = toJson(g.gateIn);
        out["ignoreAudioTraffic"] = g.ignoreAudioTraffic;

        // Null means nothing is attached, and the key is then left out. A failure while copying
        // the value is swallowed, so it does not stop the rest of the group from being written.
        if (!g._attached.is_null())
        {
            try
            {
                out["_attached"] = g._attached;
            }
            catch (...)
            {}
        }

        // Documenting mode writes the profile even if none was read, so that the key shows up in
        // the output.
        if (g.hasRtpProfile || g.isDocumenting())
        {
            out["rtpProfile"] = toJson(g.rtpProfile);
        }

        // Both lists filled: the cluster wins, the plain list is not written.
        if (g.isDocumenting())
        {
            out["nexhubCluster"] = toJson(g.nexhubCluster);
            out["nexhubs"] = listToJson(g.nexhubs);
        }
        else if (!g.nexhubCluster.nexhubs.empty())
        {
            out["nexhubCluster"] = toJson(g.nexhubCluster);
        }
        else if (!g.nexhubs.empty())
        {
            out["nexhubs"] = listToJson(g.nexhubs);
        }

        j = std::move(out);
    }

    void from_json(const Json& j, Group& g)
    {
        // Has to come before the reads: a reused group would otherwise keep settings from its
        // previous document. It also means that an exception further down leaves the group partly
        // filled, not as it was before the call.
        g.clear();
        Rules::requireEnumValue(j, "type", g.type);
        getOptional("bridgeTargetOutputDetail", g.bridgeTargetOutputDetail, j);
        Rules::requireText(j, "id", g.id);

        getOptional("name", g.name, j);
        getOptional("spokenName", g.spokenName, j);
        getOptional("interfaceName", g.interfaceName, j);
        getOptional("rx", g.rx, j);
        getOptional("tx", g.tx, j);
        getOptional("txOptions", g.txOptions, j);
        getOptional("cryptoPassword", g.cryptoPassword, j);
        getOptional("alias", g.alias, j);
        getOptional("txAudio", g.txAudio, j);
        getOptional("presence", g.presence, j);
        getOptional("nexhubs", g.nexhubs, j);
        getOptional("nexhubCluster", g.nexhubCluster, j);
        getOptional("audio", g.audio, j);
        getOptional("timeline", g.timeline, j);
        // The explicit fallbacks from here on equal the values set by clear().
        getOptional("blockAdvertising", g.blockAdvertising, j, false);
        getOptional("source", g.source, j);
        getOptional("maxRxSecs", g.maxRxSecs, j, 0);
        getOptional("enableMulticastFailover", g.enableMulticastFailover, j, false);
        getOptional("multicastFailoverSecs", g.multicastFailoverSecs, j, 10);
        getOptional("rtcpPresenceRx", g.rtcpPresenceRx, j);
        getOptional("presenceGroupAffinities", g.presenceGroupAffinities, j);
        getOptional("disablePacketEvents", g.disablePacketEvents, j, false);
        getOptional("rfc4733RtpPayloadId", g.rfc4733RtpPayloadId, j, 0);
        getOptional("inboundRtpPayloadTypeTranslations", g.inboundRtpPayloadTypeTranslations, j);
        getOptional("priorityTranslation", g.priorityTranslation, j);
        getOptional("defaultAudioPriority", g.defaultAudioPriority, j);
        getOptional("stickyTidHangSecs", g.stickyTidHangSecs, j, 10);
        getOptional("anonymousAlias", g.anonymousAlias, j);
        getOptional("lbCrypto", g.lbCrypto, j, false);
        getOptional("appTransport", g.appTransport, j);
        getOptional("allowLoopback", g.allowLoopback, j, false);

        // Read by hand because the presence of the key has to be recorded as well as its content.
        if (const Json* profile = Rules::member(j, "rtpProfile"))
        {
            try
            {
                from_json(*profile, g.rtpProfile);
                // Set only after the conversion has succeeded. If the profile throws, the error is
                // swallowed, the rest of the group still loads and the flag keeps the false from
                // clear(), so outside documenting mode the profile is not written back.
                g.hasRtpProfile = true;
            }
            catch (...)
            {}
        }

        getOptional("rangerPackets", g.rangerPackets, j);
        getOptional("txImpairment", g.txImpairment, j);
        getOptional("rxImpairment", g.rxImpairment, j);
        Rules::readUint16List(j, "specializerAffinities", g.specializerAffinities);
        getOptional("securityLevel", g.securityLevel, j, 0u);
        getOptional("ignoreSources", g.ignoreSources, j);
        getOptional("languageCode", g.languageCode, j);
        getOptional("synVoice", g.synVoice, j);
        getOptional("rxCapture", g.rxCapture, j);
        getOptional("txCapture", g.txCapture, j);
        getOptional("blobRtpPayloadType", g.blobRtpPayloadType, j, uint16_t(66));
        // The fallback is the enumerator that clear() also sets, so a missing key means the
        // anonymous alias policy.
        getOptional("inboundAliasGenerationPolicy", g.inboundAliasGenerationPolicy, j, Group::iagpAnonymousAlias);
        getOptional("gateIn", g.gateIn, j);
        getOptional("ignoreAudioTraffic", g.ignoreAudioTraffic, j, false);

        // The attached value survives a read that does not carry one.
        getOptional("_attached", g._attached, j);
    }

    // Leaves the defaults to clear(), so a new group and a cleared one agree on the fields set
    // there.
    Group::Group() { clear(); }
}
