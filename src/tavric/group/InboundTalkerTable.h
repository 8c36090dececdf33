#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/group/Group.h"
#include "shared/base/LogRateLimiter.h"
#include "shared/base/Logger.h"
#include "shared/runtime/QueueChecker.h"
#include "tavric/group/InboundRtpProcessor.h"
#include "tavric/group/TalkerArbitration.h"
#include "tavric/group/TalkerAudioRules.h"

class AudioOutput;
class IGroupEngine;
class IGroupReceiveEvents;

// The remote talkers of an audio group: one inbound processor per SSRC, the zombies parked after
// removal, whether the group receives, the talker list the application sees, and the per-talker
// rules. Lives on "engineMainQ" (checked in debug builds); the speaker's thread reaches it only
// through the processors, for the audio rules and the group's output traits.
class InboundTalkerTable : public IInboundRtpProcessorHost, public IRemoteTalkers
{
public:
    // Outcomes beyond the processor's own statuses.
    static constexpr int kNoProcessorAllowed = 17;
    // Talkers (live and parked) one group keeps at most: anyone who reaches an open group can
    // make a talker per SSRC, and each costs a processor and a place in every talker list sent.
    // A new talker beyond it replaces the oldest parked one, or is refused while none is parked.
    static constexpr size_t kMaxTalkers = 128;

    struct Settings
    {
        std::string groupId;
        ConfigurationObjects::Group cfg;
        // The policy's sysFlags, for the processors' queue-state lines.
        uint32_t sysFlags = 0;
        bool lazySpeakerClosure = false;
        bool logJitterBufferStats = false;
        // An inbound audio event of the group's timeline, or null without one.
        std::function<ReferencePtr<TimelineEvent>()> allocateAudioEvent;
        std::function<void(TimelineEvent*, bool started)> announceTimelineEvent;
        // A processor's audio drained (the speaker's thread): queue the removal on "engineMainQ".
        std::function<void(uint32_t ssrc)> queueDrained;
        // Audio the speaker took from a talker.
        std::function<void(const short* pcm, size_t samples)> audioServed;
        // A bridged group's talker: its decoded audio as polled (the polling thread) and its raw
        // talker extension ("engineMainQ").
        std::function<void(uint32_t ssrc, const short* pcm, size_t samples)> audioPolled;
        std::function<void(uint32_t ssrc, const uint8_t* data, size_t size)> extensionReceived;
    };

    InboundTalkerTable(Settings settings, IGroupEngine* engine, IGroupReceiveEvents* events,
                       InboundRtpProcessor::MsClock clock = {});
    ~InboundTalkerTable() override;
    InboundTalkerTable(const InboundTalkerTable&) = delete;
    InboundTalkerTable& operator=(const InboundTalkerTable&) = delete;

    // A remote talker that outranks the local transmission.
    struct Usurpation
    {
        uint8_t localPriority = 0;
        uint8_t remotePriority = 0;
    };

    // One talker datagram (clear RTP of an audio group, context of its connection). A new
    // talker takes the RTCP name its source gave, if any, as its alias. Returns the datagram's
    // status in the receive path's numbering.
    int takeAudio(const uint8_t* bytes, size_t size, unsigned long context, uint64_t nowMs,
                  std::string_view rtcpCname = {});
    // The RTCP name of a source changed (empty: it expired); its talker, if any, takes it.
    void setCachedAlias(uint32_t ssrc, std::string_view rtcpCname);
    // The speaker that plays the talkers (null: none, and talkers are not decoded). Each talker
    // is its source from its first queued audio until it is removed.
    void setSpeaker(AudioOutput* speaker);
    // A bridged group decodes its talkers with or without a speaker and hands their audio and
    // extensions over as they come.
    void setBridged(bool bridged);
    // Polls every talker for `samples` of audio, as a speaker would, for a bridged group that
    // has none.
    void pollForBridging(int16_t* scratch, size_t samples);
    // The group's own transmission, which remote talkers may outrank (null: none).
    void setLocalTransmission(ILocalTransmission* local);
    // Whether the last datagram outranked the local transmission; clears the finding.
    bool takeUsurpation(Usurpation* usurpation);

    // Expiry, every check interval while processors exist.
    void checkForExpiredInbounds(uint64_t nowMs);
    void notifyInboundRtpProcessorDrained(uint32_t ssrc, uint64_t nowMs);
    // Deletes expired zombies; 0 deletes all.
    void removeZombieInbounds(uint64_t nowMs);
    // Leave and rewiring of bridges: every processor and zombie goes, the remote activity is
    // forgotten and a receiving group ends its reception.
    void clear(uint64_t nowMs);
    bool hasProcessors() const;
    bool isRxActive() const;
    InboundRtpProcessor* getInboundProcessor(uint32_t ssrc);
    size_t zombieCount() const;
    // Each talker's jitter-buffer figures, copied for a statistics report.
    void snapshotReportedStatistics();

    // Per-talker audio rules ("rxAudio"); false when the text is no rules document.
    bool setRules(const char* json);
    // The group's own output traits, read by the speaker's thread.
    void setOutputTraits(bool muted, int left, int right, int gain);
    void setRxTag(uint16_t tag);

    // IRemoteTalkers.
    uint64_t remoteActivityMs() const override;
    uint8_t remotePriority() const override;
    bool canTxBeginBasedOnInbounds(uint8_t localPriority, bool fdx) const override;
    void forgetStaleStickyTxId(uint64_t nowMs, uint64_t hangMs) override;
    void onLocalTransmission(bool transmitting, bool fdx) override;

    // IInboundRtpProcessorHost.
    bool shouldIgnoreBasedOnHeaderExtension(const RtpUtils::_ExtendedParsedTavricRtpHeaderExtension_t* ext) override;
    uint16_t translatedRtpPayloadTypeForInbound(uint16_t payloadType) override;
    std::unique_ptr<IDecoder> getDecoderByPayloadType(uint16_t payloadType) override;
    PooledPtr<RtpPacket> allocateRtpPacket() override;
    void onRtpHeaderExtensionReceived(const InboundRtpProcessor* processor, const uint8_t* data, size_t size) override;
    ReferencePtr<TimelineEvent> allocateInboundAudioEvent() override;
    void announceTimelineEvent(TimelineEvent* event, bool started) override;
    uint32_t getSysFlags() override { return _settings.sysFlags; }
    void getSourceAudioTraits(InboundRtpProcessor* processor, bool* muted, int* left, int* right, int* gain) override;
    void onAudioPolled(const InboundRtpProcessor* processor, const short* pcm, size_t samples) override;
    void onAudioServed(const short* pcm, size_t samples) override;
    void onInboundRtpProcessorDrained(uint32_t ssrc) override;

private:
    struct Entry
    {
        std::unique_ptr<InboundRtpProcessor> processor;
        bool started = false;
        uint64_t zombieDeadlineMs = 0;
    };

    InboundRtpProcessor* addInboundProcessor(uint32_t ssrc);
    // Room for one more talker: false when the table is full of live ones.
    bool makeRoomForTalker();
    void detachFromSpeaker(Entry& entry);
    void prepare(InboundRtpProcessor* processor, uint32_t ssrc, unsigned long context, std::string_view rtcpCname);
    // The RTCP name of the talker's source as its alias, else the group's anonymous alias.
    void giveCachedAlias(InboundRtpProcessor* processor, std::string_view rtcpCname);
    // A talker that asks to be muted where its specializer is one of the group's.
    void applySpecializerMute(InboundRtpProcessor* processor, const InboundRtpProcessor::Talker& talker,
                              uint64_t nowMs);
    // Moves a talker among the parked ones; false when it is not an active one.
    bool park(uint32_t ssrc, uint64_t nowMs);
    // What follows talkers parked: the end of reception, the speaker list and the talkers' silence.
    void afterParking(uint64_t nowMs);
    void makeFinalDeterminationOfRxEnded(uint64_t nowMs);
    void rebuildSpeakerListAndNotify();
    void setInboundsSilenceBasedOnPriority();
    // A remote talker heard while the local node transmits: the local one yields or goes on.
    void arbitrate(const InboundRtpProcessor::Talker& talker, uint32_t ssrc, uint16_t sequence);

    Settings _settings;
    IGroupEngine* const _engine;
    IGroupReceiveEvents* const _events;
    const InboundRtpProcessor::MsClock _clock;
    QueueChecker _queueChecker;

    std::map<uint32_t, Entry> _inbounds;
    std::map<uint32_t, Entry> _zombies;
    bool _rxActive = false;
    uint64_t _remoteActivityMs = 0;
    uint8_t _remotePriority = 0;
    uint32_t _stickyTxId = 0;
    uint64_t _stickyTxIdMs = 0;
    std::string _lastTalkersJson;
    uint64_t _lastStatsLogMs = 0;
    uint16_t _rxTag = 0;
    ILocalTransmission* _local = nullptr;
    AudioOutput* _speaker = nullptr;
    bool _bridged = false;
    bool _usurped = false;
    Usurpation _usurpation;
    // Peers choose what they send: each line they can cause comes once a second at most.
    static constexpr uint64_t kPeerCausedLineSpacingMs = 1000;
    LogRateLimiter _specializerMuteLines{kPeerCausedLineSpacingMs};
    LogRateLimiter _specializerMissingLines{kPeerCausedLineSpacingMs};

    // Read by the speaker's thread.
    TalkerAudioRules _rules;
    // The group transmits without full duplex: nobody is heard meanwhile.
    std::atomic<bool> _halfDuplexTransmitting{false};
    std::atomic<bool> _outputMuted{false};
    std::atomic<int> _outputLeft{100};
    std::atomic<int> _outputRight{100};
    std::atomic<int> _outputGain{0};
};
