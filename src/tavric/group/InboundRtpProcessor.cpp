/*
 * Turns one talker's RTP packets into an ordered queue of decoded audio and decides how deep that
 * queue should run. process takes a datagram through the header extension, decoder choice, gap
 * concealment, decoding, the talk spurt and lateness tests, then the queue, the timeline and
 * trimming; the speaker's polls take packets from the front. Both sides share the queue, counters
 * and _released under _lock, and methods ending in NoLock expect it held. Queue depths are samples
 * at 8 a millisecond. Jitter, loss, underruns and poll size feed recomputeLimitsNoLock, which sets
 * the thresholds the other steps test.
 */
#include "tavric/group/InboundRtpProcessor.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "shared/base/Logger.h"
#include "shared/base/UtilsBasics.h"
#include "shared/util/Utils.h"
#include "tavric/audio/codec/Codec.h"

namespace
{
    const char* const TAG = "IRP";
    // Depth used while no poll has been counted and the profile gives none; 4800 samples are 600
    // ms.
    constexpr size_t kDefaultOptimalSamples = 4800;
    constexpr uint64_t kPeriodicLineEvery = 16;
    // Shared by all processors in the process, so the periodic log line comes on each sixteenth
    // count across all talkers, not for each talker.
    std::atomic<uint64_t> g_limitRecomputations{0};

    // An unset or empty variable keeps the fallback. "0" and "false" in any case mean off, and
    // other text, "no" included, means on.
    bool envFlag(const char* name, bool fallback)
    {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0')
            return fallback;
        return std::strcmp(value, "0") != 0 && strcasecmp(value, "false") != 0;
    }

    std::string prefixOf(const void* self, uint32_t ssrc)
    {
        char text[48];
        std::snprintf(text, sizeof(text), "IRP:%p:%u", self, ssrc);
        return text;
    }

    std::string textOf(const _TavricAlias_t& alias)
    {
        return std::string(reinterpret_cast<const char*>(alias.bytes), sizeof(alias.bytes));
    }

    // The specializer is part of the identity: the same name with another specializer counts as a
    // changed alias.
    bool sameAlias(const RtpUtils::_ExtendedParsedTavricRtpHeaderExtension_t& a,
                   const RtpUtils::_ExtendedParsedTavricRtpHeaderExtension_t& b)
    {
        return std::memcmp(a.alias.bytes, b.alias.bytes, sizeof(a.alias.bytes)) == 0 &&
               a.specializerPresent == b.specializerPresent && a.specializer == b.specializer;
    }

    // Spaces and zero bytes both count as blank, so a padded field and a cleared one are equally
    // empty.
    bool aliasIsEmpty(const _TavricAlias_t& alias)
    {
        for (uint8_t c : alias.bytes)
        {
            if (c != ' ' && c != 0)
                return false;
        }
        return true;
    }

    // Longer text is cut and shorter text filled with spaces. The result has no terminating zero,
    // so textOf builds its string from the full size.
    _TavricAlias_t paddedAlias(const char* text)
    {
        _TavricAlias_t alias;
        std::memset(alias.bytes, ' ', sizeof(alias.bytes));
        if (text != nullptr)
            std::memcpy(alias.bytes, text, std::min(std::strlen(text), sizeof(alias.bytes)));
        return alias;
    }
}

// A missing clock falls back to the system tick. The environment is read here and not again, so a
// change to those variables affects processors created afterwards.
InboundRtpProcessor::InboundRtpProcessor(IInboundRtpProcessorHost* host, uint32_t ssrc,
                                         const ConfigurationObjects::RtpProfile& profile, MsClock clock,
                                         std::unique_ptr<Watermarking::EnterpriseIdExtractor> extractor)
    : _host(host),
      _ssrc(ssrc),
      _id(Utils::makeUuidString()),
      _logPrefix(prefixOf(this, ssrc)),
      _profile(profile),
      _clock(clock ? std::move(clock) : MsClock([] { return static_cast<uint64_t>(Utils::getTickMs()); })),
      _plcEnabled(envFlag("TAVRIC_PLC", true)),
      _detailedLog(envFlag("TAVRIC_JB_LOG_DETAILED", false)),
      _extractor(std::move(extractor))
{
    ++g_countOfInboundProcessors;
    RtpUtils::resetParsedExtension(&_talker.extension);
    {
        std::lock_guard<std::mutex> guard(_lock);
        // This also computes the first limits, so they hold values before a packet or a poll
        // arrives.
        resetQueueNoLock();
    }
    const char* csvName = std::getenv("TAVRIC_RTP_CSV_LOG_BASE_NAME");
    if (csvName != nullptr && *csvName != '\0')
    {
        // Mode "wt" empties an existing file. If the open fails, _csv stays null and the later
        // writes are skipped.
        _csv = std::fopen(csvName, "wt");
        if (_csv != nullptr)
        {
            TAVRIC_LOGI(TAG, "%s logging rtp packets to csv file [%s]", _logPrefix.c_str(), csvName);
            std::fputs("wallclock,wallclock_delta,jitter,marker,seq,ts\n", _csv);
        }
    }
    logDetailed("#JB# settings %s ssrc=0x%08X mode=%s jitterMinMs=%d jitterMaxMs=%d jitterMaxFactor=%d "
                "jitterTrimPct=%d jitterMaxTrimMs=%d",
                _id.c_str(), _ssrc, ConfigurationObjects::RtpProfile::modeName(_profile.mode), _profile.jitterMinMs,
                _profile.jitterMaxMs, _profile.jitterMaxFactor, _profile.jitterTrimPercentage,
                _profile.jitterMaxTrimMs);
    logDetailed("#JB# settings %s lateSeqRange=%d lateTsRangeMs=%d underrunThreshMs=%d underrunAger=%d "
                "forceTrimAtMs=%d maxExceededClipPct=%d maxExceededClipHangMs=%d inactivityMs=%d "
                "signalledInactivityMs=%d zombieLifetimeMs=%d",
                _id.c_str(), _profile.latePacketSequenceRange, _profile.latePacketTimestampRangeMs,
                _profile.jitterUnderrunReductionThresholdMs, _profile.jitterUnderrunReductionAger,
                _profile.jitterForceTrimAtMs, _profile.jitterMaxExceededClipPerc, _profile.jitterMaxExceededClipHangMs,
                _profile.inboundProcessorInactivityMs, _profile.signalledInboundProcessorInactivityMs,
                _profile.zombieLifetimeMs);
    TAVRIC_LOGD(TAG, "%s created inbound processor", _logPrefix.c_str());
}

InboundRtpProcessor::~InboundRtpProcessor()
{
    {
        // An event still open is committed, so audio recorded up to here is handed over and not
        // left pending.
        std::lock_guard<std::mutex> guard(_lock);
        resetQueueNoLock();
        commitRxEventNoLock();
    }
    if (_csv != nullptr)
        std::fclose(_csv);
    --g_countOfInboundProcessors;
    TAVRIC_LOGD(TAG, "%s deleted inbound processor", _logPrefix.c_str());
}

// The status tells how far the packet got. Talker state from the extension is updated before the
// subchannel and payload tests, so signalling takes effect even when the packet carries no audio
// or belongs to another subchannel. Changes are reported through changes, which must not be null.
InboundRtpProcessor::ProcessStatus_t InboundRtpProcessor::process(const unsigned char* bytes, size_t size,
                                                                  Changes* changes)
{
    // The decode scratch area of the engine's packets is shared by every group on this queue.
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    // Once the host has rejected this talker, later packets get the same answer without being
    // parsed.
    if (_sticky)
        return _stickyStatus;
    std::lock_guard<std::mutex> guard(_lock);
    const RtpHeader::View rtp(bytes, size);
    if (!rtp.hasFixedHeader())
        return psLoadFailed;
    if (_host->shouldIgnoreBasedOnHeaderExtension(&_talker.extension))
    {
        _sticky = true;
        return _stickyStatus = psIgnored;
    }
    uint16_t tag = 0;
    if (readExtension(bytes, size, changes, &tag) == psIgnored)
        return psIgnored;
    // Comes after readExtension, which stores the sender's own priority and would overwrite the
    // forced one. 0 means nothing is forced.
    if (_forcedPriority > 0 && _forcedPriority != _talker.extension.priority)
    {
        _talker.extension.priority = _forcedPriority;
        changes->priorityChanged = true;
    }
    applyAlias(changes);
    if (_talker.rxEnded)
        commitRxEventNoLock();
    // A packet without a valid extension leaves tag at 0, so it passes only while _rxTag is 0.
    if (tag != _rxTag)
        return psSubchannelMismatch;
    // The headers fill the whole datagram, so there is no payload to decode.
    if (rtp.declaredLength() >= size)
        return psHeaderOnly;

    const uint16_t payloadType = _host->translatedRtpPayloadTypeForInbound(rtp.payloadType());
    if ((_host->getSysFlags() & 1) != 0)
        showInfoNoLock("process -");
    // Payload types are compared after the host's translation, which is why the translated value
    // is also the one stored in the decoder. Dropping the decoder here makes the block below fetch
    // a matching one.
    if (_decoder != nullptr && _decoder->getRtpPayloadType() != payloadType)
    {
        if (_warnings.codecSwitch.admit(now()))
            TAVRIC_LOGW(TAG, "%s transmitter has switched codecs, compensating%s", _logPrefix.c_str(),
                        _warnings.codecSwitch.suffix());
        _decoder.reset();
    }
    if (_decoder == nullptr)
    {
        std::unique_ptr<IDecoder> decoder = _host->getDecoderByPayloadType(payloadType);
        if (decoder == nullptr)
            return psNoDecoder;
        if (!decoder->start())
            return psDecoderStartFailed;
        decoder->setRtpPayloadType(payloadType);
        // The decoder is kept only once it has started, so after a failure the next packet tries
        // again. A new decoder begins with an empty queue, which also clears the last received
        // position and so prevents concealment across the switch.
        _decoder = std::move(decoder);
        resetQueueNoLock();
    }

    QueuedPacket packet = _host->allocateRtpPacket();
    if (packet == nullptr)
        return psNoPacket;
    if (!packet->loadFrom(bytes, size))
        return psLoadFailed;

    const uint16_t sequence = rtp.sequence();
    const uint32_t timestamp = rtp.timestamp();
    PlcList plc;
    // Concealment runs before this packet is decoded because a decoder carries state from frame to
    // frame, and the replacement has to continue from the audio before the gap.
    if (_decodeEnabled && _plcEnabled && _decoder->supportsPlc() && _haveLastReceived)
    {
        // Measured from the newest queued packet: after a reordered arrival the last received one
        // is older, and the packets between them are queued, not missing.
        uint16_t fromSeq = _lastReceivedSeq;
        uint32_t fromTs = _lastReceivedTs;
        if (!_queue.empty())
        {
            const RtpHeader::View newest(_queue.back().packet->getBuffer(), _queue.back().packet->getSize());
            if (static_cast<int16_t>(static_cast<uint16_t>(newest.sequence() - fromSeq)) > 0)
            {
                fromSeq = newest.sequence();
                fromTs = newest.timestamp();
            }
        }
        const int gap = static_cast<int16_t>(static_cast<uint16_t>(sequence - fromSeq));
        // A gap of 2 means one missing packet and 11 means ten. Longer holes are left alone, and a
        // reordered or repeated packet gives a gap below 1.
        if (gap >= 2 && gap <= 11)
        {
            // The timestamp distance is spread evenly over the gap: from sequence 100 at 16000 to
            // 103 at 16480 the gap is 3 and the step 160, so 101 gets 16160 and 102 gets 16320.
            const uint32_t step = static_cast<uint32_t>(static_cast<int32_t>(timestamp - fromTs) / gap);
            const size_t samples = buildPlcPacketsNoLock(
                static_cast<uint16_t>(fromSeq + 1), static_cast<uint16_t>(gap - 1), fromTs, step, payloadType, &plc);
            if (!plc.empty() && _detailedLog)
                TAVRIC_LOGW(TAG, "%s #JB# plc_gap ssrc=0x%08X last_seq=%u current_seq=%u filled=%zu/%u samples=%zu",
                            _logPrefix.c_str(), _ssrc, fromSeq, sequence, plc.size(), unsigned(gap - 1), samples);
        }
    }
    if (_decodeEnabled && packet->decodeToPcm(_decoder.get()) == 0 &&
        _decoder->getDecodeStatus() != IDecoder::dsResampleFailed)
        return psNoSamples;
    if (_decodeEnabled && _extractor != nullptr)
    {
        // The result is only logged; it has no influence on what happens to the packet.
        TAVRIC_LOGD(TAG, "extracting enterprise ID from watermark");
        const Watermarking::_ExtractionResult_t found =
            _extractor->extractEnterpriseId(packet->getPcmCursor(), packet->getPcmRemaining());
        TAVRIC_LOGD(TAG, "extracted enterprise ID: %u with confidence: %.3f", found.enterpriseId, found.correlation);
    }

    // A new spurt is unrelated to what is queued, so the old audio and the concealment leading up
    // to this packet are both dropped. The reset also forgets the last extracted position, so the
    // lateness test below cannot reject the packet.
    if (startsNewTalkSpurt(rtp))
    {
        plc.clear();
        resetQueueNoLock();
    }
    const uint64_t arrival = now();
    // Has to run before the last arrival, sequence and timestamp are overwritten below, since it
    // measures against them.
    updateJitter(arrival, sequence, timestamp, rtp.marker());

    // The speaker has already taken audio newer than this, so the packet cannot be played in
    // order. It counts as an underrun because a deeper queue would have waited for it, and the
    // recomputation applies that at once. The signed difference keeps the test right across a
    // timestamp wrap.
    if (_haveLastExtracted && static_cast<int32_t>(timestamp - _lastExtractedTs) < 0)
    {
        ++_counters.under;
        ++_counters.pktsDiscarded;
        if (_warnings.latePacket.admit(arrival))
            TAVRIC_LOGW(TAG, "%s late packet (timestamp before already-extracted packet), discarding%s",
                        _logPrefix.c_str(), _warnings.latePacket.suffix());
        logDetailed("#JB# pkt ssrc=0x%08X seq=%u ts=%u order=late marker=%d siq=%zu", _ssrc, sequence, timestamp,
                    rtp.marker() ? 1 : 0, _counters.samplesInQueue);
        recomputeLimitsNoLock();
        return psLate;
    }
    // A late packet returned above and does not move these values, but a duplicate does, because
    // it is found only while queueing.
    _lastArrivalMs = arrival;
    _haveLastReceived = true;
    _lastReceivedSeq = sequence;
    _lastReceivedTs = timestamp;
    ++_counters.pktsRx;

    // Ownership moves into the queue, but the packet itself stays where it is in memory, so this
    // pointer remains good until the packet is removed. With decoding off the packet is destroyed
    // in placeInQueue and the pointer is not used.
    const RtpPacket* placed = packet.get();
    if (!placeInQueue(std::move(packet), &plc, arrival))
    {
        ++_counters.pktsDiscarded;
        return psDuplicate;
    }
    changes->queued = true;
    _lastAcceptedMs = arrival;
    // Must come before trimQueueIfNecessary, which can cut samples from this packet or remove it,
    // leaving placed dangling.
    if (_decodeEnabled)
        writeToTimeline(*placed, *changes);

    // Opens the gate as soon as enough is queued; pollSourceAudio makes the same test for a queue
    // that fills while nobody releases it.
    if (!_released && _counters.samplesInQueue >= _limits.release)
    {
        _released = true;
        logDetailed("------> release_queue");
        if ((_host->getSysFlags() & 1) != 0)
            showInfoNoLock("process - releasing queue (threshold met)");
    }
    trimQueueIfNecessary();
    return psAccepted;
}

// Compares the extension with the stored one field by field, copies what differs and marks it in
// changes. Without a valid extension it answers psAccepted and leaves the talker as it was.
InboundRtpProcessor::ProcessStatus_t InboundRtpProcessor::readExtension(const unsigned char* bytes, size_t size,
                                                                        Changes* changes, uint16_t* tag)
{
    RtpUtils::_ExtendedParsedTavricRtpHeaderExtension_t parsed;
    RtpUtils::parseTavricHeader(bytes, size, &parsed);
    if (parsed.valid != 1)
        return psAccepted;
    if (_rawNotifications)
    {
        const RtpHeader::View rtp(bytes, size);
        _host->onRtpHeaderExtensionReceived(this, rtp.extensionData(), rtp.extensionWords() * 4);
    }
    if (_host->shouldIgnoreBasedOnHeaderExtension(&parsed))
    {
        // The rejected extension is stored as well, so the talker's details show who was ignored.
        _talker.extension = parsed;
        _sticky = true;
        return _stickyStatus = psIgnored;
    }
    _talker.seenExtension = true;
    RtpUtils::_ExtendedParsedTavricRtpHeaderExtension_t& stored = _talker.extension;
    // After a restart every field reads as changed.
    bool restarted = false;
    // Acts on a change of flags, so a start or end repeated in several packets takes effect once.
    if (parsed.flags != stored.flags)
    {
        if ((parsed.flags & RtpUtils::tfStart) != 0)
        {
            TAVRIC_LOGD(TAG, "%s received notification of start of TX", _logPrefix.c_str());
            // canBeRemoved measures from this time while the talker has sent no audio.
            _startOfTxMs = now();
        }
        else if ((parsed.flags & RtpUtils::tfEnd) != 0)
        {
            TAVRIC_LOGD(TAG, "%s received notification of end of TX", _logPrefix.c_str());
            _talker.rxEnded = true;
            changes->rxEnded = true;
            // The next transmission may start from other sequence numbers and timestamps, which
            // must not be judged late against this one.
            _haveLastExtracted = false;
            _startOfTxMs = 0;
            if (_profile.mode == ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd && !_released)
            {
                TAVRIC_LOGD(TAG, "%s rtp profile caused jitter buffer to release based on end of TX",
                            _logPrefix.c_str());
                // The whole message has arrived, so playout may begin even if the queue is below
                // its release threshold.
                _released = true;
            }
        }
        else if (_talker.rxEnded)
        {
            TAVRIC_LOGD(TAG, "%s RX restarted after previous end", _logPrefix.c_str());
            _talker.rxEnded = false;
            changes->rxEnded = false;
            changes->rxRestarted = true;
            _haveLastExtracted = false;
            RtpUtils::resetParsedExtension(&stored);
            restarted = true;
        }
        stored.flags = parsed.flags;
        changes->flagsChanged = true;
    }
    if (restarted || parsed.priority != stored.priority)
    {
        stored.priority = parsed.priority;
        changes->priorityChanged = true;
    }
    // An empty alias keeps one the group gave the talker.
    const bool keepGivenAlias = aliasIsEmpty(parsed.alias) && _talker.aliasSource != asExtension;
    if (!keepGivenAlias && (restarted || !sameAlias(parsed, stored)))
    {
        stored.alias = parsed.alias;
        stored.specializerPresent = parsed.specializerPresent;
        stored.specializer = parsed.specializer;
        _talker.aliasSource = asExtension;
        changes->aliasChanged = true;
    }
    // A node id counts only when the extension says it carries one; otherwise the stored id is
    // kept.
    if ((parsed.xtnFlags & RtpUtils::xfNodeId) != 0 &&
        (restarted || std::memcmp(parsed.nodeId.bytes, stored.nodeId.bytes, sizeof(parsed.nodeId.bytes)) != 0))
    {
        stored.nodeId = parsed.nodeId;
        changes->nodeIdChanged = true;
    }
    if (restarted || parsed.transmissionId != stored.transmissionId)
    {
        stored.transmissionId = parsed.transmissionId;
        changes->txIdChanged = true;
    }
    // These are copied without a mark in changes; the tag goes back to process, which compares it
    // with _rxTag.
    stored.xtnFlags = parsed.xtnFlags;
    stored.subchannelTag = parsed.subchannelTag;
    stored.valid = 1;
    *tag = parsed.subchannelTag;
    return psAccepted;
}

// Supplies a name when the sender gives none, and reports a change of the alias once, whether it
// was made here or by setCachedAlias. A name from the extension has precedence over both policies.
void InboundRtpProcessor::applyAlias(Changes* changes)
{
    _TavricAlias_t& alias = _talker.extension.alias;
    const bool fromExtension = _talker.aliasSource == asExtension && !aliasIsEmpty(alias);
    // The source test keeps the name from being built again for each packet. SSRC 0x1A2B gives
    // SSRC000000001A2B, cut to the alias size if that is shorter.
    if (!fromExtension && _aliasGenerationPolicy == 1 && _talker.aliasSource != asGenerated)
    {
        char text[24];
        std::snprintf(text, sizeof(text), "SSRC%012X", _ssrc);
        alias = paddedAlias(text);
        _talker.aliasSource = asGenerated;
        _aliasChanged = true;
    }
    else if (!fromExtension && _aliasGenerationPolicy == 0 && !_cachedAlias.empty() && _talker.aliasSource != asCached)
    {
        alias = paddedAlias(_cachedAlias.c_str());
        _talker.aliasSource = asCached;
        _aliasChanged = true;
    }
    if (_aliasChanged)
    {
        changes->aliasChanged = true;
        _aliasChanged = false;
    }
}

// Decides whether the packet belongs to a new stretch of speech, in which case process empties the
// queue. The marker is tried first; the remaining tests compare with the last packet the speaker
// took, so they need one to have been extracted.
bool InboundRtpProcessor::startsNewTalkSpurt(const RtpHeader::View& rtp)
{
    if (rtp.marker())
    {
        ++_markerRun;
        // Only the first four marked packets in a row count. A sender that marks all its packets
        // would otherwise empty the queue each time and nothing could build up; an unmarked packet
        // starts the count over.
        if (_markerRun <= 4)
        {
            TAVRIC_LOGD(TAG, "%s new talk spurt based on marker bit", _logPrefix.c_str());
            return true;
        }
    }
    else
    {
        _markerRun = 0;
    }
    if (!_haveLastExtracted)
        return false;
    const uint16_t sequence = rtp.sequence();
    const uint32_t timestamp = rtp.timestamp();
    // Within one stream a sequence number belongs to one timestamp. A mismatch in either direction
    // means the sender has started counting anew.
    if (sequence == _lastExtractedSeq && timestamp != _lastExtractedTs)
    {
        TAVRIC_LOGD(TAG, "%s new talk spurt based on same sequence but different timestamp", _logPrefix.c_str());
        return true;
    }
    if (timestamp == _lastExtractedTs && sequence != _lastExtractedSeq)
    {
        TAVRIC_LOGD(TAG, "%s new talk spurt based on same timestamp but different sequence", _logPrefix.c_str());
        return true;
    }
    // Serial differences: a wrap of either counter stays within one talk spurt.
    const long long tsDiff = static_cast<int32_t>(_lastExtractedTs - timestamp);
    const long long seqDiff = static_cast<int16_t>(static_cast<uint16_t>(_lastExtractedSeq - sequence));
    const long long tsLimit = 64LL * _profile.latePacketTimestampRangeMs;
    const long long seqLimit = _profile.latePacketSequenceRange;
    // Both differences are positive when the packet lies behind the last one played, so a jump
    // forward does not count here. A timestamp range of 500 gives a limit of 32000 units. Smaller
    // steps back are left to the lateness test in process.
    if (tsDiff >= tsLimit || seqDiff >= seqLimit)
    {
        TAVRIC_LOGD(TAG,
                    "%s new talk spurt based on range difference in timestamp and/or sequence number, "
                    "tsDiff=%lld/ts=%lld, l=%lld, seqDiff=%lld/l=%lld",
                    _logPrefix.c_str(), tsDiff, static_cast<long long>(timestamp), tsLimit, seqDiff, seqLimit);
        return true;
    }
    return false;
}

// Updates the smoothed arrival jitter and then the limits that depend on it. Without an earlier
// packet there is nothing to compare, so jitter starts at 0.
void InboundRtpProcessor::updateJitter(uint64_t arrival, uint16_t sequence, uint32_t timestamp, bool marker)
{
    if (_haveLastReceived)
    {
        // The payload's own clock: Opus counts 48 a millisecond, most others 8.
        const double unitsPerMs = _decoder != nullptr && _decoder->getRtpTsMultiplier() != 0
                                      ? static_cast<double>(_decoder->getRtpTsMultiplier())
                                      : 8.0;
        // The signed 32-bit difference handles a timestamp wrap and a reordered packet, for which
        // the transit time is negative.
        const double transit = static_cast<double>(static_cast<int32_t>(timestamp - _lastReceivedTs)) / unitsPerMs;
        const double d = static_cast<double>(static_cast<int64_t>(arrival - _lastArrivalMs)) - transit;
        // Each packet moves the value by a sixteenth of the difference. Packets sent 20 ms apart
        // (160 units at 8) that arrive 36 ms apart give d = 16, which takes a jitter of 0 to 1.
        _counters.jitterMs += (std::fabs(d) - _counters.jitterMs) * 0.0625;
    }
    else
    {
        _counters.jitterMs = 0;
    }
    const uint64_t recomputation = ++g_limitRecomputations;
    recomputeLimitsNoLock(_detailedLog && recomputation % kPeriodicLineEvery == 0 ? "periodic" : nullptr);
    if (_csv != nullptr)
    {
        std::fprintf(_csv, "%" PRIu64 ",%" PRIu64 ",%f,%d,%u,%u\n", arrival,
                     _haveLastReceived ? arrival - _lastArrivalMs : 0, _counters.jitterMs, marker ? 1 : 0, sequence,
                     timestamp);
        // Flushed for each packet, so the file is complete up to the last line if the process
        // stops abruptly.
        std::fflush(_csv);
    }
}

// Keeps the queue in sequence order and takes ownership of the packet whatever the result. It
// returns false when the packet has no place, which process treats as a duplicate. Concealed
// packets from plc go in just before the new one.
bool InboundRtpProcessor::placeInQueue(QueuedPacket packet, PlcList* plc, uint64_t arrival)
{
    const uint16_t sequence = RtpHeader::View(packet->getBuffer(), packet->getSize()).sequence();
    auto sequenceOf = [](const Entry& entry) {
        return RtpHeader::View(entry.packet->getBuffer(), entry.packet->getSize()).sequence();
    };
    // Serial order: 65535 comes before 2 because the 16-bit difference is -3 when read as signed.
    auto before = [](uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)) < 0; };
    const char* order = nullptr;
    std::deque<Entry>::iterator at = _queue.end();
    if (_queue.empty())
        order = "first";
    else if (before(sequenceOf(_queue.back()), sequence))
        order = "in_order";
    else
    {
        for (auto it = _queue.begin(); it != _queue.end(); ++it)
        {
            const uint16_t queued = sequenceOf(*it);
            if (queued == sequence)
            {
                TAVRIC_LOGD(TAG, "%s duplicate packet %u, discarding", _logPrefix.c_str(), sequence);
                logDetailed("#JB# pkt ssrc=0x%08X seq=%u order=duplicate siq=%zu", _ssrc, sequence,
                            _counters.samplesInQueue);
                return false;
            }
            if (before(sequence, queued))
            {
                order = "out_of_order";
                at = it;
                // Nothing is concealed for a packet that fills a place inside the queue. The empty
                // list also keeps the iterator at valid, since the insertions in the loop below
                // would invalidate it.
                plc->clear();
                break;
            }
        }
        if (order == nullptr)
        {
            TAVRIC_LOGD(TAG, "%s could not find an insertion point for this packet, discarding", _logPrefix.c_str());
            logDetailed("#JB# pkt ssrc=0x%08X seq=%u order=no_insert siq=%zu", _ssrc, sequence,
                        _counters.samplesInQueue);
            return false;
        }
    }
    logDetailed("#JB# pkt ssrc=0x%08X seq=%u order=%s siq=%zu", _ssrc, sequence, order, _counters.samplesInQueue);
    // The packet is accepted for the statistics but not queued; it is freed on return.
    if (!_decodeEnabled)
        return true;
    size_t added = packet->getPcmRemaining();
    // A concealed packet counts as lost here even though it will be heard. When its gap reaches
    // the speaker the numbers are consecutive, so pollSourceAudio adds nothing.
    _counters.pktsLost += plc->size();
    for (Entry& concealed : *plc)
    {
        concealed.arrivalMs = arrival;
        added += concealed.packet->getPcmRemaining();
        _queue.insert(at, std::move(concealed));
        // Inserting into a deque invalidates its iterators, so the end is fetched again. That is
        // the right place because concealment is present only when appending.
        at = _queue.end();
    }
    _queue.insert(at, Entry{std::move(packet), arrival});
    // Counts the concealed samples as well, because pollSourceAudio and trimFromFront subtract
    // them when those packets leave.
    _counters.samplesInQueue += added;
    logDetailed("add %zu", added);
    return true;
}

// Adds the packet's audio to the event of the current reception, opening one on the first accepted
// packet. If the host gives no event, nothing is recorded and the next packet asks again.
void InboundRtpProcessor::writeToTimeline(const RtpPacket& packet, const Changes& changes)
{
    ReferencePtr<TimelineEvent> fresh;
    if (_rxEvent == nullptr)
    {
        fresh = _host->allocateInboundAudioEvent();
        if (fresh == nullptr)
            return;
        _rxEvent = fresh;
    }
    const RtpUtils::_ExtendedParsedTavricRtpHeaderExtension_t& ext = _talker.extension;
    TimelineEvent& event = *_rxEvent;
    event.rxTxFlags.set(ext.flags);
    event.rxTxPriority.set(ext.priority);
    event.txId.set(ext.transmissionId);
    event.setAlias(textOf(ext.alias));
    std::string node;
    if (Utils::stringFromNodeId(&ext.nodeId, &node))
        event.setNodeId(node);
    const bool changed = changes.flagsChanged || changes.priorityChanged || changes.aliasChanged ||
                         changes.nodeIdChanged || changes.txIdChanged;
    // Announced after the fields are set, so the host sees the current talker details. A packet
    // that brings no change only adds audio.
    if (fresh != nullptr || changed)
        _host->announceTimelineEvent(&event, fresh != nullptr);
    event.writeAudio(packet.getPcmCursor(), packet.getPcmRemaining());
}

// Appends replacements for count missing packets to out and returns their samples. The first
// failure ends the run and leaves the earlier ones in place: a later frame would have no
// continuous audio to follow. The decoder's state advances with each frame, so call it before
// decoding the packet after the gap.
size_t InboundRtpProcessor::buildPlcPacketsNoLock(uint16_t firstSeq, uint16_t count, uint32_t fromTs, uint32_t tsStep,
                                                  uint16_t payloadType, PlcList* out)
{
    size_t produced = 0;
    for (uint16_t n = 0; n < count; ++n)
    {
        const uint16_t sequence = static_cast<uint16_t>(firstSeq + n);
        QueuedPacket packet = _host->allocateRtpPacket();
        if (packet == nullptr)
        {
            if (_warnings.concealment.admit(now()))
                TAVRIC_LOGW(TAG, "%s cannot allocate RTP packet for PLC seq %u%s", _logPrefix.c_str(), sequence,
                            _warnings.concealment.suffix());
            break;
        }
        const uint32_t timestamp = fromTs + tsStep * (n + 1u);
        // The header is built although no payload exists, because the queue reads sequence and
        // timestamp from the packet's buffer.
        if (!packet->buildSkeleton(0, nullptr, 0) ||
            !packet->buildHeader(payloadType, false, _ssrc, sequence, timestamp, nullptr, 0, 0))
        {
            if (_warnings.concealment.admit(now()))
                TAVRIC_LOGW(TAG, "%s cannot build PLC RTP header for seq %u%s", _logPrefix.c_str(), sequence,
                            _warnings.concealment.suffix());
            break;
        }
        const int samples = packet->concealToPcm(_decoder.get());
        if (samples < 1)
        {
            if (_warnings.concealment.admit(now()))
                TAVRIC_LOGW(TAG, "%s PLC failed for missing seq %u (produced %d samples)%s", _logPrefix.c_str(),
                            sequence, samples, _warnings.concealment.suffix());
            break;
        }
        if (_detailedLog)
            TAVRIC_LOGW(TAG, "%s #JB# plc_fill ssrc=0x%08X seq=%u ts=%u samples=%d", _logPrefix.c_str(), _ssrc,
                        sequence, timestamp, samples);
        produced += static_cast<size_t>(samples);
        // The arrival time is not known here; placeInQueue puts in that of the packet that
        // revealed the gap.
        out->push_back(Entry{std::move(packet), 0});
    }
    return produced;
}

// Empties the queue, including the packet being played, and forgets the stream's position so that
// the next packet is treated as a first one. Underruns and the loss totals survive, as they
// describe the connection and keep shaping the limits.
void InboundRtpProcessor::resetQueueNoLock()
{
    _current.reset();
    _queue.clear();
    _released = false;
    _counters.samplesInQueue = 0;
    _counters.over = 0;
    _counters.jitterMs = 0;
    _haveLastReceived = false;
    _lastReceivedSeq = 0;
    _lastReceivedTs = 0;
    _haveLastExtracted = false;
    _lastExtractedSeq = 0;
    _lastExtractedTs = 0;
    _lastArrivalMs = 0;
    _clipStartedMs = 0;
    // Last, because the jitter cleared above enters into the result.
    recomputeLimitsNoLock();
}

// Derives the thresholds from the profile and what has been measured. As an example, take polls of
// 160 samples, no underruns, 4 ms of jitter, 3 lost packets, jitterMinMs 40 and jitterMaxMs 1000;
// the steps below continue it.
void InboundRtpProcessor::recomputeLimitsNoLock(const char* label)
{
    const ConfigurationObjects::RtpProfile& p = _profile;
    const size_t under = _counters.under;
    size_t optimal = 0;
    if (_pollCount > 0)
        optimal = static_cast<size_t>(_polledSamples / _pollCount) * (under + 1) * 2;
    else if (p.jitterForceTrimAtMs * 8 >= 1)
        optimal = static_cast<size_t>(p.jitterForceTrimAtMs) * 8;
    if (optimal == 0)
        optimal = kDefaultOptimalSamples;

    const size_t maxMs = static_cast<size_t>(std::max(p.jitterMaxMs, 0));
    const size_t minMs = static_cast<size_t>(std::max(p.jitterMinMs, 0));
    const size_t twoThirdsOfMax = maxMs * 8 * 2 / 3;
    const double jitterAllowanceMs = std::min(static_cast<double>(maxMs), 5.0 * _counters.jitterMs);
    // Two milliseconds for each lost packet, up to 40: 3 losses give 6 ms or 48 samples, and from
    // 20 losses on it stays at 320.
    const size_t lossAllowance = static_cast<size_t>(std::min<uint64_t>(2 * _counters.pktsLost, 40)) * 8;
    const size_t wanted = optimal + static_cast<size_t>(jitterAllowanceMs * 8) + lossAllowance;
    // 320 + 4 * 5 * 8 + 48 = 528 lies between the floor of 320 and two thirds of the maximum,
    // 5333, so min is 528. The configured minimum wins if it is above the two thirds.
    size_t min = std::max(minMs * 8, std::min(wanted, twoThirdsOfMax));
    // From the second underrun on, min is multiplied by the count, with two thirds of the maximum
    // as the ceiling.
    if (under > 1)
        min = std::min(min * under, twoThirdsOfMax);
    // Playout should not start with less than one poll interval in hand. The interval counts as at
    // least 60 ms, so polls 20 ms apart with 4 ms of jitter give 64 ms.
    const double interval = std::max(_pollIntervalMs, 60.0) + _counters.jitterMs;
    const double releaseMs =
        std::max(static_cast<double>(minMs), std::min(static_cast<double>(maxMs * 2 / 3), interval));

    _limits.optimal = optimal;
    _limits.min = min;
    _limits.max = min * static_cast<size_t>(std::max(p.jitterMaxFactor, 0));
    // 64 ms are 512 samples, below min at 528, so playout starts at 512. Taking the smaller value
    // means a queue filled to min can always be released.
    _limits.release = std::min(min, static_cast<size_t>(8 * releaseMs));
    // The configured maximum without any adaptation, 8000 in the example; trimQueueIfNecessary
    // treats it as overflow.
    _limits.hardMax = maxMs * 8;
    if (label != nullptr)
    {
        const Counters& c = _counters;
        const double lossPct = c.pktsRx != 0 ? 100.0 * static_cast<double>(c.pktsLost) / c.pktsRx : 0.0;
        TAVRIC_LOGI(TAG,
                    "%s #JB# %s jit=%.3f ms siq=%zu bufMs=%.1f min=%zu max=%zu rel=%zu opt=%zu under=%zu over=%zu "
                    "pktsRx=%llu pktsLost=%llu (%.2f%%) discarded=%llu trimmed=%zu released=%d",
                    _logPrefix.c_str(), label, c.jitterMs, c.samplesInQueue, c.samplesInQueue / 8.0, _limits.min,
                    _limits.max, _limits.release, _limits.optimal, c.under, c.over,
                    static_cast<unsigned long long>(c.pktsRx), static_cast<unsigned long long>(c.pktsLost), lossPct,
                    static_cast<unsigned long long>(c.pktsDiscarded), c.trimmed, _released ? 1 : 0);
    }
}

// Closes the recording of the current reception and does nothing if none is open, so callers need
// no test. The reference is taken out of the member before the commit.
void InboundRtpProcessor::commitRxEventNoLock()
{
    if (_rxEvent == nullptr)
        return;
    ReferencePtr<TimelineEvent> event = std::move(_rxEvent);
    event->commit();
}

// Tests the switch itself, so callers need not, though their arguments are evaluated even when it
// is off. Text beyond 511 characters is cut.
void InboundRtpProcessor::logDetailed(const char* format, ...)
{
    if (!_detailedLog)
        return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    TAVRIC_LOGI(TAG, "%s %s", _logPrefix.c_str(), line);
}
