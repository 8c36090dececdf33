// The speaker's side of an inbound processor: polling, trimming, removal and statistics.

#include <algorithm>
#include <cstring>

#include "shared/base/Logger.h"
#include "tavric/audio/dsp/AudioUtils.h"
#include "tavric/group/InboundRtpProcessor.h"

namespace
{
    const char* const TAG = "IRP";
    // Longer pauses between polls stay out of the interval average, so a stream that sat unpolled
    // does not inflate the release threshold.
    constexpr uint64_t kMaxPollGapMs = 9999;
    constexpr uint64_t kPollStatisticsSpan = 999;
    // Multiple of the inactivity limit that a released queue may sit with samples in it before its
    // removal is allowed.
    constexpr uint64_t kAgedAwayFactor = 5;
}

void InboundRtpProcessor::getSourceAudioTraits(bool* muted, int* left, int* right, int* gain)
{
    _host->getSourceAudioTraits(this, muted, left, right, gain);
}

// Fills out in packet-sized pieces and returns the samples delivered, which may be fewer than
// asked. _released is the gate: while it is false nothing is taken until the queue reaches
// _limits.release, and running dry closes it again. The host is called with the lock held, except
// for the drained notice at the end.
size_t InboundRtpProcessor::pollSourceAudio(int16_t* out, size_t maxSamples, bool mix)
{
    std::unique_lock<std::mutex> guard(_lock);
    const uint64_t at = now();
    if (_lastPollMs != 0)
    {
        const uint64_t since = at - _lastPollMs;
        if (since >= 1 && since <= kMaxPollGapMs)
        {
            const double gap = static_cast<double>(since);
            // The first gap is taken as it is; later ones move the average by an eighth of the
            // difference, so 20 ms followed by a gap of 28 gives 21.
            _pollIntervalMs = _pollIntervalMs == 0 ? gap : _pollIntervalMs + (gap - _pollIntervalMs) / 8.0;
        }
    }
    _lastPollMs = at;
    // recomputeLimitsNoLock divides _polledSamples by _pollCount, so both restart together on the
    // thousandth poll and the average can follow a speaker that changes its request size.
    if (++_pollCount > kPollStatisticsSpan)
    {
        _pollCount = 1;
        _polledSamples = 0;
    }
    _polledSamples += maxSamples;
    if (maxSamples == 0)
    {
        TAVRIC_LOGF(TAG, "%s maxSamples == 0", _logPrefix.c_str());
        return 0;
    }

    const bool showing = (_host->getSysFlags() & 1) != 0;
    size_t delivered = 0;
    bool tookFromQueue = false;
    while (delivered < maxSamples)
    {
        // A packet larger than the request stays in _current, and the next poll goes on from where
        // this one stopped.
        if (_current != nullptr && _current->getPcmRemaining() > 0)
        {
            const size_t n = std::min(maxSamples - delivered, _current->getPcmRemaining());
            servePacket(out + delivered, n, mix);
            delivered += n;
            continue;
        }
        _current.reset();
        if (_released && _queue.empty())
        {
            // The count goes up before the recomputation, which scales the optimal depth by under
            // plus one. From here the queue has to fill to _limits.release again.
            ++_counters.under;
            _underrunAger = _profile.jitterUnderrunReductionAger;
            if (_detailedLog)
                TAVRIC_LOGE(TAG, "%s ------> underrun_queue_dry", _logPrefix.c_str());
            _released = false;
            recomputeLimitsNoLock();
            if (showing)
                showInfoNoLock("pollSourceAudio - queue has run dry, return to buffering");
            _deliveredMs = 0;
            break;
        }
        if (!_released)
        {
            if (_counters.samplesInQueue < _limits.release)
            {
                logDetailed("buffering");
                if (showing)
                    showInfoNoLock("pollSourceAudio - queue is buffering");
                // Recovery from underruns is earned by delivery without a break, so a poll that
                // meets a filling queue starts the measurement over.
                _deliveredMs = 0;
                break;
            }
            _released = true;
            logDetailed("------> release_queue");
            if (showing)
                showInfoNoLock("pollSourceAudio - releasing queue");
            // A release threshold of 0 lets an empty queue past the test above; without this check
            // front() would be called on an empty deque.
            if (_queue.empty())
            {
                if (showing)
                    showInfoNoLock("pollSourceAudio - queue is but released, return to buffering");
                _released = false;
                break;
            }
        }
        Entry front = std::move(_queue.front());
        _queue.pop_front();
        const size_t samples = front.packet->getPcmRemaining();
        // Samples leave the count as soon as their packet becomes _current, so samplesInQueue
        // covers the waiting packets alone. The clamp keeps the unsigned count from wrapping.
        _counters.samplesInQueue -= std::min(samples, _counters.samplesInQueue);
        logDetailed("consumed %zu", samples);
        const RtpHeader::View rtp(front.packet->getBuffer(), front.packet->getSize());
        const uint16_t sequence = rtp.sequence();
        if (_haveLastExtracted)
        {
            // The signed 16-bit difference survives a wrap: from 65535 to 1 it is 2, so one packet
            // is counted as lost. Concealed packets carry the missing numbers and were counted by
            // placeInQueue, so they are not counted twice.
            const int16_t ahead = static_cast<int16_t>(static_cast<uint16_t>(sequence - _lastExtractedSeq));
            if (ahead > 1)
            {
                _counters.pktsLost += static_cast<uint64_t>(ahead - 1);
                if (_detailedLog)
                    TAVRIC_LOGW(TAG, "%s #JB# missing_packets ssrc=0x%08X last_seq=%u current_seq=%u missing=%u",
                                _logPrefix.c_str(), _ssrc, _lastExtractedSeq, sequence, unsigned(ahead - 1));
            }
        }
        _haveLastExtracted = true;
        _lastExtractedSeq = sequence;
        _lastExtractedTs = rtp.timestamp();
        _current = std::move(front.packet);
        tookFromQueue = true;
    }
    // Done before the drained test, so that the poll that plays the last sample is also the one
    // that reports the end.
    if (_current != nullptr && _current->getPcmRemaining() == 0)
        _current.reset();
    if (delivered == maxSamples && tookFromQueue)
        countUnderrunRecovery(delivered);

    // Clearing rxEnded makes the notice go out once for an ended transmission and not on each
    // later poll of the empty queue.
    const bool drained = _talker.rxEnded && _queue.empty() && _current == nullptr;
    if (drained)
        _talker.rxEnded = false;
    const bool muted = _rxMuted;
    // The host may call back into this processor from the notice, and one thread cannot lock a
    // std::mutex twice.
    guard.unlock();
    if (drained)
        _host->onInboundRtpProcessorDrained(_ssrc);
    // A muted talker's packets were consumed all the same, so the queue does not pile up and
    // unmuting resumes with current audio.
    return muted ? 0 : delivered;
}

// Needs _lock held and n no larger than what _current has left. The host gets the samples before
// the mute and silence tests, so it also sees audio the speaker does not play. The trim comes last
// because samples points into the packet.
void InboundRtpProcessor::servePacket(int16_t* out, size_t n, bool mix)
{
    const int16_t* samples = _current->getPcmCursor();
    _host->onAudioServed(samples, n);
    if (_rawNotifications)
        _host->onAudioPolled(this, samples, n);
    if (!_rxMuted)
    {
        if (mix)
        {
            // Silence adds nothing to a mix, so out stays as it is. Without mixing the buffer has
            // to be zeroed, because the caller is still told that n samples were delivered.
            if (!_silenced)
                AudioUtils::mixAudio(samples, out, n);
        }
        else if (_silenced)
        {
            std::memset(out, 0, n * sizeof(int16_t));
        }
        else
        {
            std::memcpy(out, samples, n * sizeof(int16_t));
        }
    }
    _current->trimPcmBuffer(n);
}

// Forgives one underrun after a stretch of steady playout, which lets the limits shrink again.
// With a threshold of 1500 ms, an ager of 100 and polls of 160 samples (20 ms), the 75th full poll
// is the first to lower the ager and the 174th removes an underrun. Later ones need only the ager
// to run out, as _deliveredMs is kept.
void InboundRtpProcessor::countUnderrunRecovery(size_t delivered)
{
    _deliveredMs += delivered / 8;
    if (_deliveredMs < static_cast<uint64_t>(std::max(_profile.jitterUnderrunReductionThresholdMs, 0)) ||
        _counters.under == 0)
        return;
    if (--_underrunAger <= 0)
    {
        --_counters.under;
        _underrunAger = _profile.jitterUnderrunReductionAger;
        recomputeLimitsNoLock();
    }
}

// Sheds queued audio to bring the delay down; process calls it with the lock held after queueing a
// packet. At hardMax the queue is released and may be cut back. Below it, an excess that lasts is
// cut to the middle of the range, and otherwise a percentage is shaved off.
void InboundRtpProcessor::trimQueueIfNecessary()
{
    const Counters& c = _counters;
    // Whole percent, rounded down: 19 lost for 200 received gives 9 and still permits a trim, 20
    // gives 10 and does not. A lossy or underrunning stream needs the depth it has.
    const uint64_t lossPct = c.pktsRx != 0 ? c.pktsLost * 100 / c.pktsRx : 0;
    const bool noTrim = lossPct >= 10 || c.under != 0;
    size_t amount = 0;
    if (c.samplesInQueue >= _limits.hardMax)
    {
        _released = true;
        logDetailed("overflow_force_trim");
        const bool warn = _warnings.overflow.admit(now());
        if (warn && noTrim)
            TAVRIC_LOGW(TAG,
                        "%s jitter buffer overflow detected - releasing queue only (no trim, underruns=%zu "
                        "loss=%.1f%%)%s",
                        _logPrefix.c_str(), c.under, static_cast<double>(lossPct), _warnings.overflow.suffix());
        else if (warn)
            TAVRIC_LOGW(TAG, "%s jitter buffer overflow detected - forcing trim & release%s", _logPrefix.c_str(),
                        _warnings.overflow.suffix());
        amount = noTrim ? 0 : c.samplesInQueue - _limits.hardMax;
    }
    else
    {
        // Past underruns forbid trimming until countUnderrunRecovery has worked them off. A
        // profile that releases at the end of transmission holds audio on purpose, so a deep queue
        // is expected there.
        if (c.under > 0 || _profile.jitterMaxTrimMs < 1 ||
            _profile.mode == ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd)
            return;
        const size_t clipPercent = static_cast<size_t>(std::max(_profile.jitterMaxExceededClipPerc, 0));
        // The excess has to last: with 50 percent and a max of 4800 the clock starts at 7200
        // samples, and falling below that restarts it.
        if (clipPercent > 0 && c.samplesInQueue >= (clipPercent + 100) * _limits.max / 100)
        {
            const uint64_t at = now();
            if (_clipStartedMs == 0)
                _clipStartedMs = at;
            if (at - _clipStartedMs >= static_cast<uint64_t>(std::max(_profile.jitterMaxExceededClipHangMs, 0)))
            {
                // Leaves the midpoint of the range. With 9000 queued, min 1600 and max 4800 the
                // amount is 9000 + 1600 - 4800 = 5800, which leaves 3200, before the cap below.
                amount = c.samplesInQueue + (_limits.max - _limits.min) / 2 - _limits.max;
                if (_warnings.clip.admit(at))
                    TAVRIC_LOGW(
                        TAG, "%s samples in queue of %zu significantly exceeds max of %zu, should clip %zu samples%s",
                        _logPrefix.c_str(), c.samplesInQueue, _limits.max, amount, _warnings.clip.suffix());
            }
        }
        else
        {
            _clipStartedMs = 0;
        }
        if (amount == 0)
        {
            const double share = _profile.jitterTrimPercentage / 100.0;
            if (share <= 0)
                return;
            const size_t siq = c.samplesInQueue;
            if (_profile.mode == ConfigurationObjects::RtpProfile::jmLowLatency)
            {
                // The share is taken of the excess over optimal: 10 percent with 2000 queued and
                // an optimal of 800 is 120 samples.
                if (siq > _limits.min && siq > _limits.optimal)
                    amount = static_cast<size_t>(share * static_cast<double>(siq - _limits.optimal));
            }
            else
            {
                const size_t mid = _limits.min + (_limits.max - _limits.min) / 2;
                // Here the share is taken of the midpoint, however deep the queue is: 10 percent
                // of 3200 is 320 samples.
                if (siq > mid && siq > _limits.optimal)
                    amount = static_cast<size_t>(share * static_cast<double>(mid));
            }
        }
    }
    // Caps a single pass whichever branch chose the amount: 50 ms is 400 samples, and later
    // packets can continue the work. A setting below 1 reaches this point only after an overflow
    // and means no cap.
    if (_profile.jitterMaxTrimMs > 0)
        amount = std::min(amount, static_cast<size_t>(_profile.jitterMaxTrimMs) * 8);
    if (amount == 0)
        return;
    // trimFromFront also answers 0 after resetting the queue, and a reset queue has to buffer
    // again, so it must not be released below.
    if (trimFromFront(amount) == 0)
        return;
    if (!_released)
    {
        if ((_host->getSysFlags() & 1) != 0)
            showInfoNoLock("trimQueueIfNecessary - releasing queue after trimming samples");
        _released = true;
    }
}

// Drops the oldest samples, across packets if needed: 200 samples from packets of 160 remove the
// first and cut 40 from the second, which stays queued. The return value is the number dropped, or
// 0 if the count and the queue disagreed and both were reset.
size_t InboundRtpProcessor::trimFromFront(size_t amount)
{
    size_t trimmed = 0;
    while (trimmed < amount)
    {
        if (_queue.empty())
        {
            if (_counters.samplesInQueue > 0)
            {
                TAVRIC_LOGE(TAG, "%s out-of-sync [1] detected in jitter buffer - resetting", _logPrefix.c_str());
                resetQueueNoLock();
                return 0;
            }
            break;
        }
        RtpPacket& front = *_queue.front().packet;
        const size_t taken = front.trimPcmBuffer(amount - trimmed);
        if (front.getPcmRemaining() == 0)
            _queue.pop_front();
        if (_counters.samplesInQueue < taken)
        {
            TAVRIC_LOGE(TAG, "%s out-of-sync [2] detected in jitter buffer - resetting", _logPrefix.c_str());
            resetQueueNoLock();
            return 0;
        }
        _counters.samplesInQueue -= taken;
        _counters.trimmed += taken;
        trimmed += taken;
    }
    logDetailed("trimmed %zu samples", trimmed);
    return trimmed;
}

// Tells the owner whether the talker has been idle long enough to go. It can also change state: an
// unreleased queue of a release-on-end profile is released on the first idle check, so the speaker
// gets a chance to play it before a later call agrees to removal.
bool InboundRtpProcessor::canBeRemoved(uint64_t nowMs)
{
    std::lock_guard<std::mutex> guard(_lock);
    const bool signalled = _talker.seenExtension;
    const uint64_t limit = static_cast<uint64_t>(std::max(
        signalled ? _profile.signalledInboundProcessorInactivityMs : _profile.inboundProcessorInactivityMs, 0));
    // A talker that signalled a start but has sent no audio yet is measured from that start. With
    // neither time set, idle equals nowMs.
    const uint64_t reference = signalled && _lastAcceptedMs == 0 ? _startOfTxMs : _lastAcceptedMs;
    const uint64_t idle = nowMs > reference ? nowMs - reference : 0;
    if (idle <= limit)
        return false;
    // Queued samples hold removal back only while the processor is attached.
    if (_counters.samplesInQueue == 0 || !_attached)
        return true;
    // With a limit of 1000 ms, a released queue that still holds samples is kept up to 5000 ms of
    // idleness.
    if (_released)
    {
        if (idle <= kAgedAwayFactor * limit)
            return false;
        TAVRIC_LOGD(TAG,
                    "%s queue has aged away, samples are still in queue, but the queue is too old - allowing removal",
                    _logPrefix.c_str());
        return true;
    }
    if (_profile.mode != ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd)
        return true;
    TAVRIC_LOGD(TAG, "%s queue not released but no recent activity - forcing queue release", _logPrefix.c_str());
    _released = true;
    return false;
}

// Like the idle test in canBeRemoved but scaled by factor and blind to the queue: a limit of 1000
// and a factor of 3 give true from 3001 ms. The signed difference makes a reference later than
// nowMs count as not aged.
bool InboundRtpProcessor::isLastTsAgedAway(uint64_t nowMs, int factor)
{
    std::lock_guard<std::mutex> guard(_lock);
    const bool signalled = _talker.seenExtension;
    const int64_t limit =
        signalled ? _profile.signalledInboundProcessorInactivityMs : _profile.inboundProcessorInactivityMs;
    const uint64_t reference = signalled && _lastAcceptedMs == 0 ? _startOfTxMs : _lastAcceptedMs;
    return limit * factor < static_cast<int64_t>(nowMs - reference);
}

// Cuts the name to the alias size and pads it with spaces, as the extension carries it. The next
// process call reports the change through applyAlias. A null alias empties the cache and blanks
// the field.
void InboundRtpProcessor::setCachedAlias(const char* alias)
{
    std::lock_guard<std::mutex> guard(_lock);
    _cachedAlias = alias != nullptr ? std::string(alias, strnlen(alias, sizeof(_TavricAlias_t))) : std::string();
    std::memset(_talker.extension.alias.bytes, ' ', sizeof(_talker.extension.alias.bytes));
    std::memcpy(_talker.extension.alias.bytes, _cachedAlias.data(), _cachedAlias.size());
    _talker.aliasSource = asCached;
    _aliasChanged = true;
}

void InboundRtpProcessor::onTransitionedToZombieState()
{
    std::lock_guard<std::mutex> guard(_lock);
    if ((_host->getSysFlags() & 1) != 0)
        showInfoNoLock("onTransitionedToZombieState");
    commitRxEventNoLock();
}

// Prepares a parked processor for a new transmission. Poll averages and underruns are cleared
// before the limits are recomputed from them, and the last extracted position is forgotten so that
// new packets are not judged late against the old stream.
void InboundRtpProcessor::onTransitionedFromZombieState()
{
    std::lock_guard<std::mutex> guard(_lock);
    RtpUtils::resetParsedExtension(&_talker.extension);
    _talker.aliasSource = asExtension;
    _talker.rxEnded = false;
    _rxMuted = false;
    _released = false;
    _haveLastExtracted = false;
    _lastExtractedSeq = 0;
    _lastExtractedTs = 0;
    _pollCount = 0;
    _polledSamples = 0;
    _pollIntervalMs = 0;
    _lastPollMs = 0;
    _counters.under = 0;
    _counters.over = 0;
    recomputeLimitsNoLock();
    commitRxEventNoLock();
}

void InboundRtpProcessor::setForcedPriority(uint8_t priority)
{
    std::lock_guard<std::mutex> guard(_lock);
    _forcedPriority = priority;
}

void InboundRtpProcessor::setRxTag(uint16_t tag)
{
    std::lock_guard<std::mutex> guard(_lock);
    _rxTag = tag;
}

void InboundRtpProcessor::setAttached(bool attached)
{
    std::lock_guard<std::mutex> guard(_lock);
    _attached = attached;
}

// With decoding off, process still tracks the talker and its sequence numbers but adds no packet
// to the queue.
void InboundRtpProcessor::setDecodeEnabled(bool enabled)
{
    std::lock_guard<std::mutex> guard(_lock);
    _decodeEnabled = enabled;
}

// Muting makes a poll return 0 and leaves the caller's buffer alone, unlike setSilenced, where the
// poll still reports samples.
void InboundRtpProcessor::setRxMuted(bool muted)
{
    std::lock_guard<std::mutex> guard(_lock);
    _rxMuted = muted;
}

void InboundRtpProcessor::setSilenced(bool silenced)
{
    std::lock_guard<std::mutex> guard(_lock);
    _silenced = silenced;
}

void InboundRtpProcessor::setRawNotifications(bool enabled)
{
    std::lock_guard<std::mutex> guard(_lock);
    _rawNotifications = enabled;
}

// applyAlias acts on two values: 1 builds a name from the SSRC and 0 uses the cached alias. With
// other values it supplies no name.
void InboundRtpProcessor::setAliasGenerationPolicy(int policy)
{
    std::lock_guard<std::mutex> guard(_lock);
    _aliasGenerationPolicy = policy;
}

// The mute state is kept outside _talker, so it is filled into the copy; getCounters does the same
// with _released.
InboundRtpProcessor::Talker InboundRtpProcessor::getTalker()
{
    std::lock_guard<std::mutex> guard(_lock);
    Talker talker = _talker;
    talker.rxMuted = _rxMuted;
    return talker;
}

InboundRtpProcessor::Counters InboundRtpProcessor::getCounters()
{
    std::lock_guard<std::mutex> guard(_lock);
    Counters counters = _counters;
    counters.released = _released;
    return counters;
}

InboundRtpProcessor::Limits InboundRtpProcessor::getLimits()
{
    std::lock_guard<std::mutex> guard(_lock);
    return _limits;
}

// Freezes limits and counters under one lock, so that getReportedStatistics returns figures from
// the same moment while the live ones move on.
void InboundRtpProcessor::snapshotReportedStatistics()
{
    std::lock_guard<std::mutex> guard(_lock);
    _reported = {_limits.min, _limits.max, _counters};
}

InboundRtpProcessor::ReportedStatistics InboundRtpProcessor::getReportedStatistics()
{
    std::lock_guard<std::mutex> guard(_lock);
    return _reported;
}

void InboundRtpProcessor::logStats()
{
    if (!_detailedLog)
        return;
    std::lock_guard<std::mutex> guard(_lock);
    const Counters& c = _counters;
    const double lossPct = c.pktsRx != 0 ? 100.0 * static_cast<double>(c.pktsLost) / c.pktsRx : 0.0;
    TAVRIC_LOGI(TAG,
                "%s logStats: pktsRx=%llu, pktsLost=%llu (%.4f%%), pktsDiscarded=%llu, jit=%.4f, siq=%zu, min=%zu, "
                "max=%zu, trim=%zu, over=%zu, under=%zu, opt=%zu",
                _logPrefix.c_str(), static_cast<unsigned long long>(c.pktsRx),
                static_cast<unsigned long long>(c.pktsLost), lossPct, static_cast<unsigned long long>(c.pktsDiscarded),
                c.jitterMs, c.samplesInQueue, _limits.min, _limits.max, c.trimmed, c.over, c.under, _limits.optimal);
}

// Needs _lock held, as the figures must belong together. Callers test the host's lowest system
// flag first to keep these lines out of normal logs.
void InboundRtpProcessor::showInfoNoLock(const char* label)
{
    const Counters& c = _counters;
    TAVRIC_LOGD(
        TAG,
        "%s #JBSI#: %-42s rlsd=%d, jit=%5.3f, siq=%zu, min=%zu, max=%zu, trimmed=%zu, over=%zu, under=%zu, opt=%zu",
        _logPrefix.c_str(), label, _released ? 1 : 0, c.jitterMs, c.samplesInQueue, _limits.min, _limits.max, c.trimmed,
        c.over, c.under, _limits.optimal);
}
