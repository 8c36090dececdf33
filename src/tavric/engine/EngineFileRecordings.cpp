// File recordings run on the caller's queue ("apiCallQ"), not as tasks: the recording itself
// waits for "engineMainQ" to take the microphone, subscribe and unsubscribe, since captured
// blocks reach the recording there.

#include <functional>

#include "configuration/records/DiscoveryRecords.h"
#include "shared/base/Logger.h"
#include "tavric/engine/Engine.h"

namespace
{
    constexpr const char* TAG = "Engine";
    constexpr int32_t kPcmCodec = 5;
}

// Work is split between two threads: the main queue makes the microphone and reads key and policy,
// then the calling thread builds and starts the recording under _fileRecordingsLock.
void Engine::beginFileRecording(const char* requestJson)
{
    ConfigurationObjects::FileRecordingRequest request;
    if (requestJson == nullptr || !request.deserialize(requestJson))
    {
        // A null or unreadable request is not refused here. Clearing it drops fields that a failed
        // parse may have filled before it stopped.
        request.clear();
    }

    AudioInput* microphone = nullptr;
    uint32_t pcmKey = 0;
    int rate = 0;
    int channels = 0;
    // The lambda writes to locals of this function by reference, which holds only because the call
    // waits. If the engine is not started, microphone stays null and the check below returns.
    _mainQueue->submitAndWait("beginFileRecording", [&] {
        if (!_started)
            return;
        microphone = createAudioInput(0);
        pcmKey = _payloadManager.keyOfCoderCode(kPcmCodec);
        rate = _policy.audio.internalRate;
        channels = _policy.audio.internalChannels;
    });
    if (microphone == nullptr)
    {
        TAVRIC_LOGE(TAG, "cannot create audio device for recording");
        return;
    }

    _FileRecording_t entry;
    entry.microphone = ReferencePtr<AudioInput>(microphone);
    // Held from the duplicate check until the entry is stored, start() included. Two calls with
    // one id cannot both pass, and endFileRecording cannot look for the id in between.
    std::unique_lock<std::mutex> guard(_fileRecordingsLock);
    if (_fileRecordings.count(request.id) != 0)
    {
        // The running one keeps its microphone and can still be ended.
        TAVRIC_LOGE(TAG, "beginFileRecording/recording '%s' is already running", request.id.c_str());
        // Released first because finishFileRecording waits for the main queue. This entry has a
        // microphone but no feed or recording yet, and resetting those empty pointers does
        // nothing.
        guard.unlock();
        finishFileRecording(std::move(entry));
        onAudioRecordingFailed(request.id.c_str(), "{}");
        return;
    }
    // The recording gets a raw pointer to the feed. The feed is on the heap, so its address stays
    // the same when the entry moves into the map.
    entry.feed = std::make_unique<RecordingMicrophoneFeed>(*this, microphone, pcmKey);
    entry.recording =
        std::make_unique<FileRecording>(entry.feed.get(), request.fileName, request.maxMs, rate, channels);
    const bool started = entry.recording->start();
    // A recording that failed stays until it is ended, like one that runs.
    _fileRecordings[request.id] = std::move(entry);
    guard.unlock();
    if (started)
        onAudioRecordingStarted(request.id.c_str(), "{}");
    else
        onAudioRecordingFailed(request.id.c_str(), "{}");
}

// Takes the entry out under the lock and stops it after unlocking. A second call for the same id
// finds nothing and returns without a notification.
void Engine::endFileRecording(const char* id)
{
    std::unique_lock<std::mutex> guard(_fileRecordingsLock);
    auto found = _fileRecordings.find(id == nullptr ? "" : id);
    if (found == _fileRecordings.end())
        return;
    _FileRecording_t entry = std::move(found->second);
    // Copied before the erase, which destroys the key that the notification still needs.
    const std::string recordingId = found->first;
    _fileRecordings.erase(found);
    guard.unlock();
    finishFileRecording(std::move(entry));
    onAudioRecordingEnded(recordingId.c_str(), "{}");
}

void Engine::finishFileRecording(_FileRecording_t entry)
{
    // Stopping unsubscribes and writes the file; only then may the feed go.
    entry.recording.reset();
    entry.feed.reset();
    // The microphone is the main queue's: it is given back and let go there.
    _mainQueue->submitAndWait("destroyAudioInputOfRecording", [this, &entry] {
        destroyAudioInput(entry.microphone.get());
        entry.microphone = nullptr;
    });
}

// The ids are copied first because endFileRecording takes the same lock and erases from the map
// being walked. A recording begun after the copy is not ended here.
void Engine::endAllFileRecordings()
{
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> guard(_fileRecordingsLock);
        for (const auto& entry : _fileRecordings)
            ids.push_back(entry.first);
    }
    for (const std::string& id : ids)
        endFileRecording(id.c_str());
}

void Engine::setAudioRecordingNotificationSubscriber(IAudioRecordingNotifications* subscriber)
{
    // Written on the main queue, where relayRecordingEvent reads it, so the pointer needs no lock.
    queueOnMain("setAudioRecordingNotificationSubscriber",
                [this, subscriber] { _audioRecordingSubscriber = subscriber; });
}

// Shared body of the three events below. Both texts are copied because the task can run after the
// caller's pointers are gone, and the subscriber is tested when the task runs, not when it is
// queued.
void Engine::relayRecordingEvent(const char* name, const char* id, const char* json,
                                 void (IAudioRecordingNotifications::*operation)(const char*, const char*))
{
    queueOnMain(name, [this, operation, id = std::string(id == nullptr ? "" : id),
                       json = std::string(json == nullptr ? "" : json)] {
        if (_audioRecordingSubscriber != nullptr)
            std::invoke(operation, _audioRecordingSubscriber, id.c_str(), json.c_str());
    });
}

void Engine::onAudioRecordingStarted(const char* id, const char* json)
{
    relayRecordingEvent("onAudioRecordingStarted", id, json, &IAudioRecordingNotifications::onAudioRecordingStarted);
}

void Engine::onAudioRecordingFailed(const char* id, const char* json)
{
    relayRecordingEvent("onAudioRecordingFailed", id, json, &IAudioRecordingNotifications::onAudioRecordingFailed);
}

void Engine::onAudioRecordingEnded(const char* id, const char* json)
{
    relayRecordingEvent("onAudioRecordingEnded", id, json, &IAudioRecordingNotifications::onAudioRecordingEnded);
}
