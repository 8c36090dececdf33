#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "configuration/group/Group.h"
#include "shared/runtime/QueueChecker.h"
#include "tavric/audio/codec/Codec.h"
#include "tavric/audio/dsp/AudioResampler.h"
#include "tavric/group/GroupTransmitter.h"

// What bridging transmission needs of the group beyond the transmit side's host.
class IBridgedTransmitterHost
{
public:
    virtual ~IBridgedTransmitterHost() = default;
    // A started encoder for one bridged talker (8000 Hz mono, the group's framing), or null.
    virtual std::unique_ptr<IEncoder> createBridgeEncoder() = 0;
    // The highest priority of the remote talkers the group holds.
    virtual uint8_t remotePriority() const = 0;
};

// The talkers other groups hand to this one through bridges, re-encoded at 8000 Hz mono and sent
// one RTP stream per talker (multistream) or mixed into one (mixed stream) on the transmit timer.
// Audio and headers are handed in and ticks run on "engineMainQ" (checked in debug builds); each
// entry's ring keeps its own lock.
class BridgedTransmitters
{
public:
    using MsClock = std::function<uint64_t()>;
    static constexpr size_t kRingSamples = 8000;

    struct Settings
    {
        std::string groupId;
        ConfigurationObjects::TxAudio txAudio;
        ConfigurationObjects::RtpProfile rtpProfile;
        ConfigurationObjects::GroupBridgeTargetOutputDetail::BridgingOpMode_t mode =
            ConfigurationObjects::GroupBridgeTargetOutputDetail::bomRaw;
        uint8_t defaultTxPriority = 0;
        int internalRate = 16000;
        int internalChannels = 2;
    };

    BridgedTransmitters(Settings settings, GroupTransmitter* transmitter, IGroupTransmitterHost* host,
                        IBridgedTransmitterHost* bridgeHost, MsClock clock = {});
    ~BridgedTransmitters();
    BridgedTransmitters(const BridgedTransmitters&) = delete;
    BridgedTransmitters& operator=(const BridgedTransmitters&) = delete;

    // The mixed stream's encoder and talker extension (mixed-stream mode).
    void setMixingEncoder(std::unique_ptr<IEncoder> encoder, std::vector<uint8_t> extension);
    // One piece of a bridged talker: its talker extension and/or its audio in the engine's format.
    void queueToTransmitter(uint32_t ssrc, std::span<const uint8_t> header, std::span<const int16_t> pcm);
    // Talkers nothing was handed in for 2000 ms after their spurt closed, or 30000 ms otherwise.
    void removeStaleTransmitters(uint64_t nowMs);
    // One transmit-timer tick.
    void onTick();

    // Whether the group sends a stream of this SSRC for a bridged talker: one that comes back
    // is its own.
    bool sendsAs(uint32_t ssrc) const;

    size_t entryCount() const;
    // Samples waiting in a talker's ring (0 without one).
    size_t bufferedSamples(uint32_t ssrc) const;
    size_t samplesPerTick() const;

private:
    struct RtpState
    {
        uint32_t ssrc = 0;
        uint32_t timestamp = 0;
        uint16_t sequence = 0;
        bool marker = true;
    };
    // 8000 Hz mono audio of one talker; the oldest goes when more comes than it holds.
    struct Ring
    {
        std::mutex lock;
        std::vector<int16_t> samples = std::vector<int16_t>(kRingSamples);
        size_t read = 0;
        size_t write = 0;
        size_t count = 0;
    };
    struct Entry
    {
        RtpState rtp;
        std::unique_ptr<IEncoder> encoder;
        std::unique_ptr<Ring> ring;
        uint64_t lastAudioMs = 0;
        uint64_t lastHeaderMs = 0;
        uint64_t lastSendMs = 0;
        bool playing = false;
        bool spurtClosed = false;
        bool endPending = false;
        bool spurtOpen = false;
        bool startQueued = false;
        bool endAcknowledged = false;
        std::deque<std::vector<uint8_t>> headers;
        std::vector<int16_t> pcm;
        std::unique_ptr<AudioUtils::Resampler> resampler;
        std::vector<int16_t> resampled;
    };

    RtpState freshRtp() const;
    bool extensionsAllowed() const { return !_settings.txAudio.noHdrExt; }
    bool setupBridgeEncoder(Entry& entry);
    void initializeBridgeTxTiming(IEncoder& encoder);
    void writeNormalizedPcm(Entry& entry, std::span<const int16_t> pcm);
    void queueSyntheticHeaders(Entry& entry, uint16_t flags, int count);
    void tickMultistream(uint64_t now, size_t n);
    void tickMixed(uint64_t now, size_t n);
    bool sendMultistream(Entry& entry, const std::vector<uint8_t>* header, const uint8_t* payload, size_t size,
                         size_t samples);
    void completeTalkspurtEnd(Entry& entry);
    uint64_t idleEndMs() const;
    uint64_t now() const;

    Settings _settings;
    GroupTransmitter* const _transmitter;
    IGroupTransmitterHost* const _host;
    IBridgedTransmitterHost* const _bridgeHost;
    const MsClock _clock;
    QueueChecker _queueChecker;

    std::map<uint32_t, Entry> _entries;
    size_t _samplesPerTick = 0;
    bool _timingSet = false;
    double _smoothingMs = 0;
    std::vector<int16_t> _scratch;
    std::vector<int16_t> _mix;
    std::vector<uint8_t> _encoded;
    std::unique_ptr<IEncoder> _mixingEncoder;
    std::vector<uint8_t> _mixedExtension;
    RtpState _mixedRtp;
    uint64_t _mixedCountdown = 0;
};
