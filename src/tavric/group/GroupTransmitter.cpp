/*
 * Runs one outgoing voice transmission of a group at a time, from the request to the trailer.
 * beginTxAdvanced validates the request, settles it against remote talkers, picks an audio source
 * and subscribes to it. The capture callbacks then filter each block and wrap the encoded frames
 * in encrypted RTP packets, sent at once or through the smoothing queue that the transmit timer
 * drains. endTx takes the steps back in reverse and notes the time, from which the next begin
 * works out how to continue the stream. Begin, capture and end share _params, _rtp and the
 * prebuilt extensions without a lock, relying on one queue.
 */
#include "tavric/group/GroupTransmitter.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "shared/base/Logger.h"
#include "shared/crypto/Crypto.h"
#include "shared/timeline/TimelineEvent.h"
#include "shared/util/Utils.h"
#include "tavric/audio/AudioInput.h"
#include "tavric/events/EngineNotifications.h"
#include "tavric/group/GroupClock.h"
#include "tavric/group/GroupTransmitLimits.h"

namespace
{
    const char* const TAG = "Group";
    // Remote audio this recent holds off a local talker of equal priority without full duplex.
    constexpr uint64_t kNonFdxHangMs = 750;
    // A transmission this long after the previous one starts a new RTP stream.
    constexpr uint64_t kTxIdleResetMs = 29999;
    // The first field of the notice that sendTxBeginNotices lays out.
    constexpr uint16_t kTxBeginNoticeVersion = 1;

    // Writes the high byte first whatever the host's byte order, and needs no alignment: 0x1234
    // becomes 0x12, 0x34. The caller guarantees two writable bytes.
    void putBigEndian16(uint8_t* at, uint16_t value)
    {
        at[0] = static_cast<uint8_t>(value >> 8);
        at[1] = static_cast<uint8_t>(value);
    }

    // Sends the upper half first: 0x01020304 goes out as 01 02 03 04. Needs four writable bytes.
    void putBigEndian32(uint8_t* at, uint32_t value)
    {
        putBigEndian16(at, static_cast<uint16_t>(value >> 16));
        putBigEndian16(at + 2, static_cast<uint16_t>(value));
    }
}

// Host, talkers and events are kept as plain pointers and used without null checks, so they must
// be valid and outlive this object. The destructor still calls into the timeline event, too.
GroupTransmitter::GroupTransmitter(Settings settings, IGroupTransmitterHost* host, IRemoteTalkers* talkers,
                                   IGroupNotifications* events, MsClock clock)
    : _settings(std::move(settings)), _host(host), _talkers(talkers), _events(events), _clock(std::move(clock))
{
    std::memset(_alias.bytes, ' ', sizeof(_alias.bytes));
    // Gives rtp() a random stream to report even before the first begin, and reads _settings,
    // which the initializer list has filled by now.
    rtpReset();
}

GroupTransmitter::~GroupTransmitter()
{
    // The input is reference counted and may outlive this object, so it must lose its pointer to
    // the subscriber first.
    if (_uriInput != nullptr)
        _uriInput->setNotificationSubscriber(nullptr);
    // A group going away mid-transmission keeps what was recorded so far.
    commitTxEvent();
}

// The one time source here. Its values are subtracted from the talkers' remoteActivityMs, so an
// injected clock must share their time base.
uint64_t GroupTransmitter::now() const { return _clock ? _clock() : GroupClock::nowMs(); }

// Logs, fills in the status and tells the application, then returns false so that a caller can
// refuse in one return statement. It touches no transmission state: whatever the caller has
// acquired, it must release before the call. The error flag picks only the log level.
bool GroupTransmitter::refuse(ConfigurationObjects::GroupTxDetail& detail, Status status, bool error,
                              const char* message)
{
    TAVRIC_LOG_AT(error ? ILogger::error : ILogger::warning, TAG, "%s", message);
    detail.status = status;
    _events->onGroupTxFailed(_settings.groupId.c_str(), detail.serializeWrapped().c_str());
    return false;
}

// Starts a transmission, or with reBegin swaps the parameters of the running one. The checks are
// ordered by what they would have to undo: those that need nothing come first, then the source is
// made, and the timeline event is opened only once arbitration has passed. Returns true when a
// transmission is running under the accepted parameters, or when one was already running.
bool GroupTransmitter::beginTxAdvanced(const char* json, bool reBegin)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    // One reading serves the whole begin, so hang time, RTP gap and start time agree with each
    // other.
    const uint64_t started = now();
    const ConfigurationObjects::TxAudio& txAudio = _settings.txAudio;
    ConfigurationObjects::GroupTxDetail detail;
    detail.id = _settings.groupId;

    if (reBegin && !_transmitting)
        return refuse(detail, Status::tsNotTransmitting, false, "failed to rebegin tx - not already transmitting");
    // A second begin is answered as a success, with the priority and id of the running
    // transmission. Its JSON is not read, so new parameters take effect only through a re-begin.
    if (!reBegin && _transmitting)
    {
        TAVRIC_LOGW(TAG, "already transmitting");
        detail.status = Status::tsAlreadyTransmitting;
        detail.localPriority = _params.priority;
        detail.txId = _params.txId;
        _events->onGroupTxStarted(_settings.groupId.c_str(), detail.serializeWrapped().c_str());
        return true;
    }
    if (!reBegin && _host->hasBridgingTargets())
        return refuse(detail, Status::tsNotMultistreamBridge, false,
                      "cannot transmit on a bridged group that is not in multistream mode");

    // Read into a copy: a refused re-begin leaves the running transmission as it was.
    ConfigurationObjects::AdvancedTxParams params;
    if (!params.deserialize(json))
        return refuse(detail, Status::tsInvalidParameters, false, "failed to begin tx - invalid json data");
    // Zero stands for "not given" and takes the group's default, before arbitration compares
    // priorities.
    if (params.priority == 0)
        params.priority = _settings.defaultTxPriority;
    // Drops the bits an application may not set. This has to come before tfRxMuteSpc is added
    // further down.
    params.flags &= RtpUtils::kApplicationFlagsMask;
    if (params.receiverRxMuteForAliasSpecializer && params.aliasSpecializer == 0)
        return refuse(detail, Status::tsInvalidParameters, false,
                      "failed to begin tx - parameters require rx mute alias specializer but no specializer is "
                      "present");
    // The mute flag is set only inside the alias branch below, so without an alias the request
    // would be lost without a word.
    if (params.receiverRxMuteForAliasSpecializer && params.alias.empty())
        return refuse(detail, Status::tsInvalidParameters, false,
                      "failed to begin tx - parameters require rx mute alias specializer but no alias is present");
    // The point of no return for a re-begin: nothing after this refuses one. The extension state
    // is cleared with it, and a countdown of 0 makes the next audio packet carry the new extension
    // without waiting out the old interval.
    _params = params;
    _extensionCountdown = 0;
    _xtnFlags = 0;
    _extensionLength = 0;
    _startExtensionLength = 0;
    if (!_params.alias.empty())
    {
        _xtnFlags = RtpUtils::xfAlias;
        _alias = RtpUtils::makeAlias(_params.alias.c_str(), _params.receiverRxMuteForAliasSpecializer,
                                     _params.aliasSpecializer);
        if (_params.receiverRxMuteForAliasSpecializer)
            _params.flags |= RtpUtils::tfRxMuteSpc;
        // Matters for a re-begin, whose event is already open. A fresh begin opens its event later
        // and recordTxEventFields sets the alias there.
        if (_txEvent != nullptr)
            _txEvent->setAlias(_params.alias);
    }
    // The setting is in seconds and the talkers take milliseconds: the default 10 becomes 10000,
    // and a negative value counts as 0.
    _talkers->forgetStaleStickyTxId(started, static_cast<uint64_t>(std::max(_settings.stickyTidHangSecs, 0)) * 1000);
    detail.localPriority = _params.priority;
    detail.txId = _params.txId;

    if (!reBegin)
    {
        // Asked before a source exists, so this refusal has nothing to give back.
        if (!_talkers->canTxBeginBasedOnInbounds(_params.priority, txAudio.fdx))
            return refuse(detail, Status::tsOthersActive, false,
                          "failed to begin tx - others are or soon will be active");

        AudioInput* source = nullptr;
        if (!_params.audioUri.uri.empty())
        {
            _uriInput =
                ReferencePtr<AudioInput>(_host->createUriInput(_params.audioUri.uri, _params.audioUri.repeatCount));
            if (_uriInput == nullptr)
                return refuse(detail, Status::tsAudioSourceFailure, true,
                              "failed to begin tx - cannot subscribe to audio uri");
            _uriInput->setNotificationSubscriber(this);
            source = _uriInput.get();
        }
        else
        {
            source = _host->microphone();
            if (source == nullptr)
                return refuse(detail, Status::tsAudioSourceFailure, true,
                              "failed to begin tx - cannot subscribe to microphone");
        }
        // From here every refusal gives the audio-URI input back.
        if (!_host->isJoined())
        {
            releaseSource();
            return refuse(detail, Status::tsNotJoined, true, "failed to begin tx - not joined/connected");
        }
        if (!_host->isConnected())
        {
            releaseSource();
            return refuse(detail, Status::tsNotConnected, true, "failed to begin tx - not joined/connected");
        }
        // A remote activity of 0 means there is none to weigh, and a higher local priority passes
        // outright. A lower one is refused with full duplex, or within the hang time without it.
        // An equal one is refused only within the hang time and without full duplex.
        const uint64_t remoteActivity = _talkers->remoteActivityMs();
        const uint8_t remotePriority = _talkers->remotePriority();
        if (remoteActivity != 0 && _params.priority <= remotePriority)
        {
            const bool lower = _params.priority < remotePriority;
            // The bound is inclusive: exactly 750 ms after the last remote audio still counts as
            // hang time.
            const bool inHang = started - remoteActivity <= kNonFdxHangMs;
            if (lower && (txAudio.fdx || inHang))
            {
                releaseSource();
                detail.remotePriority = remotePriority;
                return refuse(detail, Status::tsPriorityTooLow, false,
                              txAudio.fdx ? "failed to begin tx - non-fdx and tx priority is too low compared to an "
                                            "existing transmitter"
                                          : "failed to begin tx - non-fdx and tx priority is too low for now");
            }
            if (!lower && !txAudio.fdx && inHang)
            {
                releaseSource();
                // Tells the application how long to wait. With remote audio at 10000 and a begin
                // at 10500, 10000 + 750 - 10500 leaves 250 ms.
                detail.nonFdxMsHangRemaining = static_cast<int64_t>(remoteActivity + kNonFdxHangMs - started);
                return refuse(detail, Status::tsOthersActive, false,
                              "failed to begin tx - non-fdx and rx is in hang time");
            }
        }
        // Opened after the last arbitration check, so a refused begin leaves no event behind. Only
        // the failed subscription below has one to abandon.
        openTxEvent();
        // Set for a fresh begin only: a re-begin keeps what is left of the running transmission's
        // bursts. Negative settings count as none.
        _initialBurstLeft = std::max(txAudio.initialHeaderBurst, 0);
        _trailingBurstLeft = std::max(txAudio.trailingHeaderBurst, 0);
        // Stored this late on purpose: in the refusals above _source is still null, so
        // releaseSource drops the URI input without unsubscribing from something never subscribed
        // to.
        _source = source;
    }

    // A re-begin ends after this step. The stream's SSRC and sequence, the start time, the mute
    // state, the subscription and the timer all carry on, and no new started event is sent.
    buildExtensions();
    if (reBegin)
        return true;
    recordTxEventFields();

    // Must run before _lastTxEndMs is cleared below, because the gap since the previous
    // transmission is computed from it.
    continueRtp(started);
    _txStartMs = started;
    _lastTxEndMs = 0;
    _txMuted = _params.muted;
    if (_txMuted)
        _events->onGroupTxMuted(_settings.groupId.c_str(), nullptr);
    else
        _events->onGroupTxUnmuted(_settings.groupId.c_str(), nullptr);

    // The RTP state and the mute flag are ready before this call. _transmitting is not yet set, so
    // a block offered during the subscription is turned down by onAudioCapturePreEncode.
    if (!_host->subscribe(_source, this))
    {
        releaseSource();
        abandonTxEvent();
        return refuse(detail, Status::tsAudioSourceFailure, true,
                      "failed to begin tx - cannot subscribe to microphone");
    }
    // From here capture blocks pass. acquireTxTimer below also depends on this flag: without it
    // and without bridged users it returns at once.
    _transmitting = true;
    _talkers->onLocalTransmission(true, _settings.txAudio.fdx);
    _txAudioAllowed = true;
    TAVRIC_LOGD(TAG, "beginning transmission with a header size of %zu bytes, seq=%u, ts=%u", _extensionLength,
                _rtp.sequence, _rtp.timestamp);
    if (_txEvent != nullptr)
        _host->announceTimelineEvent(_txEvent.get(), true);
    detail.status = Status::tsStarted;
    _events->onGroupTxStarted(_settings.groupId.c_str(), detail.serializeWrapped().c_str());
    // A changed connection gets a fresh stream. This comes before the notices, since they carry
    // the SSRC that the audio packets will use.
    if (_host->useTxConnection(_params.priority != 0))
        rtpReset();
    sendTxBeginNotices();
    acquireTxTimer();
    return true;
}

// Builds the talker extension twice from the same parameters: the plain one goes on audio packets,
// the one with tfStart goes into the TX-begin notices. xfAlias is already in _xtnFlags when this
// runs. With noHdrExt both lengths stay 0, as beginTxAdvanced left them, and that keeps extensions
// and trailers off. If no optional field is set, _xtnFlags is 0 and audio packets go without the
// extension, though it has been built.
void GroupTransmitter::buildExtensions()
{
    if (_settings.txAudio.noHdrExt)
        return;
    if (_params.includeNodeId)
        _xtnFlags |= RtpUtils::xfNodeId;
    if (_params.subchannelTag != 0)
        _xtnFlags |= RtpUtils::xfSubTag;
    if (_params.txId != 0)
        _xtnFlags |= RtpUtils::xfTxId;
    std::memset(_extension, 0, sizeof(_extension));
    _extensionLength = RtpUtils::buildTavricHeader(_params.flags, _params.priority, _xtnFlags, _extension, &_alias,
                                                   &_settings.nodeId, _params.subchannelTag, _params.txId);
    std::memset(_startExtension, 0, sizeof(_startExtension));
    _startExtensionLength = RtpUtils::buildTavricHeader(static_cast<unsigned short>(_params.flags | RtpUtils::tfStart),
                                                        _params.priority, _xtnFlags, _startExtension, &_alias,
                                                        &_settings.nodeId, _params.subchannelTag, _params.txId);
}

// Chooses between a new random stream and carrying on the old one with a visible jump. A
// carried-on stream keeps its SSRC and moves the sequence past the late-packet range, so that its
// first packet is not taken for a late one of the previous transmission.
void GroupTransmitter::continueRtp(uint64_t started)
{
    const ConfigurationObjects::RtpProfile& profile = _settings.rtpProfile;
    // Exactly 29999 ms of idle time still continues the stream; 30000 ms starts a new one. A
    // _lastTxEndMs of 0 means there is no known end to measure from.
    if (_settings.txAudio.resetRtpOnTx || (_lastTxEndMs != 0 && started - _lastTxEndMs > kTxIdleResetMs))
    {
        TAVRIC_LOGD(TAG, "resetting rtp because of required reset on tx or after tx idle timeout");
        rtpReset();
        return;
    }
    // Set by markRtpResetPending, possibly in the middle of a transmission; it is honoured here,
    // at the next begin.
    if (_rtpResetPending)
    {
        rtpReset();
        return;
    }
    _rtp.marker = true;
    // With a range of 5, sequence 1000 becomes 1006. The cast wraps at 16 bits: 65530 becomes 0,
    // which the next check lifts to 1.
    _rtp.sequence = static_cast<uint16_t>(_rtp.sequence + profile.latePacketSequenceRange + 1);
    if (_rtp.sequence < 2)
        _rtp.sequence = 1;
    const uint32_t before = _rtp.timestamp;
    if (_lastTxEndMs != 0)
    {
        // Lets the RTP clock run through the silence: 500 ms at a multiplier of 8 adds 4000 ticks.
        // The sum wraps at 32 bits, as RTP timestamps do.
        _rtp.timestamp += static_cast<uint32_t>((started - _lastTxEndMs) * _tsMultiplier);
        TAVRIC_LOGD(TAG, "%llums since last audio sample, rtpTs goes from %u to %u",
                    static_cast<unsigned long long>(started - _lastTxEndMs), before, _rtp.timestamp);
    }
    else
    {
        // Without a known end there is no gap to add. On the first begin after construction this
        // takes off exactly the offset that rtpReset added: 41 for a range of 5 ms.
        _rtp.timestamp -= static_cast<uint32_t>(8 * profile.latePacketTimestampRangeMs + 1);
    }
    if (_rtp.timestamp < 2)
        _rtp.timestamp = 1;
}

// Draws a new SSRC and random starting points, and raises the marker for the first packet. It also
// settles a pending reset, so the next begin does not reset a second time.
void GroupTransmitter::rtpReset()
{
    const ConfigurationObjects::RtpProfile& profile = _settings.rtpProfile;
    _rtp.ssrc = Crypto::random32();
    _rtp.timestamp = Crypto::random32() + static_cast<uint32_t>(8 * profile.latePacketTimestampRangeMs + 1);
    _rtp.sequence = static_cast<uint16_t>(Crypto::random16() + profile.latePacketSequenceRange + 1);
    _rtp.marker = true;
    _rtpResetPending = false;
}

// Announces the stream ahead of its audio, repeated as often as the setting says. The notice holds
// a version, a length, the SSRC and the payload type, followed by the start extension, with its
// numbers in big-endian order.
void GroupTransmitter::sendTxBeginNotices()
{
    const int count = _settings.txAudio.startTxNotifications;
    if (_settings.txAudio.noHdrExt || count <= 0)
        return;
    TAVRIC_LOGD(TAG, "{%p} %s sending %d TX begin notifications", static_cast<void*>(this), _settings.groupId.c_str(),
                count);
    uint8_t notice[10 + RtpUtils::kTalkerExtensionBufferSize];
    putBigEndian16(notice, kTxBeginNoticeVersion);
    // Counts the bytes after this field: 4 of SSRC, 2 of payload type and the extension. A 24-byte
    // extension gives 30 here and 34 bytes for the whole notice.
    putBigEndian16(notice + 2, static_cast<uint16_t>(6 + _startExtensionLength));
    putBigEndian32(notice + 4, _rtp.ssrc);
    putBigEndian16(notice + 8, _payloadType);
    std::memcpy(notice + 10, _startExtension, _startExtensionLength);
    for (int i = 0; i < count; ++i)
        _host->sendTxBeginNotice(notice, 10 + _startExtensionLength);
}

// Keeps at most one event open: a leftover one is dropped, not committed. The host may return
// null, and the code that uses the event checks for that.
void GroupTransmitter::openTxEvent()
{
    if (_txEvent != nullptr)
    {
        TAVRIC_LOGE(TAG, "attempt to start a new tx timeline event while one is already in progress");
        abandonTxEvent();
    }
    _txEvent = _host->allocateTxAudioEvent();
}

// Fields with a zero or empty value stay unset in the event, so that "not given" can be told from
// a given value.
void GroupTransmitter::recordTxEventFields()
{
    if (_txEvent == nullptr)
        return;
    TimelineEvent& event = *_txEvent;
    if (!_params.alias.empty())
        event.setAlias(_params.alias);
    std::string node;
    if (_params.includeNodeId && Utils::stringFromNodeId(&_settings.nodeId, &node))
        event.setNodeId(node);
    if (_params.flags != 0)
        event.rxTxFlags.set(_params.flags);
    if (_params.priority != 0)
        event.rxTxPriority.set(_params.priority);
    if (_params.subchannelTag != 0)
        event.rxTxSubchannelTag.set(_params.subchannelTag);
    if (_params.txId != 0)
        event.txId.set(_params.txId);
}

// For a transmission that never got going: the host drops the event, where commitTxEvent would
// keep it.
void GroupTransmitter::abandonTxEvent()
{
    if (_txEvent == nullptr)
        return;
    _host->abandonTimelineEvent(_txEvent.get());
    _txEvent.reset();
}

void GroupTransmitter::commitTxEvent()
{
    if (_txEvent == nullptr)
        return;
    // Moved out first, so _txEvent is already empty during the commit and a later call, such as
    // the destructor's, does nothing.
    const ReferencePtr<TimelineEvent> event = std::move(_txEvent);
    event->commit();
}

// Works from any stage of a begin: with no source, with a URI input not yet subscribed to, or with
// both. Calling it again does nothing.
void GroupTransmitter::releaseSource()
{
    // Comes before the input is destroyed, because _source may point at that same URI input.
    if (_source != nullptr)
        _host->unsubscribe(_source, this);
    _source = nullptr;
    if (_uriInput != nullptr)
    {
        // Its stop must not reach a later transmission.
        _uriInput->setNotificationSubscriber(nullptr);
        _host->destroyUriInput(_uriInput.get());
        _uriInput.reset();
    }
}

// Also runs when nothing is transmitting, as onLeave does: it then releases, flushes and notes the
// time, but sends no trailer and no ended event. The source goes first so that no further audio is
// asked for, and the trailer is queued before the flush so that it follows the last smoothed
// audio.
void GroupTransmitter::endTx(Status status)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    const bool wasTransmitting = _transmitting;
    _transmitting = false;
    _talkers->onLocalTransmission(false, _settings.txAudio.fdx);
    _txMuted = false;
    releaseSource();
    commitTxEvent();
    // Only a transmission that ran has a trailer, and only once.
    if (wasTransmitting)
        sendTrailer();
    _trailingBurstLeft = 0;
    flushTxSmoothingQueue();
    ConfigurationObjects::GroupTxDetail detail;
    detail.id = _settings.groupId;
    detail.status = status;
    detail.localPriority = _params.priority;
    detail.txId = _params.txId;
    // Cleared only now, since the trailer and the event details above still read priority, flags
    // and id from it.
    _params.clear();
    if (wasTransmitting)
    {
        if (_ownTimerUse)
        {
            // The flag must be down before the call, or releaseTxTimer would count this
            // transmission as a user and keep the timer running.
            _ownTimerUse = false;
            releaseTxTimer();
        }
        _events->onGroupTxEnded(_settings.groupId.c_str(), detail.serializeWrapped().c_str());
    }
    _txStartMs = 0;
    // The next continueRtp measures the silence from here.
    _lastTxEndMs = now();
}

// Sends packets with no payload, only the extension marked tfEnd, repeated so that one lost packet
// does not hide the end. They share one timestamp while the sequence moves on. A packet that
// cannot be built or encrypted ends the burst early, without using up its sequence number.
void GroupTransmitter::sendTrailer()
{
    if (_trailingBurstLeft <= 0 || _extensionLength == 0)
        return;
    // The stored extension with "end" set.
    std::memset(_extension, 0, sizeof(_extension));
    _extensionLength = RtpUtils::buildTavricHeader(static_cast<unsigned short>(_params.flags | RtpUtils::tfEnd),
                                                   _params.priority, _xtnFlags, _extension, &_alias, &_settings.nodeId,
                                                   _params.subchannelTag, _params.txId);
    for (int i = 0; i < _trailingBurstLeft; ++i)
    {
        PooledPtr<RtpPacket> packet = _host->allocateRtpPacket();
        if (packet == nullptr)
        {
            TAVRIC_LOGF(TAG, "cannot allocate outbound rtp packet for TX trailer");
            return;
        }
        if (!packet->buildSkeleton(_extensionLength, nullptr, 0) ||
            !packet->buildHeader(_payloadType, _rtp.marker, _rtp.ssrc, _rtp.sequence, _rtp.timestamp, _extension,
                                 _extensionLength, RtpUtils::kTalkerExtensionProfile))
            return;
        if (!_host->encrypt(*packet))
            return;
        queueOrSend(std::move(packet), false);
        _rtp.marker = false;
        ++_rtp.sequence;
    }
}

// The event goes out before endTx, which clears the transmit id it reports. The application gets
// an ended event after it.
void GroupTransmitter::usurp(uint8_t localPriority, uint8_t remotePriority)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    if (!_transmitting)
        return;
    ConfigurationObjects::GroupTxDetail detail;
    detail.id = _settings.groupId;
    detail.status = Status::tsPriorityTooLow;
    detail.localPriority = localPriority;
    detail.remotePriority = remotePriority;
    detail.txId = _params.txId;
    _events->onGroupTxUsurpedByPriority(_settings.groupId.c_str(), detail.serializeWrapped().c_str());
    endTx(Status::tsEnded);
}

// Runs on the input's own thread, so it touches no state here and just passes the event on to the
// queue that handleEntityEvent runs on.
void GroupTransmitter::onAudioEntityNotification(AudioEntity* entity, NotificationEvent_t event)
{
    _host->queueEntityEvent(static_cast<AudioInput*>(entity), event);
}

void GroupTransmitter::handleEntityEvent(AudioInput* input, IAudioEntityNotification::NotificationEvent_t event)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    // Indexed by the event's value, so the order must match the enum; a value outside 0 to 4 is
    // logged as unknown.
    static const char* const kNames[] = {"neNone", "neStartFailed", "neStarted", "neStopped", "nePlaybackCompleted"};
    const char* name = event >= 0 && event <= 4 ? kNames[event] : "unknown";
    if (event == IAudioEntityNotification::neStartFailed)
        TAVRIC_LOGE(TAG, "onAudioEntityNotification: neStartFailed - cannot subscribe to audio uri");
    else
        TAVRIC_LOGD(TAG, "onAudioEntityNotification: %s", name);
    // An input of an earlier transmission speaks for nothing now.
    if (input == nullptr || input != _uriInput.get())
        return;
    if (event == IAudioEntityNotification::neStartFailed)
        endTx(Status::tsAudioUriFailure);
    else if (event == IAudioEntityNotification::neStopped || event == IAudioEntityNotification::nePlaybackCompleted)
        endTx(Status::tsEnded);
}

// Leaving a group sets _lastTxEndMs through endTx. Clearing it keeps the time spent outside the
// group from being added to the RTP timestamp.
void GroupTransmitter::onJoin()
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    _txStartMs = 0;
    _lastTxEndMs = 0;
}

void GroupTransmitter::onLeave()
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    // Handled before endTx, which then finds the flag down and leaves the timer alone.
    // releaseTxTimer ignores bridged users while the host reports that it is leaving.
    if (_ownTimerUse)
    {
        _ownTimerUse = false;
        releaseTxTimer();
    }
    else if (_timerRegistered)
    {
        // A leaving group stops its timer whoever uses it.
        TAVRIC_LOGD(TAG, "{%p} %s stopping tx timer at %f ms", static_cast<void*>(this), _settings.groupId.c_str(),
                    _smoothingMs);
        _host->unregisterTxTimer(_timerIntervalNs);
        _timerRegistered = false;
    }
    endTx(Status::tsEnded);
    _smoothingQueue.clear();
}

// Sends at most one packet per tick, which spreads a burst over time. The packet is off the queue
// before it is sent.
void GroupTransmitter::onTxSmoothingTick()
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    if (_smoothingQueue.empty())
        return;
    PooledPtr<IPooledPacket> packet = std::move(_smoothingQueue.front());
    _smoothingQueue.pop_front();
    _host->sendNow(std::move(packet), true, true);
}

// Empties the queue in order without waiting for ticks. It sends with withRangers false, whereas a
// tick passes true: the value given to queueOrSend is not kept with a queued packet.
void GroupTransmitter::flushTxSmoothingQueue()
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    if (_smoothingQueue.empty())
        return;
    const size_t count = _smoothingQueue.size();
    while (!_smoothingQueue.empty())
    {
        PooledPtr<IPooledPacket> packet = std::move(_smoothingQueue.front());
        _smoothingQueue.pop_front();
        _host->sendNow(std::move(packet), true, false);
    }
    TAVRIC_LOGD(TAG, "{%p} %s flushed %d packets to the network", static_cast<void*>(this), _settings.groupId.c_str(),
                static_cast<int>(count));
}

void GroupTransmitter::addTxTimerUser()
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    ++_bridgedTimerUsers;
    acquireTxTimer();
}

// The count stops at 0, so a surplus release cannot cancel out a later user. The timer stays on
// while the own transmission or another bridged user needs it.
void GroupTransmitter::releaseTxTimerUser()
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    if (_bridgedTimerUsers > 0)
        --_bridgedTimerUsers;
    releaseTxTimer();
}

// A capture's payload type and multiplier win over the bridge's, whichever came first. A timer
// that is already registered keeps its old interval.
void GroupTransmitter::adoptBridgeTiming(uint16_t payloadType, uint16_t tsMultiplier, double smoothingMs)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    _smoothingMs = smoothingMs;
    if (!_captureInfoTaken)
    {
        _payloadType = payloadType;
        _tsMultiplier = tsMultiplier;
    }
    acquireTxTimer();
}

uint16_t GroupTransmitter::payloadType() const
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    return _payloadType;
}

uint16_t GroupTransmitter::tsMultiplier() const
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    return _tsMultiplier;
}

// Starts the timer for the first user and does nothing for later ones, so it can be called freely.
// It is also called when the interval becomes known, because a user may arrive while _smoothingMs
// is still 0.
void GroupTransmitter::acquireTxTimer()
{
    if (!_transmitting && _bridgedTimerUsers == 0)
        return;
    // Noted even if a bridged user has already started the timer or there is no interval yet, so
    // that the bridge's release cannot stop a timer this transmission uses.
    if (_transmitting)
        _ownTimerUse = true;
    if (_timerRegistered || _smoothingMs <= 0)
        return;
    TAVRIC_LOGD(TAG, "{%p} %s starting tx timer at %f ms", static_cast<void*>(this), _settings.groupId.c_str(),
                _smoothingMs);
    // Kept for unregistering: adoptBridgeTiming may change _smoothingMs meanwhile, and the host
    // must get the value it was given. 20 ms becomes 20000000 ns.
    _timerIntervalNs = static_cast<uint64_t>(_smoothingMs * 1000000.0);
    _host->registerTxTimer(_timerIntervalNs);
    _timerRegistered = true;
}

// Callers take back their own use first; the timer then stops if nobody is left, or regardless of
// users when the group is leaving.
void GroupTransmitter::releaseTxTimer()
{
    const bool used = _ownTimerUse || _bridgedTimerUsers > 0;
    if (!_timerRegistered || (used && !_host->isLeaving()))
        return;
    TAVRIC_LOGD(TAG, "{%p} %s stopping tx timer at %f ms", static_cast<void*>(this), _settings.groupId.c_str(),
                _smoothingMs);
    _host->unregisterTxTimer(_timerIntervalNs);
    _timerRegistered = false;
}

bool GroupTransmitter::isTransmitting() const
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    return _transmitting;
}

bool GroupTransmitter::isTxMuted() const
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    return _txMuted;
}

// Changes only the flag: blocks are turned down from now on, while the transmission, its source
// and its timer stay. No event is sent from here.
void GroupTransmitter::setTxMuted(bool muted)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    _txMuted = muted;
}

// Refers to the live state, which moves with the next packet; copy what must stay fixed.
const GroupTransmitter::RtpState& GroupTransmitter::rtp() const
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    return _rtp;
}

size_t GroupTransmitter::queuedPackets() const
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    return _smoothingQueue.size();
}

bool GroupTransmitter::isTxTimerRegistered() const
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    return _timerRegistered;
}

// Accepts the first report only, for the lifetime of this object. It replaces a payload type and
// multiplier taken from a bridge.
void GroupTransmitter::onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t framingMs,
                                                  uint16_t blockCount, double smoothingTxMs)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    if (_captureInfoTaken)
        return;
    _captureInfoTaken = true;
    // A setting of -1 means no custom type, so the codec's own is used.
    _payloadType = _settings.txAudio.customRtpPayloadType != -1
                       ? static_cast<uint16_t>(_settings.txAudio.customRtpPayloadType)
                       : rtpPayloadType;
    _tsMultiplier = rtpTsMultiplier;
    _smoothingMs = smoothingTxMs;
    // Only for the log line: 16000 Hz, 2 channels and 20 ms give 640 samples.
    const size_t samplesPerInterval = static_cast<size_t>(_settings.internalRate * _settings.internalChannels *
                                                          std::max(smoothingTxMs, 0.0) / 1000.0);
    TAVRIC_LOGD(TAG,
                "onAudioCaptureProvidedInfo: rtpPayloadType=%d, rtpTsMultiplier=%d, rtpFramingSize=%d, blockCount=%d, "
                "smoothingTxMs=%f, pcmSamplesNeededForTransmission=%zu",
                _payloadType, rtpTsMultiplier, framingMs, blockCount, smoothingTxMs, samplesPerInterval);
}

// The gate ahead of the encoder: false means the block is not to go out. Blocks refused here are
// neither recorded in the timeline event nor reported to the host.
bool GroupTransmitter::onAudioCapturePreEncode(const int16_t* pcm, size_t count, AudioUtils::Vad::VadResult_t)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    if (_txMuted || !_transmitting || !_txAudioAllowed)
        return false;
    const int groupLimit = _settings.txAudio.maxTxSecs;
    const int engineLimit = _settings.engineMaxTxSecs;
    if (engineLimit > 0 || groupLimit > 0)
    {
        // The engine's limit wins whenever it is at least 1, even if it is the longer one: 120 s
        // against a group's 60 s gives 120 s. Time is counted from the begin and includes muted
        // spells, but the check is reached only by an unmuted block.
        const uint64_t limitMs = static_cast<uint64_t>(engineLimit >= 1 ? engineLimit : groupLimit) * 1000;
        if (now() - _txStartMs >= limitMs)
        {
            TAVRIC_LOGW(TAG, "onAudioCapturePreEncode: maximum allowed transmit time reached");
            // Turns down the blocks that come before the end takes effect, so the application is
            // told once per transmission. The next begin sets it again.
            _txAudioAllowed = false;
            _events->onGroupMaxTxTimeExceeded(_settings.groupId.c_str(), nullptr);
            _host->endTxThroughEngine();
            return false;
        }
    }
    // Drops the block but leaves the transmission running, so audio resumes once there is a
    // target.
    if (!_host->hasSendTarget())
    {
        TAVRIC_LOGW(TAG, "onAudioCapturePreEncode: no target to send to");
        return false;
    }
    // A block without samples is still counted and let through; there is just nothing to record.
    if (_txEvent != nullptr && pcm != nullptr)
        _txEvent->writeAudio(pcm, count);
    _host->noteTransmittedBlock(pcm, count);
    return true;
}

// Turns one encoded frame into one packet. The sequence and timestamp move on only after the
// packet has been built and encrypted, so a frame dropped on failure leaves no gap in the
// sequence.
void GroupTransmitter::onEncodedAudioCaptured(const uint8_t* frame, size_t size, size_t reported,
                                              AudioUtils::Vad::VadResult_t)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    if (size > GroupTransmitLimits::maxPayloadBytes())
    {
        if (_oversizedPayloadWarning.admit(now()))
            TAVRIC_LOGE(TAG, "a %zu-byte payload exceeds the %zu bytes a packet holds - dropped%s", size,
                        GroupTransmitLimits::maxPayloadBytes(), _oversizedPayloadWarning.suffix());
        return;
    }
    PooledPtr<RtpPacket> packet = _host->allocateRtpPacket();
    if (packet == nullptr)
    {
        TAVRIC_LOGF(TAG, "cannot allocate outbound rtp packet");
        return;
    }
    bool withExtension = false;
    if (_xtnFlags != 0 && _extensionLength != 0)
    {
        // The order of the terms matters: the countdown drops only when nothing before it has
        // already called for the extension. With an interval of 5 and no burst, packets 1, 6 and
        // 11 carry it; with a burst of 3, packets 1 to 3 and then 8. An interval of 0 or a
        // subchannel tag puts it on each packet.
        withExtension = (_xtnFlags & RtpUtils::xfSubTag) != 0 || _extensionCountdown == 0 || _initialBurstLeft > 0 ||
                        --_extensionCountdown == 0;
        if (withExtension)
        {
            if (_initialBurstLeft > 0)
                --_initialBurstLeft;
            _extensionCountdown = static_cast<uint64_t>(std::max(_settings.txAudio.extensionSendInterval, 0));
        }
    }
    const size_t extensionLength = withExtension ? _extensionLength : 0;
    if (!packet->buildSkeleton(extensionLength, frame, size) ||
        !packet->buildHeader(_payloadType, _rtp.marker, _rtp.ssrc, _rtp.sequence, _rtp.timestamp,
                             withExtension ? _extension : nullptr, extensionLength, RtpUtils::kTalkerExtensionProfile))
        return;
    if (!_host->encrypt(*packet))
        return;
    // The packet is dropped here if sending has been muted or stopped. Sequence and timestamp then
    // go to 1 with the marker raised, while the SSRC stays.
    if (_txMuted || !_txAudioAllowed)
    {
        _rtp.marker = true;
        _rtp.sequence = 1;
        _rtp.timestamp = 1;
        return;
    }
    // Only the first packet of a run carries the marker. The timestamp advances after use, so each
    // packet bears the time at which its own frame starts.
    _rtp.marker = false;
    ++_rtp.sequence;
    _rtp.timestamp += timestampAdvance(_tsMultiplier, reported, _settings.internalRate, _settings.internalChannels);
    queueOrSend(std::move(packet), true);
}

// With multiplier 48, 1920 samples at 16000 Hz stereo are 960 per channel and 480 at 8 kHz, so 48
// * (480 / 8) gives 2880 ticks, which is 60 ms. The divisions are whole-number ones and drop
// remainders.
uint32_t GroupTransmitter::timestampAdvance(uint16_t multiplier, size_t reported, int rate, int channels)
{
    if (multiplier == 8)
        return static_cast<uint32_t>(reported);
    // Validated by the policy: the internal rate is 8000 or 16000; bridges feed 8000 Hz mono.
    assert(rate / 8000 != 0 && channels != 0);
    // A rate below 8000 or a channel count of 0 would divide by zero here, and the assert above is
    // absent from builds with NDEBUG.
    const size_t at8k = reported / static_cast<size_t>(channels) / static_cast<size_t>(rate / 8000);
    return static_cast<uint32_t>(multiplier * (at8k / 8));
}

// Needs both the setting and an interval, since without an interval no timer would drain the
// queue. The timer itself may run with smoothing disabled, for bridged packets.
bool GroupTransmitter::smoothing() const { return _smoothingMs > 0 && _settings.txAudio.enableSmoothing; }

void GroupTransmitter::queueOrSend(PooledPtr<IPooledPacket> packet, bool withRangers)
{
    if (smoothing())
        _smoothingQueue.push_back(std::move(packet));
    else
        _host->sendNow(std::move(packet), true, withRangers);
}

// Fills the outputs only when it returns true; otherwise the caller's variables keep their values.
// The sequence is that of the next packet, not of the last one sent.
bool GroupTransmitter::runningTransmission(uint8_t* priority, bool* fdx, uint32_t* ssrc, uint16_t* nextSequence) const
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    if (!_transmitting)
        return false;
    *priority = _params.priority;
    *fdx = _settings.txAudio.fdx;
    *ssrc = _rtp.ssrc;
    *nextSequence = _rtp.sequence;
    return true;
}

// Leaves the running stream untouched: the new SSRC comes with the next begin, so receivers see no
// change in mid-transmission.
void GroupTransmitter::markRtpResetPending()
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    _rtpResetPending = true;
}
