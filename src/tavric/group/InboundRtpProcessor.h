#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "configuration/policy/RtpProfile.h"
#include "shared/base/LogRateLimiter.h"
#include "shared/base/ReferencePtr.h"
#include "shared/memory/Attacher.h"
#include "shared/memory/IPooledPacket.h"
#include "shared/runtime/QueueChecker.h"
#include "shared/timeline/TimelineEvent.h"
#include "tavric/audio/AudioInterfaces.h"
#include "tavric/audio/dsp/Watermarking.h"
#include "tavric/group/InboundProcessorAdmission.h"
#include "tavric/rtp/RtpPacket.h"

class IDecoder;
class InboundRtpProcessor;

// What an inbound processor asks of the group that owns it.
class IInboundRtpProcessorHost
{
public:
    virtual ~IInboundRtpProcessorHost() = default;

    // "engineMainQ", from process().
    virtual bool shouldIgnoreBasedOnHeaderExtension(const RtpUtils::_ExtendedParsedTavricRtpHeaderExtension_t* ext) = 0;
    virtual uint16_t translatedRtpPayloadTypeForInbound(uint16_t payloadType) = 0;
    virtual std::unique_ptr<IDecoder> getDecoderByPayloadType(uint16_t payloadType) = 0;
    virtual PooledPtr<RtpPacket> allocateRtpPacket() = 0;
    virtual void onRtpHeaderExtensionReceived(const InboundRtpProcessor* processor, const uint8_t* data,
                                              size_t size) = 0;
    // An inbound audio event with the group's id, name, format and size limit; null without a
    // timeline.
    virtual ReferencePtr<TimelineEvent> allocateInboundAudioEvent() = 0;
    virtual void announceTimelineEvent(TimelineEvent* event, bool started) = 0;
    virtual uint32_t getSysFlags() = 0;

    // The speaker's thread, from pollSourceAudio().
    virtual void getSourceAudioTraits(InboundRtpProcessor* processor, bool* muted, int* left, int* right,
                                      int* gain) = 0;
    virtual void onAudioPolled(const InboundRtpProcessor* processor, const short* pcm, size_t samples) = 0;
    // Every packet's audio the speaker takes, whether or not the talker is heard.
    virtual void onAudioServed(const short* pcm, size_t samples) = 0;
    // Called without the processor's lock held.
    virtual void onInboundRtpProcessorDrained(uint32_t ssrc) = 0;
};

// One remote talker of an audio group: decodes its RTP, conceals short gaps, keeps the decoded
// packets in a jitter buffer and serves them to the speaker. Packets arrive on "engineMainQ"; the
// speaker polls from its own thread; the two meet only under the processor's mutex.
class InboundRtpProcessor : public IAudioSource, public Attacher
{
public:
    using MsClock = std::function<uint64_t()>;

    enum ProcessStatus_t : int
    {
        psAccepted = 0,
        psSubchannelMismatch = 4,
        psHeaderOnly = 5,
        psNoDecoder = 6,
        psNoSamples = 7,
        psNoPacket = 8,
        psLoadFailed = 9,
        psDecoderStartFailed = 10,
        psLate = 11,
        psDuplicate = 12,
        psIgnored = 16
    };

    enum AliasSource_t : int
    {
        asExtension = 0,
        asCached = 1,
        asGenerated = 2
    };

    // What process() saw change; rxEnded is also read (the caller's current view).
    struct Changes
    {
        bool queued = false;
        bool flagsChanged = false;
        bool priorityChanged = false;
        bool aliasChanged = false;
        bool nodeIdChanged = false;
        bool rxEnded = false;
        bool rxRestarted = false;
        bool txIdChanged = false;
        bool vadChanged = false;
    };

    // The talker as its extensions describe it.
    struct Talker
    {
        RtpUtils::_ExtendedParsedTavricRtpHeaderExtension_t extension;
        bool seenExtension = false;
        AliasSource_t aliasSource = asExtension;
        bool rxEnded = false;
        // Set by the group: the talker is not played.
        bool rxMuted = false;
    };

    struct Counters
    {
        uint64_t pktsRx = 0;
        uint64_t pktsLost = 0;
        uint64_t pktsDiscarded = 0;
        size_t samplesInQueue = 0;
        size_t trimmed = 0;
        size_t under = 0;
        size_t over = 0;
        double jitterMs = 0;
        bool released = false;
    };

    // The jitter buffer's figures as the last statistics report saw them.
    struct ReportedStatistics
    {
        size_t min = 0;
        size_t max = 0;
        Counters counters;
    };

    struct Limits
    {
        size_t optimal = 0;
        size_t min = 0;
        size_t max = 0;
        size_t release = 0;
        size_t hardMax = 0;
    };

    // With an extractor, every decoded packet is scanned for an enterprise id and the outcome
    // logged; groups give none.
    InboundRtpProcessor(IInboundRtpProcessorHost* host, uint32_t ssrc, const ConfigurationObjects::RtpProfile& profile,
                        MsClock clock = {}, std::unique_ptr<Watermarking::EnterpriseIdExtractor> extractor = nullptr);
    ~InboundRtpProcessor() override;
    InboundRtpProcessor(const InboundRtpProcessor&) = delete;
    InboundRtpProcessor& operator=(const InboundRtpProcessor&) = delete;

    // "engineMainQ": one decrypted RTP datagram.
    ProcessStatus_t process(const unsigned char* bytes, size_t size, Changes* changes);

    // IAudioSource (the speaker's thread).
    void getSourceAudioTraits(bool* muted, int* left, int* right, int* gain) override;
    size_t pollSourceAudio(int16_t* out, size_t maxSamples, bool mix) override;

    // "engineMainQ".
    bool canBeRemoved(uint64_t nowMs);
    bool isLastTsAgedAway(uint64_t nowMs, int factor);
    void setCachedAlias(const char* alias);
    void onTransitionedToZombieState();
    void onTransitionedFromZombieState();

    // Set by the group.
    void setForcedPriority(uint8_t priority);
    void setRxTag(uint16_t tag);
    void setAttached(bool attached);
    void setDecodeEnabled(bool enabled);
    void setRxMuted(bool muted);
    void setSilenced(bool silenced);
    void setRawNotifications(bool enabled);
    void setAliasGenerationPolicy(int policy);

    uint32_t getSsrc() const { return _ssrc; }
    const std::string& getId() const { return _id; }
    Talker getTalker();
    Counters getCounters();
    Limits getLimits();
    // Copies the jitter buffer's figures for a statistics report, and what the last copy held.
    void snapshotReportedStatistics();
    ReportedStatistics getReportedStatistics();

    void logStats();

private:
    using QueuedPacket = PooledPtr<RtpPacket>;
    struct Entry
    {
        QueuedPacket packet;
        uint64_t arrivalMs = 0;
    };
    using PlcList = std::deque<Entry>;

    ProcessStatus_t readExtension(const unsigned char* bytes, size_t size, Changes* changes, uint16_t* tag);
    void applyAlias(Changes* changes);
    bool startsNewTalkSpurt(const RtpHeader::View& rtp);
    void updateJitter(uint64_t arrival, uint16_t sequence, uint32_t timestamp, bool marker);
    bool placeInQueue(QueuedPacket packet, PlcList* plc, uint64_t now);
    void writeToTimeline(const RtpPacket& packet, const Changes& changes);
    size_t buildPlcPacketsNoLock(uint16_t firstSeq, uint16_t count, uint32_t fromTs, uint32_t tsStep,
                                 uint16_t payloadType, PlcList* out);
    void resetQueueNoLock();
    void recomputeLimitsNoLock(const char* label = nullptr);
    void trimQueueIfNecessary();
    size_t trimFromFront(size_t amount);
    void servePacket(int16_t* out, size_t n, bool mix);
    void countUnderrunRecovery(size_t delivered);
    void commitRxEventNoLock();
    void showInfoNoLock(const char* label);
    void logDetailed(const char* format, ...) __attribute__((format(printf, 2, 3)));
    uint64_t now() const { return _clock(); }

    IInboundRtpProcessorHost* const _host;
    const uint32_t _ssrc;
    const std::string _id;
    const std::string _logPrefix;
    const ConfigurationObjects::RtpProfile _profile;
    const MsClock _clock;
    const bool _plcEnabled;
    const bool _detailedLog;
    std::FILE* _csv = nullptr;
    QueueChecker _queueChecker;

    std::mutex _lock;
    std::unique_ptr<IDecoder> _decoder;
    const std::unique_ptr<Watermarking::EnterpriseIdExtractor> _extractor;
    std::deque<Entry> _queue;
    QueuedPacket _current;
    bool _released = false;
    Limits _limits;
    Counters _counters;
    // Lines a talker's datagrams can bring about at every packet, one a second each (under _lock).
    struct Warnings
    {
        LogRateLimiter codecSwitch;
        LogRateLimiter latePacket;
        LogRateLimiter concealment;
        LogRateLimiter overflow;
        LogRateLimiter clip;
    } _warnings;
    ReportedStatistics _reported;
    uint64_t _pollCount = 0;
    uint64_t _polledSamples = 0;
    double _pollIntervalMs = 0;
    uint64_t _lastPollMs = 0;
    int _underrunAger = 0;
    uint64_t _deliveredMs = 0;
    bool _haveLastReceived = false;
    uint16_t _lastReceivedSeq = 0;
    uint32_t _lastReceivedTs = 0;
    uint64_t _lastArrivalMs = 0;
    bool _haveLastExtracted = false;
    uint16_t _lastExtractedSeq = 0;
    uint32_t _lastExtractedTs = 0;
    unsigned _markerRun = 0;
    uint64_t _clipStartedMs = 0;
    Talker _talker;
    uint8_t _forcedPriority = 0;
    std::string _cachedAlias;
    bool _aliasChanged = false;
    uint64_t _startOfTxMs = 0;
    uint16_t _rxTag = 0;
    uint64_t _lastAcceptedMs = 0;
    bool _attached = false;
    bool _decodeEnabled = true;
    bool _rxMuted = false;
    bool _silenced = false;
    bool _rawNotifications = false;
    int _aliasGenerationPolicy = 0;
    ReferencePtr<TimelineEvent> _rxEvent;
    ProcessStatus_t _stickyStatus = psAccepted;
    bool _sticky = false;
};
