/*
 * Records microphone samples into a memory buffer and writes them out as a 16-bit PCM WAVE file
 * when stopped. start sizes the buffer and then subscribes, the capture callback appends to the
 * buffer, and stop unsubscribes before finalizing and writing it.
 */
#include "tavric/engine/FileRecording.h"

#include <mutex>

#include "shared/base/Logger.h"
#include "shared/util/RiffUtils.h"

namespace
{
    constexpr const char* TAG = "Recording";
}

FileRecording::FileRecording(IRecordingMicrophone* microphone, std::string fileName, uint32_t maxMs, int samplingRate,
                             int channels)
    : _microphone(microphone),
      _fileName(std::move(fileName)),
      _maxMs(maxMs),
      _samplingRate(samplingRate),
      _channels(channels),
      _noFile(_fileName == kNoFile),
      _buffer(makeReferenced<AudioRecordingBuffer>())
{}

// Stops a recording still running, so the microphone must outlive this object.
FileRecording::~FileRecording() { stop(); }

bool FileRecording::start()
{
    if (_fileName.empty())
    {
        TAVRIC_LOGE(TAG, "no file name specified for recording");
        return false;
    }
    if (_maxMs > kMaxMs)
    {
        TAVRIC_LOGE(TAG, "no more than 60 seconds of recording is allowed");
        return false;
    }
    if (!_noFile)
    {
        // The buffer is prepared before subscribing, as samples may arrive as soon as the
        // subscription is in place.
        _buffer->setFormat(_samplingRate, _channels);
        _buffer->fixSize(_maxMs);
    }
    if (_microphone == nullptr || !_microphone->subscribe(this))
    {
        TAVRIC_LOGE(TAG, "subscribeToAudioInput failed");
        return false;
    }
    _subscribed = true;
    _started = true;
    TAVRIC_LOGD(TAG, "started recording to '%s'", _fileName.c_str());
    return true;
}

void FileRecording::stop()
{
    if (_subscribed)
    {
        // Unsubscribing comes first, so that the feed is cut off before the buffer is finalized
        // and read.
        _microphone->unsubscribe(this);
        _subscribed = false;
    }
    // A recording that never started writes no file.
    if (_noFile || !_started || !_buffer->isLoaded())
    {
        return;
    }
    _buffer->finalize();
    {
        std::lock_guard<std::recursive_mutex> guard(_buffer->lock());
        RiffUtils::writePcm16BitWaveFile(_fileName.c_str(), _channels, _samplingRate, _buffer->samples(),
                                         _buffer->getSampleCount(), nullptr, nullptr);
    }
    // _started stays true after a stop, so it is the unloaded buffer that makes a second stop
    // return early.
    _buffer->unload();
    TAVRIC_LOGD(TAG, "ended recording to '%s'", _fileName.c_str());
}

bool FileRecording::onAudioCapturePreEncode(const int16_t* samples, size_t count)
{
    // Without a file the buffer was never given a format or size, so the samples are dropped.
    if (!_noFile)
    {
        _buffer->write(samples, count);
    }
    return false;
}
