// The group's side of its own transmission: the transmitter's wiring to the group's devices,
// connections and timer, and the operations the engine calls.

#include "configuration/records/BlobInfo.h"
#include "shared/base/Logger.h"
#include "tavric/group/Group.h"
#include "tavric/group/GroupBlob.h"
#include "tavric/group/GroupClock.h"
#include "tavric/group/GroupCreationLines.h"
#include "tavric/group/GroupEngine.h"
#include "tavric/rtp/RtpPayloadManager.h"

namespace
{
    const char* const TAG = "Group";
}

// Gives the transmitter and the bridged transmitters what they need from the group without
// exposing the group itself. One object implements both interfaces. The group owns it through
// _transmitHost, so the plain pointer back to the group needs no counting.
class Group::TransmitHost : public IGroupTransmitterHost, public IBridgedTransmitterHost
{
public:
    explicit TransmitHost(Group* group) : _group(group) {}

    bool isJoined() const override { return _group->_joined; }
    bool isConnected() const override { return _group->isConnected(); }
    bool isLeaving() const override { return _group->_leaving; }
    // Relays count as a target too, matching _internal_sendToNetwork, which falls back to them
    // when there is no connection.
    bool hasSendTarget() const override { return _group->_mainConnection != nullptr || !_group->_leaves.empty(); }
    // Only a multistream group transmits its own talk beside what it passes on.
    bool hasBridgingTargets() const override
    {
        return !_group->_bridgingTargets.empty() &&
               _group->_cfg.bridgeTargetOutputDetail.mode !=
                   ConfigurationObjects::GroupBridgeTargetOutputDetail::bomMultistream;
    }

    // Null when no input device is configured or when creating it failed.
    AudioInput* microphone() override { return _group->_microphone.get(); }
    AudioInput* createUriInput(const std::string& uri, int repeatCount) override
    {
        return _group->_engine->createAudioInput(uri.c_str(), repeatCount);
    }
    void destroyUriInput(AudioInput* input) override { _group->_engine->destroyAudioInput(input); }
    bool subscribe(AudioInput* input, IAudioCapturedNotification* subscriber) override
    {
        return _group->_engine->subscribeToAudioInput(input, subscriber);
    }
    void unsubscribe(AudioInput* input, IAudioCapturedNotification* subscriber) override
    {
        _group->_engine->unsubscribeFromAudioInput(input, subscriber);
    }
    void queueEntityEvent(AudioInput* input, IAudioEntityNotification::NotificationEvent_t event) override
    {
        // The event is handled later, so the task holds its own reference to the input, and it
        // looks for the transmitter again because that may be gone by then.
        _group->queueTask("onAudioEntityNotification",
                          [group = _group, input = ReferencePtr<AudioInput>(input), event] {
                              if (group->_transmitter != nullptr)
                                  group->_transmitter->handleEntityEvent(input.get(), event);
                          });
    }

    PooledPtr<RtpPacket> allocateRtpPacket() override { return _group->_engine->allocateRtpPacket(); }
    bool encrypt(IPooledPacket& packet) override { return _group->encryptPacket(packet); }
    void sendNow(PooledPtr<IPooledPacket> packet, bool relayUdpAllowed, bool withRangers) override
    {
        _group->_internal_sendToNetwork(std::move(packet), relayUdpAllowed, withRangers);
    }
    void sendTxBeginNotice(const uint8_t* payload, size_t size) override
    {
        // sendBlob takes its parameters as JSON, hence the record that is filled and serialized
        // here. The last argument silences the events, and the result is ignored, so a failed
        // notice does not stop the transmission.
        ConfigurationObjects::BlobInfo info;
        info.size = size;
        info.payloadType = GroupBlob::kTxBeginNoticePayloadType;
        info.rtpHeader.pt = _group->_cfg.blobRtpPayloadType;
        _group->sendBlob(std::span<const uint8_t>(payload, size), info.serialize().c_str(), true);
    }
    bool useTxConnection(bool priority) override
    {
        // Returns whether the connection changed. Asking for priority twice in a row with a
        // priority connection gives true, then false. Without one, the request falls back to the
        // main connection. The outcome can be null, in which case packets go to the relays.
        IDatagramSocketConnection* before = _group->_txConnection;
        _group->_txConnection = priority && _group->_priorityConnection != nullptr ? _group->_priorityConnection.get()
                                                                                   : _group->_mainConnection.get();
        return before != _group->_txConnection;
    }

    void registerTxTimer(uint64_t intervalNs) override
    {
        // The same notification object is given when registering and unregistering. Its tick
        // drives both the transmitter and the bridged transmitters.
        _group->_engine->registerForCoreTimer(&_group->_txTimerNotification, intervalNs);
    }
    void unregisterTxTimer(uint64_t intervalNs) override
    {
        _group->_engine->unregisterFromHigResTimer(&_group->_txTimerNotification, intervalNs);
    }
    void endTxThroughEngine() override { _group->_engine->endGroupTx(_group->_id.c_str()); }
    void noteTransmittedBlock(const int16_t* pcm, size_t count) override
    {
        if (_group->_inputPower != nullptr)
            _group->_inputPower->addBlock(pcm, count);
    }

    ReferencePtr<TimelineEvent> allocateTxAudioEvent() override
    {
        return _group->allocateAudioEvent(ConfigurationObjects::TimelineEvent::dirTransmitted);
    }
    void announceTimelineEvent(TimelineEvent* event, bool started) override
    {
        _group->announceTimelineEvent(event, started);
    }
    void abandonTimelineEvent(TimelineEvent* event) override
    {
        // Events are abandoned only where the group has a timeline.
        if (_group->_timeline != nullptr)
            _group->_timeline->abandonEvent(event);
    }

    // Returns an encoder that is already started, or null if there is none for the key or it does
    // not start. The format is fixed at 8000 Hz mono, the same as the "bridge" path that
    // GroupTransmitLimits tries out, so the two must be changed together.
    std::unique_ptr<IEncoder> createBridgeEncoder() override
    {
        const ConfigurationObjects::TxAudio& txAudio = _group->_cfg.txAudio;
        std::unique_ptr<IEncoder> encoder =
            _group->_engine->getPayloadManager().getEncoderByKey(txAudio.encoderKey, txAudio.dtx);
        if (encoder == nullptr)
            return nullptr;
        // The casts keep a value only from 0 to 65535, the range notSixteenBitWhole tests; 65536
        // would become 0. All settings are made before start().
        encoder->setFramingMs(static_cast<uint16_t>(txAudio.framingMs));
        encoder->setBlockCount(static_cast<uint16_t>(txAudio.blockCount));
        encoder->setInternalFormat(8000, 1);
        encoder->setSamplingRate(8000);
        encoder->setChannels(1);
        if (!encoder->start())
            return nullptr;
        return encoder;
    }
    uint8_t remotePriority() const override { return _group->_talkers->remotePriority(); }

private:
    Group* const _group;
};

void Group::TxSmoothingTimerNotification::onHighResTimerTick(uint64_t, uint64_t)
{
    // One tick serves both senders, the group's own transmission first. Either may be missing, so
    // each is tested.
    if (_group->_transmitter != nullptr)
        _group->_transmitter->onTxSmoothingTick();
    if (_group->_bridged != nullptr)
        _group->_bridged->onTick();
}

namespace
{
    // The talker extension of a mixed stream, from its transmit parameters; none without alias.
    std::vector<uint8_t> mixedStreamExtension(const ConfigurationObjects::AdvancedTxParams& params,
                                              const _TavricNodeId_t& nodeId)
    {
        if (params.alias.empty())
            return {};
        // These flags tell which optional fields the extension carries. The alias is always among
        // them, since the function has returned already without one, and a txId of 0 counts as not
        // set. An alias with txId 7 and no node id gives xfAlias and xfTxId.
        uint8_t xtnFlags = RtpUtils::xfAlias;
        if (params.includeNodeId)
            xtnFlags |= RtpUtils::xfNodeId;
        if (params.txId != 0)
            xtnFlags |= RtpUtils::xfTxId;
        uint16_t flags = params.flags;
        // The setting is used twice: as a flag in the header here, and in makeAlias, which gets it
        // along with the specializer.
        if (params.receiverRxMuteForAliasSpecializer)
            flags |= RtpUtils::tfRxMuteSpc;
        const _TavricAlias_t alias = RtpUtils::makeAlias(params.alias.c_str(), params.receiverRxMuteForAliasSpecializer,
                                                         params.aliasSpecializer);
        unsigned char extension[RtpUtils::kTalkerExtensionBufferSize] = {};
        const size_t size = RtpUtils::buildTavricHeader(flags, params.priority, xtnFlags, extension, &alias, &nodeId,
                                                        params.subchannelTag, params.txId);
        // Only the bytes actually built are returned, not the whole buffer.
        return std::vector<uint8_t>(extension, extension + size);
    }
}

// Builds the group's own transmitter and the bridged transmitters around one shared host. The
// talker table must exist already, as it is used here untested. False means that the mixing
// encoder could not be started; the objects made up to then stay in place.
bool Group::createTransmitter()
{
    const ConfigurationObjects::EnginePolicy& policy = _engine->getPolicy();
    GroupTransmitter::Settings settings;
    settings.groupId = _id;
    settings.txAudio = _cfg.txAudio;
    settings.rtpProfile = _cfg.rtpProfile;
    settings.defaultTxPriority = _cfg.defaultAudioPriority.tx;
    settings.nodeId = _nodeId;
    settings.engineMaxTxSecs = policy.internals.maxTxSecs;
    settings.stickyTidHangSecs = policy.internals.stickyTidHangSecs;
    settings.internalRate = policy.audio.internalRate;
    settings.internalChannels = policy.audio.internalChannels;
    auto host = std::make_unique<TransmitHost>(this);
    _transmitter = std::make_unique<GroupTransmitter>(std::move(settings), host.get(), _talkers.get(), _engine);
    // The link runs both ways: the transmitter was given the table, and the table now learns of
    // the transmitter. Both are plain pointers to objects the group owns.
    _talkers->setLocalTransmission(_transmitter.get());

    BridgedTransmitters::Settings bridging;
    bridging.groupId = _id;
    bridging.txAudio = _cfg.txAudio;
    bridging.rtpProfile = _cfg.rtpProfile;
    bridging.mode = _cfg.bridgeTargetOutputDetail.mode;
    bridging.defaultTxPriority = _cfg.defaultAudioPriority.tx;
    bridging.internalRate = policy.audio.internalRate;
    bridging.internalChannels = policy.audio.internalChannels;
    _bridged = std::make_unique<BridgedTransmitters>(std::move(bridging), _transmitter.get(), host.get(), host.get());
    // Taken before the move, which leaves host empty. The object itself stays where it is, now
    // owned by _transmitHost, so this pointer and those held by the two transmitters remain valid.
    IBridgedTransmitterHost* bridgeHost = host.get();
    _transmitHost = std::move(host);
    // Only the mixed-stream mode needs an encoder of the group's own at this point, and a key of 0
    // means none is configured.
    if (_cfg.bridgeTargetOutputDetail.mode == ConfigurationObjects::GroupBridgeTargetOutputDetail::bomMixedStream &&
        _cfg.txAudio.encoderKey != 0)
    {
        std::unique_ptr<IEncoder> mixing = bridgeHost->createBridgeEncoder();
        if (mixing == nullptr)
        {
            // Only the log line depends on this admission; the failure is returned either way.
            if (GroupCreationLines::current().admit(GroupClock::nowMs()))
                TAVRIC_LOGE(TAG, "configure: cannot start bridge mixing encoder%s",
                            GroupCreationLines::current().suffix());
            return false;
        }
        _bridged->setMixingEncoder(std::move(mixing),
                                   mixedStreamExtension(_cfg.bridgeTargetOutputDetail.mixedStreamTxParams, _nodeId));
    }
    return true;
}

// Opens the configured devices; with audio disabled in the group or the policy it succeeds without
// any. The two failures weigh differently: without a microphone the group goes on and the result
// can be true with csAudioInputFailure in status, while a missing speaker ends the creation. If
// both fail, status holds the output failure. On success status is not written.
bool Group::createAudioDevices(ConfigurationObjects::GroupCreationDetail::CreationStatus_t* status)
{
    if (!_cfg.audio.enabled || !_engine->getPolicy().audio.enabled)
        return true;
    // A negative id means that no device is wanted, which is not an error.
    if (_cfg.audio.inputId >= 0)
    {
        _microphone = ReferencePtr<AudioInput>(_engine->createAudioInput(_cfg.audio.inputId));
        if (_microphone == nullptr)
        {
            if (GroupCreationLines::current().admit(GroupClock::nowMs()))
                TAVRIC_LOGE(TAG, "configure: cannot create an input instance for device %d%s", _cfg.audio.inputId,
                            GroupCreationLines::current().suffix());
            *status = ConfigurationObjects::GroupCreationDetail::csAudioInputFailure;
        }
    }
    if (_cfg.audio.outputId >= 0)
    {
        _speaker = ReferencePtr<AudioOutput>(_engine->createAudioOutput(_cfg.audio.outputId));
        if (_speaker == nullptr)
        {
            if (GroupCreationLines::current().admit(GroupClock::nowMs()))
                TAVRIC_LOGE(TAG, "configure: cannot create an output instance for device %d%s", _cfg.audio.outputId,
                            GroupCreationLines::current().suffix());
            *status = ConfigurationObjects::GroupCreationDetail::csAudioOutputFailure;
            // Gives back the microphone opened above; the speaker is null here, so that half of
            // the release is skipped.
            releaseAudioDevices();
            return false;
        }
        _talkers->setSpeaker(_speaker.get());
    }
    return true;
}

// Can be called again without effect, because each device is reset once it has been destroyed.
void Group::releaseAudioDevices()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    if (_microphone != nullptr)
    {
        _engine->destroyAudioInput(_microphone.get());
        _microphone.reset();
    }
    if (_speaker != nullptr)
    {
        // The table must let go of its plain pointer before the speaker is destroyed. The table is
        // not tested for null, because a speaker is kept only after createAudioDevices has handed
        // it to the table.
        _talkers->setSpeaker(nullptr);
        _engine->destroyAudioOutput(_speaker.get());
        _speaker.reset();
    }
}

// The short form of beginTxAdvanced: it fills a parameter record from the group's alias and the
// mute policy and passes it on as JSON, so both forms start a transmission the same way.
bool Group::beginTx(int priority, unsigned int flags)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    ConfigurationObjects::AdvancedTxParams params;
    params.priority = static_cast<uint8_t>(priority);
    // Only the low 16 bits are kept: 0x10003 becomes 0x0003.
    params.flags = static_cast<uint16_t>(flags & 0xFFFF);
    params.alias = _cfg.alias;
    params.muted = _engine->getPolicy().audio.muteTxOnTx;
    return beginTxAdvanced(params.serialize().c_str(), false);
}

bool Group::beginTxAdvanced(const char* json, bool reBegin)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    if (_transmitter == nullptr)
    {
        // A group without a transmitter reports this through onGroupTxFailed as well as the
        // result, so an application that only follows events learns of it too.
        TAVRIC_LOGW(TAG, "failed to begin tx - not an audio group");
        ConfigurationObjects::GroupTxDetail detail;
        detail.id = _id;
        detail.status = ConfigurationObjects::GroupTxDetail::tsNotAnAudioGroup;
        _engine->onGroupTxFailed(_id.c_str(), detail.serializeWrapped().c_str());
        return false;
    }
    return _transmitter->beginTxAdvanced(json, reBegin);
}

// True means that there was a transmitter to ask, not that a transmission was running.
bool Group::endTx(ConfigurationObjects::GroupTxDetail::TxStatus_t status)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    if (_transmitter == nullptr)
        return false;
    _transmitter->endTx(status);
    return true;
}

void Group::takeUsurpation()
{
    InboundTalkerTable::Usurpation usurpation;
    // The table is asked last, so a usurpation is taken from it only when there is a transmitter
    // to act on it. Both priorities are passed along for the transmitter to use.
    if (_talkers != nullptr && _transmitter != nullptr && _talkers->takeUsurpation(&usurpation))
        _transmitter->usurp(usurpation.localPriority, usurpation.remotePriority);
}
