#include "tavric/engine/RecordingMicrophoneFeed.h"

#include "tavric/engine/Engine.h"

RecordingMicrophoneFeed::RecordingMicrophoneFeed(Engine& engine, AudioInput* microphone, uint32_t pcmEncoderKey)
    : _engine(engine), _microphone(microphone), _pcmEncoderKey(pcmEncoderKey)
{}

// A recording that was never unsubscribed (the engine's queue already closed) is not fed again:
// the queue runs nothing more.
RecordingMicrophoneFeed::~RecordingMicrophoneFeed() = default;

bool RecordingMicrophoneFeed::subscribe(FileRecording* recording)
{
    bool subscribed = false;
    _engine.getMainQueue()->submitAndWait("subscribeFileRecording", [&] {
        _recording = recording;
        subscribed = _engine.subscribeToAudioInput(_microphone, this);
        if (!subscribed)
        {
            // A microphone that failed to start keeps its new target: take it back.
            _engine.unsubscribeFromAudioInput(_microphone, this);
            _recording = nullptr;
        }
    });
    return subscribed;
}

void RecordingMicrophoneFeed::unsubscribe(FileRecording*)
{
    _engine.getMainQueue()->submitAndWait("unsubscribeFileRecording", [this] {
        _engine.unsubscribeFromAudioInput(_microphone, this);
        _recording = nullptr;
    });
}

bool RecordingMicrophoneFeed::onAudioCapturePreEncode(const int16_t* pcm, size_t count, AudioUtils::Vad::VadResult_t)
{
    TAVRIC_DCHECK_ON_QUEUE(_engine.getMainQueue());
    if (_recording != nullptr)
    {
        _recording->onAudioCapturePreEncode(pcm, count);
    }
    return false;
}
