/*
 * Starts and stops microphones as subscribers come and go, moves samples between the application
 * and its own devices, and reports group power levels from a timer. A microphone starts with its
 * first subscriber; when the last one leaves, it stops at once or waits in _delayedMicrophones
 * until checkOnDelayedAudioInputs finds its deadline passed. Subscriptions and delays belong to
 * the main queue, while getSpeaker and getMicrophone take _audioRegistryLock because the buffer
 * calls also look devices up from other threads. audioSystemShutdown stops the devices but leaves
 * them registered; releaseAudioDevices drops the references and itself calls no stop().
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include "shared/base/Logger.h"
#include "tavric/audio/device/ApplicationDevices.h"
#include "tavric/audio/device/CachedAudioResource.h"
#include "tavric/engine/Engine.h"

namespace
{
    constexpr const char* TAG = "Engine";
    // 100,000,000 ns is 100 ms, so ten reports a second. The value also identifies the timer:
    // registering, unregistering and the tick handler must all use the same number.
    constexpr uint64_t kPowerReportIntervalNs = 100000000;
    // What a write or read for ids that name no application device answers.
    constexpr int kNoSuchInstance = -5;

    // Packs both ids into one map key, the device above the instance: device 1 with instance 2
    // gives 0x10002. The casts through uint16_t stop a negative id from extending its sign over
    // the other half, so device -1 with instance 3 gives 0xFFFF0003.
    uint64_t applicationKey(int16_t deviceId, int16_t instanceId)
    {
        return static_cast<uint64_t>(static_cast<uint16_t>(deviceId)) << 16 | static_cast<uint16_t>(instanceId);
    }
}

std::unique_ptr<IEncoder> Engine::createEncoderForKey(uint32_t key, bool allowDtx)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    return _payloadManager.getEncoderByKey(key, allowDtx);
}

void Engine::releaseAudioDevices()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    // Dropped without a stop(): a caller that wants waiting microphones closed runs
    // stopAllDelayedAudioInputs before this.
    _delayedMicrophones.clear();
    std::map<uint64_t, ReferencePtr<AudioOutput>> speakers;
    std::map<uint64_t, ReferencePtr<AudioInput>> microphones;
    {
        // The maps are emptied by swapping, so the lock covers just the exchange. The references
        // are let go when the locals die at the end of the function, and a device destroyed by
        // that runs its destructor with the lock free.
        std::lock_guard<std::recursive_mutex> guard(_audioRegistryLock);
        speakers.swap(_speakers);
        microphones.swap(_microphones);
    }
    clearAudioDeviceRegistry();
}

// Returns true when the subscriber is registered and the microphone is running or was started
// before. Every false leaves the subscriber unregistered by this call, so the caller has nothing
// to undo.
bool Engine::subscribeToAudioInput(AudioInput* microphone, IAudioCapturedNotification* subscriber)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    if (microphone == nullptr || subscriber == nullptr)
        return false;
    // Key 0 stands for no usable encoder. It is checked before registration, so a refusal here
    // needs no rollback.
    if (subscriber->onAudioCaptureQueryEncoderKey() == 0)
    {
        TAVRIC_LOGE(TAG, "subscribeToAudioInput: encoder type for target is invalid");
        return false;
    }
    bool added = false;
    bool failed = false;
    const size_t count = microphone->registerNotificationTarget(subscriber, &added, &failed);
    if (failed)
    {
        TAVRIC_LOGE(TAG, "registerNotificationTarget failed - input subscription abandoned");
        return false;
    }
    // The device is started just for the first target. A second subscriber gives a count of 2, and
    // a repeated one leaves added false; both share the microphone as it is.
    if (added && count == 1)
    {
        // A microphone waiting for closure is taken off the list before it is used again;
        // otherwise the old deadline would stop it under its new subscriber.
        removeDelayedAudioInput(microphone);
        if (!microphone->start())
        {
            // The caller takes the refusal as no subscription and never unsubscribes.
            bool found = false;
            microphone->unregisterNotificationTarget(subscriber, &found);
            // The entry removed above is replaced by one with a fresh deadline, so the microphone
            // still gets its stop() later.
            if (_policy.internals.delayedMicrophoneClosureSecs > 0)
                addDelayedAudioInput("subscribeToAudioInput", microphone);
            return false;
        }
    }
    return true;
}

void Engine::unsubscribeFromAudioInput(AudioInput* microphone, IAudioCapturedNotification* subscriber)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    if (microphone == nullptr || subscriber == nullptr)
        return;
    bool found = false;
    // Other subscribers still listen, so the microphone must keep running.
    if (microphone->unregisterNotificationTarget(subscriber, &found) > 0)
        return;
    // A delay of 0 or less closes at once. From 1 second up the device stays open, and a
    // subscriber returning in time finds it still on the waiting list.
    if (_policy.internals.delayedMicrophoneClosureSecs < 1)
    {
        TAVRIC_LOGD(TAG, "unsubscribeFromAudioInput closing microphone");
        microphone->stop();
        return;
    }
    addDelayedAudioInput("unsubscribeFromAudioInput", microphone);
}

// Keeps at most one entry per microphone: a second call moves the deadline instead of adding a
// duplicate, which would stop the device twice.
void Engine::addDelayedAudioInput(const char* who, AudioInput* microphone)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    const int seconds = _policy.internals.delayedMicrophoneClosureSecs;
    // Seconds are widened before the multiplication, which would overflow a 32-bit int from
    // 2,147,484 seconds on. At 10,000 ms with a 5 second delay the deadline is 15,000 ms.
    const int64_t deadline = TimerManager::getNowMs() + static_cast<int64_t>(seconds) * 1000;
    for (_DelayedMicrophone_t& delayed : _delayedMicrophones)
    {
        if (delayed.microphone.get() == microphone)
        {
            TAVRIC_LOGD(TAG, "%s delaying microphone closure of %p for %d seconds (already previously delayed)", who,
                        static_cast<void*>(microphone), seconds);
            delayed.deadlineMs = deadline;
            return;
        }
    }
    TAVRIC_LOGD(TAG, "%s delaying microphone closure of %p for %d seconds", who, static_cast<void*>(microphone),
                seconds);
    // The entry holds its own reference, so the microphone outlives its removal from the registry
    // until the delayed stop() has run.
    _delayedMicrophones.push_back({ReferencePtr<AudioInput>(microphone), deadline});
}

// Does nothing for a microphone that is not waiting, so callers need not check first. It does not
// stop the device.
void Engine::removeDelayedAudioInput(AudioInput* microphone)
{
    _delayedMicrophones.erase(std::remove_if(_delayedMicrophones.begin(), _delayedMicrophones.end(),
                                             [microphone](const _DelayedMicrophone_t& delayed) {
                                                 return delayed.microphone.get() == microphone;
                                             }),
                              _delayedMicrophones.end());
}

void Engine::checkOnDelayedAudioInputs(int64_t now)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    for (auto it = _delayedMicrophones.begin(); it != _delayedMicrophones.end();)
    {
        // A deadline equal to now is due: 15,000 is kept at 14,999 and stopped at 15,000.
        if (it->deadlineMs > now)
        {
            ++it;
            continue;
        }
        TAVRIC_LOGD(TAG, "checkOnDelayedAudioInputs stopping %p", static_cast<void*>(it->microphone.get()));
        it->microphone->stop();
        // erase() hands back the next entry, which keeps the loop valid. The reference goes here,
        // after the stop() that needs it.
        it = _delayedMicrophones.erase(it);
    }
}

// Closes the waiting microphones without regard to their deadlines.
void Engine::stopAllDelayedAudioInputs()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    for (_DelayedMicrophone_t& delayed : _delayedMicrophones)
    {
        TAVRIC_LOGD(TAG, "stopAllDelayedAudioInputs stopping %p", static_cast<void*>(delayed.microphone.get()));
        delayed.microphone->stop();
    }
    _delayedMicrophones.clear();
}

void Engine::audioSystemShutdown()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    if (!_policy.audio.enabled)
        return;
    TAVRIC_LOGD(TAG, "audioSystemShutdown starting");
    TAVRIC_LOGD(TAG, "shutting down speakers ..........");
    for (const auto& entry : _speakers)
    {
        TAVRIC_LOGD(TAG, "{%p} shutting down speaker device %d", static_cast<void*>(entry.second.get()),
                    entry.second->getDeviceId());
        // Sources are detached before the stop, so the speaker has none left to draw on while it
        // closes.
        entry.second->unregisterAllSources();
        entry.second->stop();
    }
    TAVRIC_LOGD(TAG, "shutting down microphones ..........");
    for (const auto& entry : _microphones)
    {
        TAVRIC_LOGD(TAG, "{%p} shutting down microphone device %d", static_cast<void*>(entry.second.get()),
                    entry.second->getDeviceId());
        entry.second->stop();
    }
    TAVRIC_LOGD(TAG, "audioSystemShutdown done");
}

// Loads a file once and then hands out the same object for that path. A failed load is not
// remembered, so the next call tries the file again.
ReferencePtr<CachedAudioResource> Engine::getAudioResource(const char* path)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    if (path == nullptr)
        return nullptr;
    auto found = _audioResources.find(path);
    if (found != _audioResources.end())
        return found->second;
    auto resource = makeReferenced<CachedAudioResource>();
    if (!resource->load(path))
    {
        TAVRIC_LOGW(TAG, "getAudioResource could not load '%s'", path);
        return nullptr;
    }
    _audioResources[path] = resource;
    return resource;
}

// Matches both ids exactly, unlike getMicrophone, which can fall back to another instance.
ReferencePtr<AudioOutput> Engine::getSpeaker(int16_t deviceId, int16_t instanceId)
{
    std::lock_guard<std::recursive_mutex> guard(_audioRegistryLock);
    auto found = _speakers.find(applicationKey(deviceId, instanceId));
    return found == _speakers.end() ? nullptr : found->second;
}

ReferencePtr<AudioInput> Engine::getMicrophone(int16_t deviceId, int16_t instanceId)
{
    std::lock_guard<std::recursive_mutex> guard(_audioRegistryLock);
    auto found = _microphones.find(applicationKey(deviceId, instanceId));
    if (found != _microphones.end())
        return found->second;
    // Without an exact match, a nonzero device id is enough: the first registered microphone
    // reporting that id is taken, whatever its instance. Device 0 is excluded from this fallback.
    if (deviceId == 0)
        return nullptr;
    for (const auto& entry : _microphones)
        if (entry.second->getDeviceId() == deviceId)
            return entry.second;
    return nullptr;
}

// Answers 0 once the samples are queued, which does not mean the microphone has consumed them. An
// answer of -1 means no buffer could be allocated, and nothing is queued.
int Engine::audioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* samples, size_t count)
{
    // Only an application microphone takes the application's samples: a write that would reach none
    // is refused, not reported as queued.
    if (dynamic_cast<ApplicationMicrophone*>(getMicrophone(deviceId, instanceId).get()) == nullptr)
        return kNoSuchInstance;
    ReferencePtr<ReferencedBuffer> buffer = allocateInputAudioReferencedBuffer(samples, count);
    if (!buffer)
        return -1;
    queueOnMain("audioDeviceWriteBuffer", [this, deviceId, instanceId, buffer = std::move(buffer)] {
        // The microphone may have closed since the call.
        const ReferencePtr<AudioInput> microphone = getMicrophone(deviceId, instanceId);
        // The type is tested again because the second lookup may return another device than the
        // first. The payload length is in bytes, so 640 bytes are passed on as 320 samples.
        if (auto* application = dynamic_cast<ApplicationMicrophone*>(microphone.get()))
            application->readFrom(reinterpret_cast<const int16_t*>(buffer->payload.data),
                                  buffer->payload.length / sizeof(int16_t));
    });
    return 0;
}

int Engine::audioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* samples, size_t count)
{
    if (TaskExecutor::current() == _mainQueue.get())
    {
        // The read waits for this queue's next poll of the speaker, which could never come.
        TAVRIC_LOGE(TAG, "audioDeviceReadBuffer cannot be called on the engine's main queue");
        return 0;
    }
    // The lock is let go before the read, which waits for "engineMainQ".
    const ReferencePtr<AudioOutput> speaker = getSpeaker(deviceId, instanceId);
    auto* application = dynamic_cast<ApplicationSpeaker*>(speaker.get());
    if (application == nullptr)
        return kNoSuchInstance;
    return static_cast<int16_t>(application->readInto(samples, count));
}

void Engine::beginGroupPcmPowerTracking(const char* id)
{
    queueOnMain("beginGroupPcmPowerTracking", [this, id = std::string(id == nullptr ? "" : id)] {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            TAVRIC_LOGW(TAG, "beginGroupPcmPowerTracking/group '%s' not found", id.c_str());
            return;
        }
        TAVRIC_LOGD(TAG, "beginGroupPcmPowerTracking/starting pcm power tracking on group '%s'", id.c_str());
        // Asked before this group's own flags are set; afterwards the answer would always be true
        // and the timer would never be registered.
        const bool timerRunning = anyGroupTracksPcmPower();
        group->trackInputPcmPower(true);
        group->trackOutputPcmPower(true);
        if (timerRunning)
            return;
        TAVRIC_LOGD(TAG, "beginGroupPcmPowerTracking/no existing pcm power tracking, starting timer");
        registerForCoreTimer(this, kPowerReportIntervalNs);
    });
}

void Engine::endGroupPcmPowerTracking(const char* id)
{
    queueOnMain("endGroupPcmPowerTracking", [this, id = std::string(id == nullptr ? "" : id)] {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            TAVRIC_LOGW(TAG, "endGroupPcmPowerTracking/group '%s' not found", id.c_str());
            return;
        }
        TAVRIC_LOGD(TAG, "endGroupPcmPowerTracking/ending pcm power tracking on group '%s'", id.c_str());
        group->trackInputPcmPower(false);
        group->trackOutputPcmPower(false);
        // Asked after this group's flags are cleared, so the timer goes with the last tracked
        // group and not before.
        if (anyGroupTracksPcmPower())
            return;
        TAVRIC_LOGD(TAG, "endGroupPcmPowerTracking/no more pcm power tracking, stopping timer");
        unregisterFromHigResTimer(this, kPowerReportIntervalNs);
    });
}

// Tracking in one direction is enough. The flags on the groups are the sole record of whether the
// timer is wanted; no separate counter is kept.
bool Engine::anyGroupTracksPcmPower() const
{
    return std::any_of(_groups.begin(), _groups.end(), [](const auto& entry) {
        return entry.second->isTrackingInputPcmPower() || entry.second->isTrackingOutputPcmPower();
    });
}

void Engine::onHighResTimerTick(uint64_t intervalNs, uint64_t)
{
    // The engine could be registered for other intervals too, so a tick of a different length
    // produces no report.
    if (intervalNs == kPowerReportIntervalNs)
        produceGroupPcmPowerLevelReport();
}

void Engine::produceGroupPcmPowerLevelReport()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    // Built as an array with one object per tracked group, with the keys in insertion order: id,
    // in, out. If tracking ended after the tick was queued, the report can be an empty array.
    nlohmann::ordered_json report = nlohmann::ordered_json::array();
    for (const auto& entry : _groups)
    {
        const Group& group = *entry.second;
        if (!group.isTrackingInputPcmPower() && !group.isTrackingOutputPcmPower())
            continue;
        nlohmann::ordered_json item;
        item["id"] = group.getId();
        item["in"] = group.getInputPcmPower();
        item["out"] = group.getOutputPcmPower();
        report.push_back(std::move(item));
    }
    // The text is a temporary that dies with this statement; the relay copies it before it queues
    // the event.
    onEngineGroupByGroupPcmPowerLevels(report.dump().c_str());
}
