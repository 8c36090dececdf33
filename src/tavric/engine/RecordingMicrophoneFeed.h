#pragma once

#include <cstddef>
#include <cstdint>

#include "tavric/audio/AudioInterfaces.h"
#include "tavric/engine/FileRecording.h"

class AudioInput;
class Engine;

// Feeds one file recording from one of the engine's microphones. Subscribing, unsubscribing and
// every captured block run on "engineMainQ", so once unsubscribe returns no block reaches the
// recording again and the caller may delete it.
class RecordingMicrophoneFeed : public IRecordingMicrophone, public IAudioCapturedNotification
{
public:
    // The microphone is held by the caller for the feed's life; the key is linear PCM's.
    RecordingMicrophoneFeed(Engine& engine, AudioInput* microphone, uint32_t pcmEncoderKey);
    ~RecordingMicrophoneFeed() override;
    RecordingMicrophoneFeed(const RecordingMicrophoneFeed&) = delete;
    RecordingMicrophoneFeed& operator=(const RecordingMicrophoneFeed&) = delete;

    // The caller's queue, never "engineMainQ"; both wait for it.
    bool subscribe(FileRecording* recording) override;
    void unsubscribe(FileRecording* recording) override;

    // "engineMainQ".
    bool onAudioCapturePreEncode(const int16_t* pcm, size_t count, AudioUtils::Vad::VadResult_t vad) override;
    void onEncodedAudioCaptured(const uint8_t*, size_t, size_t, AudioUtils::Vad::VadResult_t) override {}
    uint32_t onAudioCaptureQueryEncoderKey() override { return _pcmEncoderKey; }
    uint32_t onAudioCaptureQueryEncoderFramingSize() override { return 20; }
    int onAudioCaptureQueryEncoderBlockCount() override { return 0; }
    bool onAudioCaptureQueryEncoderAllowDtx() override { return false; }
    void onAudioCaptureProvidedInfo(uint16_t, uint16_t, uint16_t, uint16_t, double) override {}

private:
    Engine& _engine;
    AudioInput* const _microphone;
    const uint32_t _pcmEncoderKey;
    // "engineMainQ".
    FileRecording* _recording = nullptr;
};
