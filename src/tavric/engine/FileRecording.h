#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/base/ReferencePtr.h"
#include "shared/timeline/AudioRecordingBuffer.h"

class FileRecording;

// What a file recording needs of a microphone: to be fed its captured audio, and to stop being
// fed. The engine feeds it from its microphones (RecordingMicrophoneFeed).
class IRecordingMicrophone
{
public:
    virtual ~IRecordingMicrophone() = default;
    virtual bool subscribe(FileRecording* recording) = 0;
    virtual void unsubscribe(FileRecording* recording) = 0;
};

// Who hears of file recordings starting, failing and ending (the texts are JSON).
class IAudioRecordingNotifications
{
public:
    virtual ~IAudioRecordingNotifications() = default;
    virtual void onAudioRecordingStarted(const char* id, const char* json) = 0;
    virtual void onAudioRecordingFailed(const char* id, const char* json) = 0;
    virtual void onAudioRecordingEnded(const char* id, const char* json) = 0;
};

// One file recording: at most 60 seconds of the microphone into a WAVE file, written when it
// stops. The file name "null" subscribes and keeps nothing. Samples arrive on the capture
// thread; the buffer's lock orders them against the stop.
class FileRecording
{
public:
    static constexpr uint32_t kMaxMs = 60000;
    static constexpr const char* kNoFile = "null";

    FileRecording(IRecordingMicrophone* microphone, std::string fileName, uint32_t maxMs, int samplingRate,
                  int channels);
    ~FileRecording();
    FileRecording(const FileRecording&) = delete;
    FileRecording& operator=(const FileRecording&) = delete;

    bool start();
    // Writes the file once; a second stop writes nothing.
    void stop();

    // The capture thread's samples; answers false, as a recording encodes nothing.
    bool onAudioCapturePreEncode(const int16_t* samples, size_t count);

private:
    IRecordingMicrophone* const _microphone;
    const std::string _fileName;
    const uint32_t _maxMs;
    const int _samplingRate;
    const int _channels;
    const bool _noFile;
    bool _subscribed = false;
    bool _started = false;
    ReferencePtr<AudioRecordingBuffer> _buffer;
};
