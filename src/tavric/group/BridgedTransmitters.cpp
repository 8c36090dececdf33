/*
 * Re-sends audio bridged in from several sources as RTP, either mixed into one stream or as one
 * stream per source. queueToTransmitter files PCM and talker headers under the source's SSRC, with
 * the audio brought to 8 kHz mono in a ring; onTick drains the rings, encodes, and hands encrypted
 * packets to the host. The sources share one frame size, taken from the first encoder. Mixing
 * needs setMixingEncoder before audio is queued, and removeStaleTransmitters drops sources that
 * went quiet. These calls belong on one queue, which the queue checks assert.
 */
#include "tavric/group/BridgedTransmitters.h"

#include <algorithm>
#include <cstring>

#include "shared/base/Logger.h"
#include "shared/crypto/Crypto.h"
#include "tavric/audio/codec/Codec.h"
#include "tavric/audio/dsp/AudioUtils.h"
#include "tavric/group/GroupClock.h"

namespace
{
    const char* const TAG = "Group";
    // The synthetic talker extension a group makes itself: flags, priority 0, no optional field.
    constexpr size_t kSyntheticHeaderSize = 4;
    // Floor for idleEndMs: with 20 ms smoothing, three frames would be only 60 ms, so 500 is used;
    // with 200 ms the result is 600.
    constexpr uint64_t kMinIdleEndMs = 500;
    // Both limits are measured from the last queueToTransmitter call that reached the entry. A
    // closed spurt is forgotten sooner than one still open.
    constexpr uint64_t kClosedStaleMs = 2000;
    constexpr uint64_t kOpenStaleMs = 30000;

    uint16_t headerFlags(const std::vector<uint8_t>& header)
    {
        // The flags are the first two bytes, high byte first: 0x80 0x01 gives 0x8001. A header
        // under four bytes counts as having no flags.
        return header.size() > 3 ? static_cast<uint16_t>(header[0] << 8 | header[1]) : 0;
    }

    bool isEndHeader(const std::vector<uint8_t>& header) { return (headerFlags(header) & RtpUtils::tfEnd) != 0; }
}

// The three pointers are kept raw and used without null checks, so they must be valid and outlive
// this object. An empty clock is allowed.
BridgedTransmitters::BridgedTransmitters(Settings settings, GroupTransmitter* transmitter, IGroupTransmitterHost* host,
                                         IBridgedTransmitterHost* bridgeHost, MsClock clock)
    : _settings(std::move(settings)),
      _transmitter(transmitter),
      _host(host),
      _bridgeHost(bridgeHost),
      _clock(std::move(clock)),
      _encoded(kEncodeAreaBytes)
{
    _mixedRtp = freshRtp();
}

BridgedTransmitters::~BridgedTransmitters() = default;

uint64_t BridgedTransmitters::now() const { return _clock ? _clock() : GroupClock::nowMs(); }

BridgedTransmitters::RtpState BridgedTransmitters::freshRtp() const
{
    RtpState state;
    state.ssrc = Crypto::random32();
    // The sum wraps at 32 bits and the sequence at 16, as RTP counters do.
    state.timestamp =
        Crypto::random32() + static_cast<uint32_t>(8 * _settings.rtpProfile.latePacketTimestampRangeMs + 1);
    state.sequence = static_cast<uint16_t>(Crypto::random16() + _settings.rtpProfile.latePacketSequenceRange + 1);
    // The first packet built from this state carries the marker; the senders clear it once that
    // packet is encrypted.
    state.marker = true;
    return state;
}

// A null encoder is accepted: mixed-mode audio is then refused when queued, and ticks send
// nothing.
void BridgedTransmitters::setMixingEncoder(std::unique_ptr<IEncoder> encoder, std::vector<uint8_t> extension)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    _mixingEncoder = std::move(encoder);
    _mixedExtension = std::move(extension);
    if (_mixingEncoder != nullptr)
        initializeBridgeTxTiming(*_mixingEncoder);
}

size_t BridgedTransmitters::samplesPerTick() const
{
    if (_samplesPerTick != 0)
        return _samplesPerTick;
    const int64_t framing = _settings.txAudio.framingMs != 0 ? _settings.txAudio.framingMs : 60;
    // Eight samples per millisecond at 8 kHz mono: 20 ms framing gives 160, and an unset framing
    // counts as 60 ms, giving 480.
    return static_cast<size_t>(framing) * 8;
}

uint64_t BridgedTransmitters::idleEndMs() const
{
    return std::max(static_cast<uint64_t>(3 * _smoothingMs), kMinIdleEndMs);
}

void BridgedTransmitters::initializeBridgeTxTiming(IEncoder& encoder)
{
    // Only the first encoder sets the timing. Ticks use one frame size for the rings of all
    // sources, so a later encoder must not change it.
    if (_timingSet)
        return;
    _timingSet = true;
    _smoothingMs = encoder.getSmoothingTxMs();
    if (_smoothingMs <= 0)
        _smoothingMs = _settings.txAudio.framingMs > 0 ? static_cast<double>(_settings.txAudio.framingMs) : 60;
    // A smoothing time of 20 ms gives 160 samples. The minimum of 1 keeps zero free to mean not
    // yet known in samplesPerTick.
    _samplesPerTick = std::max<size_t>(static_cast<size_t>(_smoothingMs * 8), 1);
    const uint16_t payloadType = _settings.txAudio.customRtpPayloadType != -1
                                     ? static_cast<uint16_t>(_settings.txAudio.customRtpPayloadType)
                                     : encoder.getRtpPayloadType();
    // Both senders later read the payload type and timestamp multiplier back from the transmitter,
    // so this must happen before the first packet is built.
    _transmitter->adoptBridgeTiming(payloadType, encoder.getRtpTsMultiplier(), _smoothingMs);
    TAVRIC_LOGD(TAG, "{%p} initializeBridgeTxTiming: smoothingTxMs=%f, bridgePcmSamplesNeededForTransmission=%zu",
                static_cast<void*>(this), _smoothingMs, _samplesPerTick);
}

bool BridgedTransmitters::setupBridgeEncoder(Entry& entry)
{
    entry.encoder = _bridgeHost->createBridgeEncoder();
    if (entry.encoder == nullptr)
    {
        TAVRIC_LOGE(TAG, "queueToTransmitter '%s': cannot create encoder", _settings.groupId.c_str());
        return false;
    }
    initializeBridgeTxTiming(*entry.encoder);
    return true;
}

// Queues copies of one small header, since each packet takes at most one: a count of 3 marks three
// packets. A count of zero or less still queues one.
void BridgedTransmitters::queueSyntheticHeaders(Entry& entry, uint16_t flags, int count)
{
    const std::vector<uint8_t> header = {static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags), 0, 0};
    static_assert(kSyntheticHeaderSize == 4);
    for (int i = 0; i < std::max(count, 1); ++i)
        entry.headers.push_back(header);
}

void BridgedTransmitters::queueToTransmitter(uint32_t ssrc, std::span<const uint8_t> header,
                                             std::span<const int16_t> pcm)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    using Mode = ConfigurationObjects::GroupBridgeTargetOutputDetail;
    const bool multistream = _settings.mode == Mode::bomMultistream;
    // An equal priority passes: 5 against 5 is mixed in, while 4 against 5 is dropped before an
    // entry is made or refreshed.
    if (_settings.mode == Mode::bomMixedStream && _settings.defaultTxPriority < _bridgeHost->remotePriority())
        return;
    if (_settings.mode == Mode::bomRaw)
    {
        TAVRIC_LOGE(TAG, "queueToTransmitter '%s': not allowed if in bomRaw mode", _settings.groupId.c_str());
        return;
    }
    if (_settings.mode != Mode::bomMixedStream && !multistream)
        return;
    if (header.empty() && pcm.empty())
        return;
    const uint64_t at = now();
    auto found = _entries.find(ssrc);
    if (found == _entries.end())
    {
        found = _entries.emplace(ssrc, Entry{}).first;
        found->second.rtp = freshRtp();
        // Each entry holds one use of the transmitter's timer, which removeStaleTransmitters gives
        // back when it erases the entry.
        _transmitter->addTxTimerUser();
    }
    Entry& entry = found->second;

    const std::vector<uint8_t> headerBytes(header.begin(), header.end());
    bool startCame = false;
    bool queueHeader = false;
    // Only multistream reads the source's header; the mixed stream carries _mixedExtension
    // instead.
    if (multistream && header.size() > 3)
    {
        const uint16_t flags = headerFlags(headerBytes);
        if ((flags & RtpUtils::tfStart) != 0)
        {
            startCame = true;
            entry.spurtClosed = false;
            entry.endAcknowledged = false;
            entry.spurtOpen = true;
            // The source's own start stands in for the synthetic one, so the audio below adds
            // none.
            entry.startQueued = true;
        }
        if ((flags & RtpUtils::tfEnd) != 0)
        {
            entry.endPending = true;
            // Records that the source itself ended the spurt. An end made up for silence leaves
            // this false, which decides whether later audio may reopen the spurt.
            entry.endAcknowledged = true;
        }
        queueHeader = extensionsAllowed();
    }
    // Audio trailing in after the source's own end is dropped until a new start comes. After an
    // end made for silence, audio alone opens the spurt again.
    if (!pcm.empty() && !(entry.spurtClosed && entry.endAcknowledged && !startCame))
    {
        entry.spurtClosed = false;
        bool ready = true;
        if (!multistream && _mixingEncoder == nullptr)
        {
            TAVRIC_LOGE(TAG,
                        "queueToTransmitter '%s': _bridgingMixingTransmissionEntry has no encoder - cannot proceed",
                        _settings.groupId.c_str());
            ready = false;
        }
        if (multistream && entry.encoder == nullptr && !setupBridgeEncoder(entry))
            ready = false;
        if (ready)
        {
            if (entry.ring == nullptr)
            {
                entry.ring = std::make_unique<Ring>();
                TAVRIC_LOGD(TAG, "queueToTransmitter '%s': creating pcm buffer for ssrc %u buff=%p",
                            _settings.groupId.c_str(), ssrc, static_cast<void*>(entry.ring.get()));
            }
            if (multistream)
            {
                if (!entry.startQueued && extensionsAllowed())
                    queueSyntheticHeaders(entry, RtpUtils::tfStart, _settings.txAudio.initialHeaderBurst);
                // Set even when extensions are not allowed, so the start is considered once per
                // spurt; completeTalkspurtEnd resets it.
                entry.startQueued = true;
                entry.spurtOpen = true;
            }
            writeNormalizedPcm(entry, pcm);
            entry.lastAudioMs = at;
        }
    }
    // Queued after the audio step, so that a synthetic start made there goes out ahead of this
    // header.
    if (queueHeader)
        entry.headers.push_back(headerBytes);
    // Refreshed even if the audio was dropped; both staleness and the wait before an end count
    // from here.
    entry.lastHeaderMs = at;
}

void BridgedTransmitters::writeNormalizedPcm(Entry& entry, std::span<const int16_t> pcm)
{
    const int16_t* samples = pcm.data();
    size_t count = pcm.size();
    const int rate = _settings.internalRate;
    const int channels = _settings.internalChannels;
    if (rate != 8000 || channels != 1)
    {
        if (entry.resampler == nullptr)
            entry.resampler = std::make_unique<AudioUtils::Resampler>(rate, channels, 8000, 1);
        const size_t perChannel = count / static_cast<size_t>(std::max(channels, 1));
        // For 960 stereo samples at 48 kHz there are 480 per channel, which makes 80 at 8 kHz; the
        // extra 16 leave headroom for the resampler.
        const size_t capacity = perChannel * 8000 / static_cast<size_t>(std::max(rate, 1)) + 16;
        entry.resampled.resize(capacity);
        count = entry.resampler->process(samples, count, entry.resampled.data(), capacity);
        samples = entry.resampled.data();
    }
    Ring& ring = *entry.ring;
    std::lock_guard<std::mutex> guard(ring.lock);
    for (size_t i = 0; i < count; ++i)
    {
        ring.samples[ring.write] = samples[i];
        ring.write = (ring.write + 1) % kRingSamples;
    }
    // May exceed the ring for a moment. In that case the newest kRingSamples samples are kept,
    // even when a single write is longer than the ring.
    ring.count += count;
    if (ring.count > kRingSamples)
    {
        // The oldest go: the read position follows the write position.
        ring.read = ring.write;
        ring.count = kRingSamples;
    }
}

void BridgedTransmitters::onTick()
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    if (_entries.empty())
        return;
    const size_t n = samplesPerTick();
    if (_scratch.size() < n)
    {
        _scratch.resize(n);
        _mix.resize(n);
    }
    if (_settings.mode == ConfigurationObjects::GroupBridgeTargetOutputDetail::bomMixedStream)
        tickMixed(now(), n);
    else if (_settings.mode == ConfigurationObjects::GroupBridgeTargetOutputDetail::bomMultistream)
        tickMultistream(now(), n);
}

void BridgedTransmitters::tickMixed(uint64_t at, size_t n)
{
    bool contributed = false;
    for (auto& [ssrc, entry] : _entries)
    {
        if (entry.ring == nullptr)
            continue;
        std::lock_guard<std::mutex> guard(entry.ring->lock);
        Ring& ring = *entry.ring;
        if (!entry.playing)
        {
            // A source starts only with three frames in hand, to ride out uneven arrival. With
            // 160-sample frames it needs 480; from 500 it plays down to 340, 180 and 20, then
            // holds until 480 are there again.
            if (n == 0 || ring.count < 3 * n)
                continue;
            TAVRIC_LOGD(TAG, "releasing buffer %p", static_cast<void*>(&ring));
            entry.playing = true;
        }
        if (ring.count < n)
        {
            TAVRIC_LOGD(TAG, "holding buffer %p", static_cast<void*>(&ring));
            entry.playing = false;
            continue;
        }
        for (size_t i = 0; i < n; ++i)
        {
            _scratch[i] = ring.samples[ring.read];
            ring.read = (ring.read + 1) % kRingSamples;
        }
        ring.count -= n;
        // The first source overwrites the mix, which clears the previous tick's samples; the
        // others are added to it.
        if (!contributed)
            std::copy(_scratch.begin(), _scratch.begin() + static_cast<std::ptrdiff_t>(n), _mix.begin());
        else
            AudioUtils::mixMonoAudio(_scratch.data(), _mix.data(), n);
        contributed = true;
        entry.lastSendMs = at;
    }
    if (!contributed || _mixingEncoder == nullptr)
        return;
    _mixingEncoder->feed(_mix.data(), n, AudioUtils::Vad::vrNone);
    size_t samples = 0;
    const size_t size = _mixingEncoder->extract(_encoded.data(), _encoded.size(), &samples);
    if (size == 0)
        return;
    PooledPtr<RtpPacket> packet = _host->allocateRtpPacket();
    if (packet == nullptr)
    {
        TAVRIC_LOGE(TAG, "{%p} %s failed to allocate RTP packet", static_cast<void*>(this), _settings.groupId.c_str());
        return;
    }
    bool withExtension = false;
    if (!_mixedExtension.empty())
    {
        withExtension = _mixedCountdown == 0;
        // With an interval of 2, one packet carries the extension and the next two do not; zero or
        // less puts it on every packet.
        _mixedCountdown = withExtension ? static_cast<uint64_t>(std::max(_settings.txAudio.extensionSendInterval, 0))
                                        : _mixedCountdown - 1;
    }
    const size_t extensionSize = withExtension ? _mixedExtension.size() : 0;
    if (!packet->buildSkeleton(extensionSize, _encoded.data(), size) ||
        !packet->buildHeader(_transmitter->payloadType(), _mixedRtp.marker, _mixedRtp.ssrc, _mixedRtp.sequence,
                             _mixedRtp.timestamp, withExtension ? _mixedExtension.data() : nullptr, extensionSize,
                             RtpUtils::kTalkerExtensionProfile))
        return;
    // The counters move only after encryption succeeds, so a failed packet leaves no gap in the
    // sequence.
    if (!_host->encrypt(*packet))
        return;
    _mixedRtp.marker = false;
    ++_mixedRtp.sequence;
    _mixedRtp.timestamp += GroupTransmitter::timestampAdvance(_transmitter->tsMultiplier(), samples, 8000, 1);
    _host->sendNow(std::move(packet), true, true);
}

void BridgedTransmitters::tickMultistream(uint64_t at, size_t n)
{
    for (auto& [ssrc, entry] : _entries)
    {
        // An end lowers the release threshold below from three frames to one, so that a short tail
        // is still played.
        const bool ending = entry.endPending || std::any_of(entry.headers.begin(), entry.headers.end(), isEndHeader);
        bool took = false;
        if (entry.ring != nullptr)
        {
            std::unique_lock<std::mutex> guard(entry.ring->lock);
            Ring& ring = *entry.ring;
            if (!entry.playing && n > 0 && ring.count >= (ending ? n : 3 * n))
                entry.playing = true;
            else if (entry.playing && n == 0)
                entry.playing = false;
            if (entry.playing && ring.count >= n)
            {
                entry.pcm.resize(n);
                for (size_t i = 0; i < n; ++i)
                {
                    entry.pcm[i] = ring.samples[ring.read];
                    ring.read = (ring.read + 1) % kRingSamples;
                }
                ring.count -= n;
                entry.lastSendMs = at;
                // The frame is already copied, so encoding and sending need not hold the ring's
                // lock.
                guard.unlock();
                took = true;
                if (entry.encoder == nullptr)
                {
                    TAVRIC_LOGE(TAG, "{%p} %s multistream transmitter has audio but no encoder",
                                static_cast<void*>(this), _settings.groupId.c_str());
                }
                else
                {
                    entry.encoder->feed(entry.pcm.data(), n, AudioUtils::Vad::vrNone);
                    size_t samples = 0;
                    const size_t size = entry.encoder->extract(_encoded.data(), _encoded.size(), &samples);
                    if (size != 0)
                    {
                        std::vector<uint8_t> header;
                        // An end header at the front is held back while audio remains.
                        // completeTalkspurtEnd sends it after the last frame.
                        const bool haveHeader =
                            !entry.headers.empty() && !(ending && isEndHeader(entry.headers.front()));
                        if (haveHeader)
                        {
                            header = std::move(entry.headers.front());
                            entry.headers.pop_front();
                        }
                        sendMultistream(entry, haveHeader ? &header : nullptr, _encoded.data(), size, samples);
                    }
                }
            }
            else if (entry.playing)
            {
                entry.playing = false;
            }
        }
        // Ends are considered only on a tick that took no audio from this source.
        if (took || entry.spurtClosed)
            continue;
        // With 60 ms smoothing, an end queued at 1000 completes no earlier than 1060, which leaves
        // time for late audio.
        if (ending && at - entry.lastHeaderMs >= static_cast<uint64_t>(_smoothingMs))
        {
            completeTalkspurtEnd(entry);
        }
        else if (entry.spurtOpen && !ending && at - entry.lastAudioMs >= idleEndMs())
        {
            entry.endPending = true;
            entry.endAcknowledged = false;
            if (extensionsAllowed())
                queueSyntheticHeaders(entry, RtpUtils::tfEnd, _settings.txAudio.trailingHeaderBurst);
            // A full frame may still wait below the starting threshold. With 160-sample frames and
            // 300 samples held, the pending end lets the next tick play 160; the last 140 are
            // discarded when the spurt completes.
            const bool more = entry.ring != nullptr && entry.ring->count >= n;
            if (!more)
                completeTalkspurtEnd(entry);
        }
    }
}

// Sends one packet on the source's own stream. A null header means no extension, and a null
// payload with size 0 makes a packet that carries only the header. On false the RTP state is
// unchanged.
bool BridgedTransmitters::sendMultistream(Entry& entry, const std::vector<uint8_t>* header, const uint8_t* payload,
                                          size_t size, size_t samples)
{
    PooledPtr<RtpPacket> packet = _host->allocateRtpPacket();
    if (packet == nullptr)
    {
        TAVRIC_LOGE(TAG, "{%p} %s failed to allocate RTP packet", static_cast<void*>(this), _settings.groupId.c_str());
        return false;
    }
    const bool withHeader = header != nullptr && !header->empty() && extensionsAllowed();
    const size_t extensionSize = withHeader ? header->size() : 0;
    if (!packet->buildSkeleton(extensionSize, payload, size) ||
        !packet->buildHeader(_transmitter->payloadType(), entry.rtp.marker, entry.rtp.ssrc, entry.rtp.sequence,
                             entry.rtp.timestamp, withHeader ? header->data() : nullptr, extensionSize,
                             RtpUtils::kTalkerExtensionProfile))
        return false;
    if (!_host->encrypt(*packet))
        return false;
    entry.rtp.marker = false;
    ++entry.rtp.sequence;
    // A header-only packet takes a sequence number but no media time.
    if (samples != 0)
        entry.rtp.timestamp += GroupTransmitter::timestampAdvance(_transmitter->tsMultiplier(), samples, 8000, 1);
    _host->sendNow(std::move(packet), true, true);
    return true;
}

// Sends the remaining headers as packets without audio, then resets the spurt. The entry and its
// RTP state stay, so a new spurt continues the same stream; endAcknowledged also stays, for
// queueToTransmitter to consult.
void BridgedTransmitters::completeTalkspurtEnd(Entry& entry)
{
    if (!extensionsAllowed())
        entry.headers.clear();
    while (!entry.headers.empty())
    {
        // A header that cannot go out is dropped with the rest: the spurt ends either way.
        std::vector<uint8_t> header = std::move(entry.headers.front());
        entry.headers.pop_front();
        if (!sendMultistream(entry, &header, nullptr, 0, 0))
        {
            entry.headers.clear();
            break;
        }
    }
    if (entry.ring != nullptr)
    {
        std::lock_guard<std::mutex> guard(entry.ring->lock);
        // Drops any remainder shorter than a frame, so it cannot open the next spurt.
        entry.ring->read = entry.ring->write = entry.ring->count = 0;
    }
    entry.playing = false;
    entry.spurtClosed = true;
    entry.spurtOpen = false;
    entry.endPending = false;
    entry.startQueued = false;
}

void BridgedTransmitters::removeStaleTransmitters(uint64_t nowMs)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    for (auto it = _entries.begin(); it != _entries.end();)
    {
        const uint64_t limit = it->second.spurtClosed ? kClosedStaleMs : kOpenStaleMs;
        if (nowMs - it->second.lastHeaderMs < limit)
        {
            ++it;
            continue;
        }
        TAVRIC_LOGD(TAG, "removeStaleTransmitter '%s': removing stale transmitter for ssrc %u",
                    _settings.groupId.c_str(), it->first);
        // Erasing returns the next iterator, which keeps the loop valid while entries go.
        it = _entries.erase(it);
        _transmitter->releaseTxTimerUser();
    }
}

bool BridgedTransmitters::sendsAs(uint32_t ssrc) const
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    if (_entries.empty())
        return false;
    // The mixed SSRC counts only while some source has an entry.
    if (_settings.mode == ConfigurationObjects::GroupBridgeTargetOutputDetail::bomMixedStream)
        return _mixedRtp.ssrc == ssrc;
    return std::any_of(_entries.begin(), _entries.end(),
                       [ssrc](const auto& entry) { return entry.second.rtp.ssrc == ssrc; });
}

size_t BridgedTransmitters::entryCount() const
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    return _entries.size();
}

// The SSRC is the source's, not the one sent, and the count is in 8 kHz mono samples.
size_t BridgedTransmitters::bufferedSamples(uint32_t ssrc) const
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    auto found = _entries.find(ssrc);
    if (found == _entries.end() || found->second.ring == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(found->second.ring->lock);
    return found->second.ring->count;
}
