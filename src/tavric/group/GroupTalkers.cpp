// The group's side of its remote talkers: the table's wiring, expiry and output traits.

#include <algorithm>

#include "shared/base/Logger.h"
#include "tavric/group/Group.h"
#include "tavric/group/GroupClock.h"
#include "tavric/group/GroupEngine.h"

// Wires the talker table to the group. The callbacks hold a plain pointer to the group, which owns
// the table. Work that touches the group's state from another thread goes through queueTask.
void Group::createTalkerTable(IGroupReceiveEvents* events)
{
    const ConfigurationObjects::EnginePolicy& policy = _engine->getPolicy();
    InboundTalkerTable::Settings settings;
    settings.groupId = _id;
    settings.cfg = _cfg;
    settings.lazySpeakerClosure = policy.internals.enableLazySpeakerClosure;
    settings.logJitterBufferStats = policy.networking.logRtpJitterBufferStats;
    settings.allocateAudioEvent = [this]() -> ReferencePtr<TimelineEvent> {
        return allocateAudioEvent(ConfigurationObjects::TimelineEvent::dirReceived);
    };
    settings.announceTimelineEvent = [this](TimelineEvent* event, bool started) {
        announceTimelineEvent(event, started);
    };
    // The speaker's thread: the removal runs on "engineMainQ" with the group held.
    settings.queueDrained = [this](uint32_t ssrc) {
        queueTask("notifyInboundRtpProcessorDrained", [this, ssrc] { notifyInboundRtpProcessorDrained(ssrc); });
    };
    // Metered directly on the calling thread, without a copy or a queued task.
    settings.audioServed = [this](const short* pcm, size_t samples) {
        if (_outputPower != nullptr)
            _outputPower->addBlock(pcm, samples);
    };
    // Copied where they arrive (the speaker's thread for audio) and handed over on "engineMainQ".
    settings.audioPolled = [this](uint32_t ssrc, const short* pcm, size_t samples) {
        queueTask("onAudioPolled", [this, ssrc, audio = std::vector<int16_t>(pcm, pcm + samples)] {
            handToBridgingTargets(ssrc, {}, audio);
        });
    };
    settings.extensionReceived = [this](uint32_t ssrc, const uint8_t* data, size_t size) {
        queueTask("onRtpHeaderExtensionReceived", [this, ssrc, header = std::vector<uint8_t>(data, data + size)] {
            handToBridgingTargets(ssrc, header, {});
        });
    };
    _talkers = std::make_unique<InboundTalkerTable>(std::move(settings), _engine, events);
    // Brings in mute, volume and gain values that were set while there was no table.
    updateTalkerOutputTraits();
}

void Group::notifyInboundRtpProcessorDrained(uint32_t ssrc)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    if (_talkers != nullptr)
        _talkers->notifyInboundRtpProcessorDrained(ssrc, GroupClock::nowMs());
}

void Group::startInboundCheckTimer()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    if (_inboundCheckScheduled)
        return;
    // An interval of 0 or less in the policy becomes 1 ms.
    const uint64_t interval =
        static_cast<uint64_t>(std::max(_engine->getPolicy().internals.rtpExpirationCheckIntervalMs, 1));
    // The task's reference keeps the group alive until it has run. The flag takes the result of
    // the submission, so after a refused one a later call can try again.
    _inboundCheckScheduled = _mainQueue->submitDelayed(
        "checkForExpiredInbounds", interval, [self = ReferencePtr<Group>(this)] { self->checkForExpiredInbounds(); });
}

void Group::checkForExpiredInbounds()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    // Cleared before anything else, or startInboundCheckTimer below would take the timer as still
    // pending and not arm it. The timer is single-shot and rearmed only while the table has
    // processors, so a group without talkers runs none.
    _inboundCheckScheduled = false;
    if (_talkers == nullptr)
        return;
    _talkers->checkForExpiredInbounds(GroupClock::nowMs());
    if (_talkers->hasProcessors())
        startInboundCheckTimer();
}

void Group::updateTalkerOutputTraits()
{
    if (_talkers != nullptr)
        _talkers->setOutputTraits(_cfg.audio.outputMuted, _rxVolumeLeft, _rxVolumeRight, _cfg.audio.outputGain);
}
