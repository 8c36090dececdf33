#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "configuration/group/Group.h"
#include "configuration/records/EventDetails.h"
#include "shared/base/LogRateLimiter.h"
#include "shared/base/ReferencePtr.h"
#include "shared/base/TavricIds.h"
#include "shared/memory/IPooledPacket.h"
#include "shared/runtime/QueueChecker.h"
#include "tavric/audio/AudioEntity.h"
#include "tavric/audio/AudioInterfaces.h"
#include "tavric/group/TalkerArbitration.h"
#include "tavric/rtp/RtpPacket.h"

class AudioInput;
class IGroupNotifications;
class TimelineEvent;

// What the transmit side of a group needs of the group around it.
class IGroupTransmitterHost
{
public:
    virtual ~IGroupTransmitterHost() = default;
    virtual bool isJoined() const = 0;
    virtual bool isConnected() const = 0;
    virtual bool isLeaving() const = 0;
    // A datagram connection or relay links to send on.
    virtual bool hasSendTarget() const = 0;
    // Bridging sends this group's audio elsewhere and takes no own transmission beside it.
    virtual bool hasBridgingTargets() const = 0;

    // Audio sources. The microphone is the group's (null without one); an audio-URI input is
    // made for one transmission and destroyed at its end.
    virtual AudioInput* microphone() = 0;
    virtual AudioInput* createUriInput(const std::string& uri, int repeatCount) = 0;
    virtual void destroyUriInput(AudioInput* input) = 0;
    virtual bool subscribe(AudioInput* input, IAudioCapturedNotification* subscriber) = 0;
    virtual void unsubscribe(AudioInput* input, IAudioCapturedNotification* subscriber) = 0;
    // An audio-URI input reported an event: handled later on "engineMainQ".
    virtual void queueEntityEvent(AudioInput* input, IAudioEntityNotification::NotificationEvent_t event) = 0;

    // Packets: a new RTP packet, the group's encryption, the final send, and a TX-begin notice
    // sent as a blob.
    virtual PooledPtr<RtpPacket> allocateRtpPacket() = 0;
    virtual bool encrypt(IPooledPacket& packet) = 0;
    virtual void sendNow(PooledPtr<IPooledPacket> packet, bool relayUdpAllowed, bool withRangers) = 0;
    virtual void sendTxBeginNotice(const uint8_t* payload, size_t size) = 0;
    // Sends on the priority connection when asked and the group has one; true when that changed
    // the connection.
    virtual bool useTxConnection(bool priority) = 0;

    // The transmit timer, which paces smoothed and bridged packets.
    virtual void registerTxTimer(uint64_t intervalNs) = 0;
    virtual void unregisterTxTimer(uint64_t intervalNs) = 0;
    // Ends the transmission the way the application would (maximum transmit time).
    virtual void endTxThroughEngine() = 0;
    // A captured block that goes out.
    virtual void noteTransmittedBlock(const int16_t* pcm, size_t count) = 0;

    // The group's timeline: a transmit audio event (null without a timeline), its started and
    // updated notices, and dropping an event that is not to be kept.
    virtual ReferencePtr<TimelineEvent> allocateTxAudioEvent() = 0;
    virtual void announceTimelineEvent(TimelineEvent* event, bool started) = 0;
    virtual void abandonTimelineEvent(TimelineEvent* event) = 0;
};

// The voice transmit side of an audio group: begin with talker arbitration, the RTP stream with
// the talker extension, smoothing, the trailer and the end. Everything runs on "engineMainQ"
// (capture callbacks and core-timer ticks included), checked in debug builds.
class GroupTransmitter : public IAudioCapturedNotification, public IAudioEntityNotification, public ILocalTransmission
{
public:
    using MsClock = std::function<uint64_t()>;

    struct Settings
    {
        std::string groupId;
        ConfigurationObjects::TxAudio txAudio;
        ConfigurationObjects::RtpProfile rtpProfile;
        uint8_t defaultTxPriority = 0;
        _TavricNodeId_t nodeId{};
        // The engine's limit on one transmission (seconds, below 1: the group's).
        int engineMaxTxSecs = 0;
        int stickyTidHangSecs = 10;
        int internalRate = 16000;
        int internalChannels = 2;
    };

    // The own RTP stream.
    struct RtpState
    {
        uint32_t ssrc = 0;
        uint32_t timestamp = 0;
        uint16_t sequence = 0;
        bool marker = true;
    };

    GroupTransmitter(Settings settings, IGroupTransmitterHost* host, IRemoteTalkers* talkers,
                     IGroupNotifications* events, MsClock clock = {});
    ~GroupTransmitter() override;
    GroupTransmitter(const GroupTransmitter&) = delete;
    GroupTransmitter& operator=(const GroupTransmitter&) = delete;

    bool beginTxAdvanced(const char* json, bool reBegin);
    void endTx(ConfigurationObjects::GroupTxDetail::TxStatus_t status);
    // A remote talker took over: tells the application and ends the transmission.
    void usurp(uint8_t localPriority, uint8_t remotePriority);
    // An event of the audio-URI input, on "engineMainQ".
    void handleEntityEvent(AudioInput* input, IAudioEntityNotification::NotificationEvent_t event);

    // Join and leave of the group.
    void onJoin();
    void onLeave();

    // One tick of the transmit timer: the oldest smoothed packet goes out.
    void onTxSmoothingTick();
    void flushTxSmoothingQueue();
    // Users of the transmit timer besides the own transmission (bridged transmitters).
    void addTxTimerUser();
    void releaseTxTimerUser();
    // The timing of bridged transmission: its tick interval always, its payload type and clock
    // while no capture has told the group its own.
    void adoptBridgeTiming(uint16_t payloadType, uint16_t tsMultiplier, double smoothingMs);
    uint16_t payloadType() const;
    uint16_t tsMultiplier() const;
    // The RTP clock ticks one encoded frame moves the timestamp on by, from the count its encoder
    // reported: codecs of the 8 kHz clock (multiplier 8) count 8 kHz samples, MELPe's 180 a block
    // included; the others count samples of the format they were fed (rate and channels).
    static uint32_t timestampAdvance(uint16_t multiplier, size_t reported, int rate, int channels);

    bool isTransmitting() const;
    bool isTxMuted() const;
    void setTxMuted(bool muted);
    const RtpState& rtp() const;
    size_t queuedPackets() const;
    bool isTxTimerRegistered() const;

    // IAudioCapturedNotification.
    bool onAudioCapturePreEncode(const int16_t* pcm, size_t count, AudioUtils::Vad::VadResult_t vad) override;
    void onEncodedAudioCaptured(const uint8_t* frame, size_t size, size_t reported,
                                AudioUtils::Vad::VadResult_t vad) override;
    uint32_t onAudioCaptureQueryEncoderKey() override { return _settings.txAudio.encoderKey; }
    uint32_t onAudioCaptureQueryEncoderFramingSize() override
    {
        return static_cast<uint32_t>(_settings.txAudio.framingMs);
    }
    int onAudioCaptureQueryEncoderBlockCount() override { return static_cast<int>(_settings.txAudio.blockCount); }
    bool onAudioCaptureQueryEncoderAllowDtx() override { return _settings.txAudio.dtx; }
    void onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t framingMs,
                                    uint16_t blockCount, double smoothingTxMs) override;

    // IAudioEntityNotification (the input's thread).
    void onAudioEntityNotification(AudioEntity* entity, NotificationEvent_t event) override;

    // ILocalTransmission.
    bool runningTransmission(uint8_t* priority, bool* fdx, uint32_t* ssrc, uint16_t* nextSequence) const override;
    void markRtpResetPending() override;

private:
    using Status = ConfigurationObjects::GroupTxDetail::TxStatus_t;

    bool refuse(ConfigurationObjects::GroupTxDetail& detail, Status status, bool error, const char* message);
    // Gives back an audio-URI input and the subscription a refused or ended transmission left.
    void releaseSource();
    // The transmission's timeline event: opened once the checks pass, kept at the end.
    void openTxEvent();
    void recordTxEventFields();
    void abandonTxEvent();
    void commitTxEvent();
    void continueRtp(uint64_t now);
    void rtpReset();
    void buildExtensions();
    void sendTxBeginNotices();
    void sendTrailer();
    bool smoothing() const;
    void queueOrSend(PooledPtr<IPooledPacket> packet, bool withRangers);
    void acquireTxTimer();
    void releaseTxTimer();
    uint64_t now() const;

    Settings _settings;
    IGroupTransmitterHost* const _host;
    IRemoteTalkers* const _talkers;
    IGroupNotifications* const _events;
    const MsClock _clock;
    QueueChecker _queueChecker;

    ConfigurationObjects::AdvancedTxParams _params;
    bool _transmitting = false;
    bool _txAudioAllowed = false;
    bool _txMuted = false;
    AudioInput* _source = nullptr;
    ReferencePtr<AudioInput> _uriInput;
    ReferencePtr<TimelineEvent> _txEvent;

    uint8_t _xtnFlags = 0;
    _TavricAlias_t _alias{};
    unsigned char _extension[RtpUtils::kTalkerExtensionBufferSize] = {};
    size_t _extensionLength = 0;
    unsigned char _startExtension[RtpUtils::kTalkerExtensionBufferSize] = {};
    size_t _startExtensionLength = 0;
    uint64_t _extensionCountdown = 0;
    int _initialBurstLeft = 0;
    int _trailingBurstLeft = 0;

    RtpState _rtp;
    uint16_t _payloadType = 0;
    uint16_t _tsMultiplier = 8;
    bool _rtpResetPending = false;
    bool _captureInfoTaken = false;
    double _smoothingMs = 0;

    std::deque<PooledPtr<IPooledPacket>> _smoothingQueue;
    // The own transmission's use of the timer is a flag, so that no path can take it twice.
    bool _ownTimerUse = false;
    int _bridgedTimerUsers = 0;
    bool _timerRegistered = false;
    uint64_t _timerIntervalNs = 0;

    uint64_t _txStartMs = 0;
    uint64_t _lastTxEndMs = 0;
    // A codec module's payload too large for a datagram: the group's settings cannot bound it.
    LogRateLimiter _oversizedPayloadWarning;
};
