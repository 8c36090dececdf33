/*
 * Tracks the remote talkers of one audio group by SSRC and turns their packets into group events,
 * speaker registration and transmit arbitration. takeAudio() finds, revives or creates a
 * processor, feeds it the packet and acts on the changes it reports. Talkers stay in _inbounds
 * until they expire or drain, then wait in _zombies, from where a new packet can bring them back.
 * Both maps belong to one queue, checked by _queueChecker, while the host callbacks near the end
 * answer the processors, some of them on the speaker's thread. Parking talkers must be followed by
 * afterParking(), which brings the group's state in line with those left.
 */
#include "tavric/group/InboundTalkerTable.h"

#include <algorithm>
#include <cstring>

#include "configuration/records/GroupReports.h"
#include "shared/base/Logger.h"
#include "shared/util/Utils.h"
#include "tavric/audio/AudioOutput.h"
#include "tavric/audio/codec/Codec.h"
#include "tavric/group/GroupEngine.h"
#include "tavric/group/IGroupReceiveEvents.h"
#include "tavric/rtp/RtpPayloadManager.h"

namespace
{
    const char* const TAG = "Group";
    constexpr uint64_t kStatsLogSpacingMs = 2000;

    // Gives an empty string both for a null node id and for one that cannot be converted, so the
    // speaker list shows the two alike.
    std::string nodeIdText(const _TavricNodeId_t& id)
    {
        std::string text;
        if (Utils::isNullNodeId(&id) || !Utils::stringFromNodeId(&id, &text))
            return std::string();
        return text;
    }
}

InboundTalkerTable::InboundTalkerTable(Settings settings, IGroupEngine* engine, IGroupReceiveEvents* events,
                                       InboundRtpProcessor::MsClock clock)
    : _settings(std::move(settings)), _engine(engine), _events(events), _clock(std::move(clock))
{
    // The source-ignore rules compare wire bytes.
    for (ConfigurationObjects::Source& source : _settings.cfg.ignoreSources)
    {
        // Zeros stand for "no node id": shouldIgnoreBasedOnHeaderExtension() then falls back to
        // the alias. An id that does not parse ends up the same way.
        source.nodeIdBytes.fill(0);
        _TavricNodeId_t id{};
        if (!source.nodeId.empty() && Utils::nodeIdFromString(source.nodeId.c_str(), &id))
            std::memcpy(source.nodeIdBytes.data(), id.bytes, sizeof(id.bytes));
        // Aliases are compared as 16 space-padded bytes, so "BOB" becomes those three letters and
        // 13 spaces. A longer alias is cut, and only its first 16 bytes count.
        source.paddedAlias.fill(' ');
        std::memcpy(source.paddedAlias.data(), source.alias.data(), std::min<size_t>(source.alias.size(), 16));
    }
}

InboundTalkerTable::~InboundTalkerTable() = default;

// Returns the processor's own status, or kNoProcessorAllowed when no processor could be had for a
// new SSRC. Statuses other than accepted, header-only, mismatch and ignored skip the talker
// updates but still reach the end-of-reception check if the talker had already ended.
int InboundTalkerTable::takeAudio(const uint8_t* bytes, size_t size, unsigned long context, uint64_t nowMs,
                                  std::string_view rtcpCname)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    const RtpHeader::View rtp(bytes, size);
    const uint16_t payloadType = translatedRtpPayloadTypeForInbound(rtp.payloadType());
    // Checked before the lookup, so a packet with an unsupported payload type never creates or
    // revives a talker.
    if (!_engine->getPayloadManager().isSupportedPayloadType(payloadType))
        return InboundRtpProcessor::psNoDecoder;

    const uint32_t ssrc = rtp.ssrc();
    InboundRtpProcessor* processor = getInboundProcessor(ssrc);
    const bool existed = processor != nullptr;
    if (processor == nullptr)
    {
        processor = addInboundProcessor(ssrc);
        if (processor == nullptr)
            return kNoProcessorAllowed;
        // Runs for revived talkers as well as new ones, and before process(), so that the tag,
        // alias and forced priority already hold for this first packet.
        prepare(processor, ssrc, context, rtcpCname);
    }
    // Read before process() can change it. It seeds changes.rxEnded, which process() also reads,
    // and later tells a fresh end of transmission from a repeated one.
    const bool wasEnded = processor->getTalker().rxEnded;
    InboundRtpProcessor::Changes changes;
    changes.rxEnded = wasEnded;
    const int status = processor->process(bytes, size, &changes);
    // These packets are not for this group or come from an ignored source, so they must not touch
    // activity, the speaker list or arbitration.
    if (status == InboundRtpProcessor::psSubchannelMismatch || status == InboundRtpProcessor::psIgnored)
        return status;
    if (status == InboundRtpProcessor::psAccepted || status == InboundRtpProcessor::psHeaderOnly)
    {
        const InboundRtpProcessor::Talker talker = processor->getTalker();
        if (changes.queued)
            _remoteActivityMs = nowMs;
        if (changes.priorityChanged)
        {
            // A running maximum: a talker that lowers its priority does not bring it down. It
            // returns to zero when the group's reception ends or the table is cleared.
            _remotePriority = std::max(_remotePriority, talker.extension.priority);
            setInboundsSilenceBasedOnPriority();
        }
        // Runs before the comparison below, so a packet that invalidates the old transmission id
        // and carries a new nonzero one still leaves the new one remembered.
        if ((talker.extension.flags & RtpUtils::tfTidInvalidated) != 0)
        {
            _stickyTxId = 0;
            _stickyTxIdMs = 0;
        }
        // The time moves only when the id changes, so forgetStaleStickyTxId() counts from the
        // first packet of a transmission and not from its latest.
        if (talker.extension.transmissionId != _stickyTxId)
        {
            _stickyTxId = talker.extension.transmissionId;
            _stickyTxIdMs = nowMs;
        }
        Entry& entry = _inbounds[ssrc];
        // Only a packet that was queued starts a talker; a header-only one leaves it listed but
        // unregistered. The started flag keeps later packets from registering the same source
        // again.
        if (changes.queued && !entry.started)
        {
            _rxActive = true;
            if (_inbounds.size() == 1)
                _events->onGroupRxStarted(_settings.groupId.c_str(), nullptr);
            entry.started = true;
            if (_speaker != nullptr)
                _speaker->registerSource(processor);
        }
        if (!changes.rxEnded)
        {
            const bool anyChange = changes.flagsChanged || changes.priorityChanged || changes.aliasChanged ||
                                   changes.nodeIdChanged || changes.rxRestarted || changes.txIdChanged ||
                                   changes.vadChanged;
            if (!existed || anyChange)
            {
                // Comes before the rebuild so that the speaker list already reports the talker as
                // muted.
                applySpecializerMute(processor, talker, nowMs);
                rebuildSpeakerListAndNotify();
                if (changes.rxRestarted && !_rxActive)
                {
                    _rxActive = true;
                    _events->onGroupRxStarted(_settings.groupId.c_str(), nullptr);
                }
            }
            // Runs for every accepted or header-only packet of an active talker, changed or not,
            // because a local transmission may have begun since the talker's last change.
            arbitrate(processor->getTalker(), ssrc, rtp.sequence());
            return status;
        }
    }
    if (changes.rxEnded)
    {
        // The ended talker drops out of the speaker list once; repeated end packets do not rebuild
        // it.
        if (!wasEnded)
            rebuildSpeakerListAndNotify();
        makeFinalDeterminationOfRxEnded(nowMs);
    }
    return status;
}

// Decides whether a local transmission must give way to this talker, and records the outcome for
// takeUsurpation() rather than stopping anything itself. A higher remote priority wins in either
// duplex mode. Equal priorities matter only in half duplex, where both ends compare the same pair
// of numbers so that one of them yields.
void InboundTalkerTable::arbitrate(const InboundRtpProcessor::Talker& talker, uint32_t ssrc, uint16_t sequence)
{
    uint8_t local = 0;
    bool fdx = false;
    uint32_t ownSsrc = 0;
    uint16_t ownSequence = 0;
    if (_local == nullptr || !_local->runningTransmission(&local, &fdx, &ownSsrc, &ownSequence))
        return;
    const uint8_t remote = talker.extension.priority;
    if (remote > local)
    {
        TAVRIC_LOG_AT(fdx ? ILogger::debug : ILogger::warning, TAG,
                      fdx ? "fdx; other talker has higher priority of %u (mine is %u), aborting transmission"
                          : "non-fdx; other talker has higher priority of %u (mine is %u), aborting transmission",
                      remote, local);
        _usurped = true;
        _usurpation = {local, remote};
        return;
    }
    // With full duplex both sides may talk at equal priority, so only half duplex goes on to the
    // tie-break.
    if (fdx || remote < local)
        return;
    // The SSRC fills the upper 32 bits, so it decides first and the sequence number counts only
    // between equal SSRCs. With their SSRC 9 and ours 5 they win whatever the sequences are; an
    // exact tie also makes the local side yield.
    const uint64_t theirs = static_cast<uint64_t>(ssrc) << 32 | sequence;
    const uint64_t mine = static_cast<uint64_t>(ownSsrc) << 32 | ownSequence;
    if (theirs < mine)
    {
        TAVRIC_LOGD(TAG,
                    "non-fdx; other talker with lower algorithmic priority of %llu (mine is %llu) continues to "
                    "transmit",
                    static_cast<unsigned long long>(theirs), static_cast<unsigned long long>(mine));
        return;
    }
    _local->markRtpResetPending();
    TAVRIC_LOGD(TAG,
                "non-fdx; other talker has higher algorithmic priority of %llu (mine is %llu), aborting transmission",
                static_cast<unsigned long long>(theirs), static_cast<unsigned long long>(mine));
    _usurped = true;
    // Zeros tell the caller that the tie-break decided this, whereas a loss by priority carries
    // both priorities.
    _usurpation = {0, 0};
}

// Must run before the entry's processor is destroyed, since the speaker was given a raw pointer to
// it. It also clears started, which lets makeFinalDeterminationOfRxEnded() stop waiting for this
// talker.
void InboundTalkerTable::detachFromSpeaker(Entry& entry)
{
    if (_speaker != nullptr && entry.started)
        _speaker->unregisterSource(entry.processor.get());
    entry.started = false;
}

// Moves every started talker from the old speaker to the new one. A null speaker leaves the
// talkers tracked, and decoding goes on only if the group is bridged.
void InboundTalkerTable::setSpeaker(AudioOutput* speaker)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    for (auto& [ssrc, entry] : _inbounds)
    {
        // detachFromSpeaker() clears the flag, so it is saved and put back. A talker that started
        // earlier is thus registered again when a speaker arrives after a spell without one.
        const bool started = entry.started;
        detachFromSpeaker(entry);
        entry.started = started;
        entry.processor->setDecodeEnabled(speaker != nullptr || _bridged);
        if (speaker != nullptr && started)
            speaker->registerSource(entry.processor.get());
    }
    // Assigned last because detachFromSpeaker() above still needs the old speaker to unregister
    // from.
    _speaker = speaker;
}

// Bridging keeps decoding alive without a speaker. Parked talkers are not touched here; prepare()
// gives them the current setting if they come back.
void InboundTalkerTable::setBridged(bool bridged)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    _bridged = bridged;
    for (auto& [ssrc, entry] : _inbounds)
    {
        entry.processor->setRawNotifications(bridged);
        entry.processor->setDecodeEnabled(_speaker != nullptr || bridged);
    }
}

// Stands in for the speaker's polling. One scratch buffer serves all talkers and is not read here,
// so the audio is picked up through the host callbacks such as onAudioPolled().
void InboundTalkerTable::pollForBridging(int16_t* scratch, size_t samples)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    // A drained talker is removed by a task of its own, so the table stays as it is here.
    for (auto& [ssrc, entry] : _inbounds)
        entry.processor->pollSourceAudio(scratch, samples, false);
}

void InboundTalkerTable::setLocalTransmission(ILocalTransmission* local)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    _local = local;
}

// Hands out a lost arbitration once, then forgets it. If several talkers won since the last call,
// only the latest result is kept; with none, the output is left unwritten.
bool InboundTalkerTable::takeUsurpation(Usurpation* usurpation)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    if (!_usurped)
        return false;
    _usurped = false;
    *usurpation = _usurpation;
    return true;
}

uint64_t InboundTalkerTable::remoteActivityMs() const
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    return _remoteActivityMs;
}

uint8_t InboundTalkerTable::remotePriority() const
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    return _remotePriority;
}

// Ended talkers do not count, and with no active talker the answer is yes. Against one active
// talker of priority 5, a local priority of 5 may begin in full duplex but not in half duplex,
// while 6 may begin in both.
bool InboundTalkerTable::canTxBeginBasedOnInbounds(uint8_t localPriority, bool fdx) const
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    bool anyActive = false;
    for (const auto& [ssrc, entry] : _inbounds)
    {
        const InboundRtpProcessor::Talker talker = entry.processor->getTalker();
        if (talker.rxEnded)
            continue;
        anyActive = true;
        const uint8_t priority = talker.extension.priority;
        if (priority < localPriority || (fdx && priority == localPriority))
            return true;
    }
    return !anyActive;
}

void InboundTalkerTable::onLocalTransmission(bool transmitting, bool fdx)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    // Only half duplex mutes the group's playback while transmitting; getSourceAudioTraits() reads
    // this flag.
    _halfDuplexTransmitting = transmitting && !fdx;
}

void InboundTalkerTable::forgetStaleStickyTxId(uint64_t nowMs, uint64_t hangMs)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    // An id first seen at 1000 with a hang time of 500 is forgotten from 1500 on. The subtraction
    // is unsigned, so nowMs must not lie before the stored time.
    if (_stickyTxId != 0 && nowMs - _stickyTxIdMs >= hangMs)
    {
        _stickyTxId = 0;
        _stickyTxIdMs = 0;
    }
}

InboundRtpProcessor* InboundTalkerTable::getInboundProcessor(uint32_t ssrc)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    auto found = _inbounds.find(ssrc);
    return found != _inbounds.end() ? found->second.processor.get() : nullptr;
}

// Expects an SSRC that is not in _inbounds, since emplace would keep an existing entry. Returns
// null when the table is full of live talkers or admission is refused.
InboundRtpProcessor* InboundTalkerTable::addInboundProcessor(uint32_t ssrc)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    auto zombie = _zombies.find(ssrc);
    if (zombie != _zombies.end())
    {
        TAVRIC_LOGD(TAG, "resurrected inbound zombie processor for %u", ssrc);
        // A revived talker skips both the room and the admission checks: it already counted
        // towards the limit while parked.
        Entry entry = std::move(zombie->second);
        _zombies.erase(zombie);
        entry.zombieDeadlineMs = 0;
        entry.processor->onTransitionedFromZombieState();
        // The processor sits behind a unique_ptr, so its address survives the entry's moves
        // between the maps and pointers to it stay good.
        return _inbounds.emplace(ssrc, std::move(entry)).first->second.processor.get();
    }
    if (!makeRoomForTalker())
        return nullptr;
    if (!allowNewRtpProcessor())
    {
        notifyNewInboundProcessorDenied();
        return nullptr;
    }
    notifyNewInboundProcessorAllowed();
    // Every talker plays until its end of transmission.
    TAVRIC_LOGD(TAG, "forced RTP profile mode to jmReleaseOnTxEnd for %u", ssrc);
    // Must be set before the processor is built, because the processor keeps its own const copy of
    // the profile.
    _settings.cfg.rtpProfile.mode = ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd;
    TAVRIC_LOGD(TAG, "created inbound processor for %u", ssrc);
    Entry entry;
    entry.processor = std::make_unique<InboundRtpProcessor>(this, ssrc, _settings.cfg.rtpProfile, _clock);
    return _inbounds.emplace(ssrc, std::move(entry)).first->second.processor.get();
}

// Live and parked talkers share one limit. When it is reached, the parked talker closest to its
// deadline is destroyed; live talkers are never evicted, so a table without zombies refuses the
// newcomer.
bool InboundTalkerTable::makeRoomForTalker()
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    if (_inbounds.size() + _zombies.size() < kMaxTalkers)
        return true;
    if (_zombies.empty())
        return false;
    const auto oldest = std::min_element(_zombies.begin(), _zombies.end(), [](const auto& a, const auto& b) {
        return a.second.zombieDeadlineMs < b.second.zombieDeadlineMs;
    });
    TAVRIC_LOGD(TAG, "removed zombie inbound processor for %u", oldest->first);
    _zombies.erase(oldest);
    return true;
}

// Applies the table's current settings to a talker that has just entered _inbounds. Setters such
// as setRxTag() and setBridged() reach only live talkers, so this is where a revived one catches
// up.
void InboundTalkerTable::prepare(InboundRtpProcessor* processor, uint32_t ssrc, unsigned long context,
                                 std::string_view rtcpCname)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    const ConfigurationObjects::Group& cfg = _settings.cfg;
    processor->setRxTag(_rxTag);
    // Without a speaker or a bridge nothing takes the audio: talkers are tracked, not decoded.
    processor->setDecodeEnabled(_speaker != nullptr || _bridged);
    processor->setRawNotifications(_bridged);
    if (!rtcpCname.empty())
    {
        const std::string cname(rtcpCname);
        TAVRIC_LOGD(TAG, "added inbound processor %p for ssrc %u with rtcp cname '%s'", static_cast<void*>(processor),
                    ssrc, cname.c_str());
    }
    else
    {
        TAVRIC_LOGD(TAG, "added inbound processor %p for ssrc %u", static_cast<void*>(processor), ssrc);
    }
    if (!rtcpCname.empty() || !cfg.anonymousAlias.empty())
        giveCachedAlias(processor, rtcpCname);
    // This context takes the translation's priority ahead of the group's default receive priority,
    // even when that priority is zero. The default is forced only when it is nonzero.
    if (context == 2)
        processor->setForcedPriority(static_cast<uint8_t>(cfg.priorityTranslation.priority));
    else if (cfg.defaultAudioPriority.rx != 0)
        processor->setForcedPriority(cfg.defaultAudioPriority.rx);
    processor->setAliasGenerationPolicy(static_cast<int>(cfg.inboundAliasGenerationPolicy));
}

void InboundTalkerTable::setCachedAlias(uint32_t ssrc, std::string_view rtcpCname)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    // A parked talker takes the name from the cache when it comes back.
    const auto found = _inbounds.find(ssrc);
    if (found != _inbounds.end())
        giveCachedAlias(found->second.processor.get(), rtcpCname);
}

void InboundTalkerTable::giveCachedAlias(InboundRtpProcessor* processor, std::string_view rtcpCname)
{
    // The name the source gave itself over RTCP comes before the group's anonymous one.
    const std::string& anonymous = _settings.cfg.anonymousAlias;
    // The view need not end in a null byte, so it is copied into a string before its C pointer is
    // passed on. With neither name available the cached alias is cleared with null.
    if (!rtcpCname.empty())
        processor->setCachedAlias(std::string(rtcpCname).c_str());
    else
        processor->setCachedAlias(anonymous.empty() ? nullptr : anonymous.c_str());
}

// Mutes a talker whose packet asks for it and whose specializer is among this group's affinities.
// It only ever turns the mute on, and a specializer of zero counts as missing.
void InboundTalkerTable::applySpecializerMute(InboundRtpProcessor* processor, const InboundRtpProcessor::Talker& talker,
                                              uint64_t nowMs)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    if (talker.rxMuted || (talker.extension.flags & RtpUtils::tfRxMuteSpc) == 0)
        return;
    const uint16_t specializer = talker.extension.specializerPresent ? talker.extension.specializer : 0;
    if (specializer == 0)
    {
        if (_specializerMissingLines.admit(nowMs))
            TAVRIC_LOGW(TAG,
                        "received indication of specializer-based RX mute but no specializer is present or indicated%s",
                        _specializerMissingLines.suffix());
        return;
    }
    const std::vector<uint16_t>& affinities = _settings.cfg.specializerAffinities;
    if (std::find(affinities.begin(), affinities.end(), specializer) == affinities.end())
        return;
    if (_specializerMuteLines.admit(nowMs))
        TAVRIC_LOGI(TAG, "received specializer of %u which requires local rx mute%s",
                    static_cast<unsigned>(specializer), _specializerMuteLines.suffix());
    // Outside the log limiter's condition, so the mute applies even when the line is held back.
    processor->setRxMuted(true);
}

void InboundTalkerTable::snapshotReportedStatistics()
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    for (auto& [ssrc, entry] : _inbounds)
        entry.processor->snapshotReportedStatistics();
}

void InboundTalkerTable::checkForExpiredInbounds(uint64_t nowMs)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    // Collected first and parked afterwards, because park() erases from the map this loop walks.
    std::vector<uint32_t> expired;
    for (auto& [ssrc, entry] : _inbounds)
    {
        if (entry.processor->canBeRemoved(nowMs))
            expired.push_back(ssrc);
        else if (_settings.logJitterBufferStats && nowMs - _lastStatsLogMs > kStatsLogSpacingMs)
        {
            _lastStatsLogMs = nowMs;
            entry.processor->logStats();
        }
    }
    if (expired.empty())
        return;
    TAVRIC_LOGD(TAG, "{%p} %s cleanup starting", static_cast<void*>(this), _settings.cfg.name.c_str());
    // The speaker list and the talkers' silence follow once for the whole batch: per talker, a
    // table's worth of talkers falling silent at once cost the queue a square of the table.
    for (uint32_t ssrc : expired)
        park(ssrc, nowMs);
    afterParking(nowMs);
    TAVRIC_LOGD(TAG, "{%p} %s cleanup ended", static_cast<void*>(this), _settings.cfg.name.c_str());
}

void InboundTalkerTable::notifyInboundRtpProcessorDrained(uint32_t ssrc, uint64_t nowMs)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    // With lazy closure a drained talker stays registered with the speaker until
    // checkForExpiredInbounds() finds that it can be removed.
    if (_settings.lazySpeakerClosure)
    {
        TAVRIC_LOGD(TAG, "ignoring notifyInboundRtpProcessorDrained for ssrc %u due to enableLazySpeakerClosure", ssrc);
        return;
    }
    // A talker parked in the meantime gives false here, so a late or repeated notice changes
    // nothing.
    if (park(ssrc, nowMs))
        afterParking(nowMs);
}

// Moves a talker from the live map to the zombies and takes it off the speaker, but leaves the
// group's state alone. The caller must run afterParking() once its batch is done. Returns false if
// the SSRC is not live.
bool InboundTalkerTable::park(uint32_t ssrc, uint64_t nowMs)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    auto found = _inbounds.find(ssrc);
    if (found == _inbounds.end())
        return false;
    Entry entry = std::move(found->second);
    _inbounds.erase(found);
    TAVRIC_LOGD(TAG, "cleanupInboundRtpProcessorAndStopSpeakerIfNecessary for %u {%p}", ssrc,
                static_cast<void*>(entry.processor.get()));
    detachFromSpeaker(entry);
    entry.processor->setAttached(false);
    TAVRIC_LOGD(TAG, "zombified inbound processor for %u", ssrc);
    // A negative lifetime counts as zero. Parked at 10000 with a lifetime of 5000, the talker can
    // go from 15000 on; with -1 it can go from 10000 on.
    entry.zombieDeadlineMs = nowMs + static_cast<uint64_t>(std::max(_settings.cfg.rtpProfile.zombieLifetimeMs, 0));
    entry.processor->onTransitionedToZombieState();
    _zombies[ssrc] = std::move(entry);
    return true;
}

// Needs the parked talkers to be out of _inbounds already: all three steps look only at that map,
// and a departed high-priority talker may let others be heard again.
void InboundTalkerTable::afterParking(uint64_t nowMs)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    makeFinalDeterminationOfRxEnded(nowMs);
    rebuildSpeakerListAndNotify();
    setInboundsSilenceBasedOnPriority();
}

void InboundTalkerTable::removeZombieInbounds(uint64_t nowMs)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    for (auto it = _zombies.begin(); it != _zombies.end();)
    {
        // A time of zero removes every zombie whatever its deadline, which clear() relies on.
        if (nowMs == 0 || it->second.zombieDeadlineMs <= nowMs)
        {
            TAVRIC_LOGD(TAG, "removed zombie inbound processor for %u", it->first);
            it = _zombies.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

void InboundTalkerTable::clear(uint64_t nowMs)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    // The speaker has to let go of every source before the next statement destroys the processors.
    for (auto& [ssrc, entry] : _inbounds)
        detachFromSpeaker(entry);
    _inbounds.clear();
    removeZombieInbounds(0);
    // With the table now empty, this reports the end of reception if one was active. It does
    // nothing otherwise, hence the explicit resets that follow.
    makeFinalDeterminationOfRxEnded(nowMs);
    _remoteActivityMs = 0;
    _remotePriority = 0;
    rebuildSpeakerListAndNotify();
}

bool InboundTalkerTable::hasProcessors() const
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    return !_inbounds.empty();
}

bool InboundTalkerTable::isRxActive() const
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    return _rxActive;
}

size_t InboundTalkerTable::zombieCount() const
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    return _zombies.size();
}

// Ends the group's reception only when no live talker holds it open, and reports that once, since
// _rxActive guards repeats. An end-of-transmission packet alone is not enough for a started
// talker, whose buffered audio may still be playing.
void InboundTalkerTable::makeFinalDeterminationOfRxEnded(uint64_t nowMs)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    if (!_rxActive)
        return;
    for (auto& [ssrc, entry] : _inbounds)
    {
        // A started talker holds reception open until it is parked, as started is cleared only on
        // detaching. With audio disabled, any live entry holds it open.
        if (entry.started || !_settings.cfg.audio.enabled)
            return;
    }
    for (auto& [ssrc, entry] : _inbounds)
    {
        // A talker that never started must have ended or gone quiet for long enough; one that has
        // done neither keeps reception open.
        if (!entry.processor->getTalker().rxEnded && !entry.processor->isLastTsAgedAway(nowMs, 1))
            return;
    }
    _rxActive = false;
    _remoteActivityMs = 0;
    _remotePriority = 0;
    _events->onGroupRxEnded(_settings.groupId.c_str(), nullptr);
}

// Reports the active talkers as JSON, but only when the text differs from the last report, so it
// may be called freely. When the last talker goes, a null list is sent once.
void InboundTalkerTable::rebuildSpeakerListAndNotify()
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    ConfigurationObjects::GroupTalkers talkers;
    for (auto& [ssrc, entry] : _inbounds)
    {
        const InboundRtpProcessor::Talker talker = entry.processor->getTalker();
        if (talker.rxEnded)
            continue;
        const RtpUtils::_ExtendedParsedTavricRtpHeaderExtension_t& ext = talker.extension;
        ConfigurationObjects::TalkerInformation info;
        info.alias = ConfigurationObjects::TalkerInformation::aliasFromWire(ext.alias.bytes, sizeof(ext.alias.bytes));
        info.rxFlags = ext.flags;
        info.txPriority = ext.priority;
        info.txId = ext.transmissionId;
        info.aliasSpecializer = ext.specializerPresent ? ext.specializer : 0;
        info.rxMuted = talker.rxMuted;
        info.ssrc = ssrc;
        // The number is carried over unchanged, so AliasSource_t and the reported enum must keep
        // matching values.
        info.manufacturedAliasType =
            static_cast<ConfigurationObjects::TalkerInformation::ManufacturedAliasType_t>(talker.aliasSource);
        info.nodeId = nodeIdText(ext.nodeId);
        talkers.add(info);
    }
    if (!talkers.list.empty())
    {
        const std::string text = talkers.serialize();
        if (text != _lastTalkersJson)
        {
            _lastTalkersJson = text;
            _events->onGroupRxSpeakersChanged(_settings.groupId.c_str(), text.c_str(), nullptr);
        }
    }
    else if (!_lastTalkersJson.empty())
    {
        _lastTalkersJson.clear();
        _events->onGroupRxSpeakersChanged(_settings.groupId.c_str(), nullptr, nullptr);
    }
}

// Leaves only the talkers of the highest priority audible: with priorities 3, 5 and 5 the first is
// silenced. Two passes are needed because the highest value is known only after all have been
// read.
void InboundTalkerTable::setInboundsSilenceBasedOnPriority()
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    uint8_t highest = 0;
    std::vector<std::pair<InboundRtpProcessor*, uint8_t>> priorities;
    for (auto& [ssrc, entry] : _inbounds)
    {
        const uint8_t priority = entry.processor->getTalker().extension.priority;
        priorities.emplace_back(entry.processor.get(), priority);
        highest = std::max(highest, priority);
    }
    size_t silenced = 0;
    for (auto& [processor, priority] : priorities)
    {
        processor->setSilenced(priority < highest);
        silenced += priority < highest ? 1 : 0;
    }
    TAVRIC_LOGD(TAG, "{%p} %s setInboundsSilenceBasedOnPriority processed %zu inbounds, %zu silenced, %zu unsilenced",
                static_cast<void*>(this), _settings.cfg.name.c_str(), priorities.size(), silenced,
                priorities.size() - silenced);
}

// Nothing is pushed to the processors: getSourceAudioTraits() looks the rules up on each call, so
// a new set takes effect at the next one.
bool InboundTalkerTable::setRules(const char* json)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    return _rules.replace(json);
}

// These values apply to talkers without a rule of their own; the mute applies to every talker.
void InboundTalkerTable::setOutputTraits(bool muted, int left, int right, int gain)
{
    _outputMuted = muted;
    _outputLeft = left;
    _outputRight = right;
    _outputGain = gain;
}

void InboundTalkerTable::setRxTag(uint16_t tag)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    // Kept for talkers still to come, which receive it in prepare(), as well as passed to the live
    // ones below.
    _rxTag = tag;
    for (auto& [ssrc, entry] : _inbounds)
        entry.processor->setRxTag(tag);
}

bool InboundTalkerTable::shouldIgnoreBasedOnHeaderExtension(
    const RtpUtils::_ExtendedParsedTavricRtpHeaderExtension_t* ext)
{
    for (const ConfigurationObjects::Source& source : _settings.cfg.ignoreSources)
    {
        const bool hasNodeId =
            std::any_of(source.nodeIdBytes.begin(), source.nodeIdBytes.end(), [](uint8_t b) { return b != 0; });
        // A source with a node id is matched on that alone; its alias is not tried when the id
        // differs.
        if (hasNodeId)
        {
            if (std::memcmp(source.nodeIdBytes.data(), ext->nodeId.bytes, 16) == 0)
                return true;
        }
        else if (!source.alias.empty() && std::memcmp(source.paddedAlias.data(), ext->alias.bytes, 16) == 0)
        {
            return true;
        }
    }
    return false;
}

// The first matching entry wins, and a type without one passes through unchanged. Both takeAudio()
// and the processors use it, so the support check sees the translated type.
uint16_t InboundTalkerTable::translatedRtpPayloadTypeForInbound(uint16_t payloadType)
{
    for (const ConfigurationObjects::RtpPayloadTypeTranslation& t : _settings.cfg.inboundRtpPayloadTypeTranslations)
    {
        if (t.external == payloadType)
            return t.tavric;
    }
    return payloadType;
}

std::unique_ptr<IDecoder> InboundTalkerTable::getDecoderByPayloadType(uint16_t payloadType)
{
    return _engine->getPayloadManager().getDecoderByPayloadType(payloadType);
}

PooledPtr<RtpPacket> InboundTalkerTable::allocateRtpPacket() { return _engine->allocateRtpPacket(); }

ReferencePtr<TimelineEvent> InboundTalkerTable::allocateInboundAudioEvent()
{
    return _settings.allocateAudioEvent ? _settings.allocateAudioEvent() : nullptr;
}

void InboundTalkerTable::announceTimelineEvent(TimelineEvent* event, bool started)
{
    if (_settings.announceTimelineEvent)
        _settings.announceTimelineEvent(event, started);
}

void InboundTalkerTable::getSourceAudioTraits(InboundRtpProcessor* processor, bool* muted, int* left, int* right,
                                              int* gain)
{
    // A talker's rule can add a mute but cannot lift this one. Its levels and gain, however,
    // replace the group's entirely.
    const bool groupMuted = _outputMuted || _halfDuplexTransmitting;
    const InboundRtpProcessor::Talker talker = processor->getTalker();
    TalkerAudioRules::Rule rule;
    if (_rules.find(talker.extension.alias, talker.extension.nodeId, processor->getSsrc(), &rule))
    {
        *muted = groupMuted || rule.muted;
        *left = rule.left;
        *right = rule.right;
        *gain = rule.gain;
        return;
    }
    *muted = groupMuted;
    *left = _outputLeft;
    *right = _outputRight;
    *gain = _outputGain;
}

// Only passes the notice on. The call can come from the speaker's thread or from within
// pollForBridging()'s loop, where parking the talker at once would change the map during the walk.
void InboundTalkerTable::onInboundRtpProcessorDrained(uint32_t ssrc)
{
    if (_settings.queueDrained)
        _settings.queueDrained(ssrc);
}

// Reports one talker's audio together with its SSRC and skips empty polls, whereas onAudioServed()
// passes audio on without saying whose it is.
void InboundTalkerTable::onAudioPolled(const InboundRtpProcessor* processor, const short* pcm, size_t samples)
{
    if (_settings.audioPolled && samples > 0)
        _settings.audioPolled(processor->getSsrc(), pcm, samples);
}

void InboundTalkerTable::onRtpHeaderExtensionReceived(const InboundRtpProcessor* processor, const uint8_t* data,
                                                      size_t size)
{
    if (_settings.extensionReceived && size > 0)
        _settings.extensionReceived(processor->getSsrc(), data, size);
}

void InboundTalkerTable::onAudioServed(const short* pcm, size_t samples)
{
    if (_settings.audioServed)
        _settings.audioServed(pcm, samples);
}
