/*
 * Plays and captures 16-bit audio through clock-driven queues that own the buffers and call back
 * each time one completes. On the speaker side a completed buffer is polled full from the sources,
 * resampled if needed, and enqueued again; starting pushes every buffer through that same path
 * once. On the microphone side a completed buffer goes to the targets, resampled if needed, and
 * back to the queue. An atomic open flag gates both callbacks, and closing lowers it before the
 * queue is torn down. The remaining functions list the virtual devices.
 */
#include "tavric/audio/device/HardwareDevices.h"

#include "shared/base/Logger.h"
#include "shared/base/UtilsBasics.h"
#include "tavric/audio/dsp/AudioUtils.h"

namespace
{
    constexpr const char* kHardwareSpeakerTag = "OSXSpeaker";
    constexpr const char* kHardwareMicrophoneTag = "OSXMicrophone";

    // Samples are 16-bit, so a frame takes two bytes per channel: 4 for stereo, 2 for mono. The
    // queue divides by this value to work out how long a buffer lasts.
    VirtualAudio::StreamFormat formatOf(int rate, int channels)
    {
        VirtualAudio::StreamFormat format;
        format.sampleRate = rate;
        format.channels = static_cast<uint32_t>(channels);
        format.bytesPerFrame = 2 * static_cast<uint32_t>(channels);
        return format;
    }
}

// The queue holds a raw pointer to this object, so its thread has to be joined before the members
// go away.
OSXSpeaker::~OSXSpeaker() { stopDevice(); }

void OSXSpeaker::queueCallback(void* user, VirtualAudio::Queue*, VirtualAudio::QueueBuffer* buffer)
{
    static_cast<OSXSpeaker*>(user)->callback(buffer);
}

// Reads byteSize before polling, because onAudioPolled overwrites it with the size of the next
// fill. When mayPoll refuses, the buffer is not enqueued again and stays idle until closeQueue
// frees it through _queueBuffers.
void OSXSpeaker::callback(VirtualAudio::QueueBuffer* buffer)
{
    onBufferReturned(buffer->byteSize / 2);
    if (mayPoll(_deviceOpen.load()))
        pollIntoV2(buffer->data.get(), _deviceSamplesPerBuffer, _queue, buffer);
}

// Finishes the fill that callback began: ctx1 and ctx2 are the queue and buffer it passed to
// pollIntoV2. The open state is tested again because the device may have closed in between.
void OSXSpeaker::onAudioPolled(long count, void* ctx1, void* ctx2)
{
    if (!mayPoll(_deviceOpen.load()))
        return;
    auto* queue = static_cast<VirtualAudio::Queue*>(ctx1);
    auto* buffer = static_cast<VirtualAudio::QueueBuffer*>(ctx2);
    // A negative count is treated as nothing polled, so it ends in the noise branch below instead
    // of turning into a huge size_t.
    size_t samples = count > 0 ? static_cast<size_t>(count) : 0;
    if (_resampler && samples > 0)
    {
        const size_t converted =
            _resampler->process(buffer->data.get(), samples, _resampleBuffer.get(), _resampleMaxSamples);
        if (converted > 0)
        {
            // Converted audio beyond the buffer's capacity is cut off, which keeps the copy inside
            // the buffer.
            samples = std::min<size_t>(converted, buffer->capacityBytes / 2);
            std::copy(_resampleBuffer.get(), _resampleBuffer.get() + samples, buffer->data.get());
        }
    }
    // An empty buffer would last zero time on the queue and come straight back. A full buffer of
    // noise keeps the callbacks at their normal pace while the sources have nothing.
    if (samples == 0)
    {
        TAVRIC_LOGD(kHardwareSpeakerTag, "creating white noise for speaker");
        AudioUtils::createWhiteNoise(buffer->data.get(), _deviceSamplesPerBuffer, getChannels());
        samples = _deviceSamplesPerBuffer;
    }
    // The queue counts bytes: 1600 samples become 3200. A short fill gives a smaller byteSize and
    // so plays for less time.
    buffer->byteSize = static_cast<uint32_t>(2 * samples);
    if (queue->enqueueBuffer(buffer) != VirtualAudio::kNoErr)
    {
        TAVRIC_LOGE(kHardwareSpeakerTag, "failed to enqueue buffer for speaker");
        // AbstractedSpeaker checks the fault time on its timer tick and restarts the device once
        // the fault is old enough.
        _faultTimeMs = Utils::getTickMs();
    }
    onBufferSubmitted(buffer->byteSize / 2);
}

bool OSXSpeaker::startDevice()
{
    // Opening again would overwrite _queue and lose the queue that is already running.
    if (_deviceOpen)
        return true;
    AudioOutput::start();
    // Both sizes cover the same _msPerBuffer, one in the internal format and one in the device
    // format; the queue buffers are allocated by the latter.
    _internalSamplesPerBuffer =
        AudioUtils::getBufferSamplesCountFor(_internalRate, _internalChannels, static_cast<size_t>(_msPerBuffer));
    _deviceSamplesPerBuffer =
        AudioUtils::getBufferSamplesCountFor(getSamplingRate(), getChannels(), static_cast<size_t>(_msPerBuffer));
    _streamFormat = formatOf(getSamplingRate(), getChannels());

    int status = VirtualAudio::newOutput(_streamFormat, &OSXSpeaker::queueCallback, this, &_queue);
    if (status != VirtualAudio::kNoErr)
    {
        TAVRIC_LOGE(kHardwareSpeakerTag, "failed to open speaker, status=%d", status);
        _queue = nullptr;
        _faultTimeMs = Utils::getTickMs();
        return false;
    }
    if (!getHardwareId().empty())
    {
        TAVRIC_LOGI(kHardwareSpeakerTag, "using specified hardware id '%s'", getHardwareId().c_str());
        // A failed selection is only logged, since a new queue already points at the default
        // output.
        status = _queue->selectDevice(getHardwareId());
        if (status != VirtualAudio::kNoErr)
            TAVRIC_LOGE(kHardwareSpeakerTag, "failed to set hardware id '%s' for speaker, status=%d - using default",
                        getHardwareId().c_str(), status);
    }
    for (VirtualAudio::QueueBuffer*& buffer : _queueBuffers)
    {
        _queue->allocateBuffer(static_cast<uint32_t>(_deviceSamplesPerBuffer * 2), &buffer);
        // Marking the new buffer as full lets it enter callback like one that has just been
        // played, so onBufferReturned gets a whole buffer's sample count.
        buffer->byteSize = buffer->capacityBytes;
        callback(buffer);
    }
    status = _queue->start();
    if (status != VirtualAudio::kNoErr)
    {
        TAVRIC_LOGE(kHardwareSpeakerTag, "failed to start speaker, status=%d", status);
        // A queue that failed to start is freed at once; the restart makes a new one.
        closeQueue();
        _faultTimeMs = Utils::getTickMs();
        return false;
    }
    TAVRIC_LOGD(kHardwareSpeakerTag, "opened speaker {%p} rate=%d, channels=%d, bufferms=%d", static_cast<void*>(this),
                getSamplingRate(), getChannels(), _msPerBuffer);
    // Raised only once the queue runs, so a failed start leaves nothing for stopDevice to close.
    _deviceOpen = true;
    _starting = false;
    return true;
}

// Stopping comes first because it joins the queue thread, after which no callback can touch a
// buffer. Flushing then drops the queue's pending pointers before the buffers behind them are
// freed. With no queue it does nothing, so it can be called twice.
void OSXSpeaker::closeQueue()
{
    if (_queue == nullptr)
        return;
    _queue->stop();
    _queue->flush();
    for (VirtualAudio::QueueBuffer*& buffer : _queueBuffers)
    {
        if (buffer != nullptr)
            _queue->freeBuffer(buffer);
        buffer = nullptr;
    }
    VirtualAudio::dispose(_queue);
    _queue = nullptr;
}

void OSXSpeaker::stopDevice()
{
    // The exchange lets just one caller go on to close the queue, and callbacks still in flight
    // already see the device as closed.
    if (!_deviceOpen.exchange(false))
        return;
    _starting = false;
    closeQueue();
    TAVRIC_LOGD(kHardwareSpeakerTag, "closed speaker {%p}", static_cast<void*>(this));
}

// Joins the capture thread while the object its callback points to still exists.
OSXMicrophone::~OSXMicrophone() { stop(); }

void OSXMicrophone::queueCallback(void* user, VirtualAudio::Queue*, VirtualAudio::QueueBuffer* buffer)
{
    static_cast<OSXMicrophone*>(user)->callback(buffer);
}

void OSXMicrophone::callback(VirtualAudio::QueueBuffer* buffer)
{
    // A buffer that arrives while the device is closed is dropped, not enqueued again.
    if (!_deviceOpen)
        return;
    const size_t samples = buffer->byteSize / 2;
    if (samples > 0)
    {
        if (_resampler)
        {
            const size_t converted =
                _resampler->process(buffer->data.get(), samples, _resampleBuffer.get(), 2 * _resampleMaxSamples);
            // If the resampler yields nothing, the targets are not called, but the buffer still
            // goes back to the queue below.
            if (converted > 0)
                notifyTargets(_resampleBuffer.get(), converted);
        }
        else
        {
            notifyTargets(buffer->data.get(), samples);
        }
    }
    // Without this each buffer would be captured once and the queue would then run dry.
    _queue->enqueueBuffer(buffer);
}

bool OSXMicrophone::start()
{
    if (_deviceOpen)
        return true;
    AudioInput::start();
    _internalSamplesPerBuffer =
        AudioUtils::getBufferSamplesCountFor(_internalRate, _internalChannels, static_cast<size_t>(_msPerBuffer));
    _deviceSamplesPerBuffer =
        AudioUtils::getBufferSamplesCountFor(getSamplingRate(), getChannels(), static_cast<size_t>(_msPerBuffer));
    _streamFormat = formatOf(getSamplingRate(), getChannels());

    int status = VirtualAudio::newInput(_streamFormat, &OSXMicrophone::queueCallback, this, &_queue);
    if (status != VirtualAudio::kNoErr)
    {
        TAVRIC_LOGF(kHardwareMicrophoneTag, "failed to open microphone, status=%d", status);
        _queue = nullptr;
        return false;
    }
    if (!getHardwareId().empty())
    {
        TAVRIC_LOGI(kHardwareMicrophoneTag, "using specified hardware id '%s'", getHardwareId().c_str());
        status = _queue->selectDevice(getHardwareId());
        if (status != VirtualAudio::kNoErr)
            TAVRIC_LOGE(kHardwareMicrophoneTag, "failed to set hardware id '%s' for microphone, status=%d - using default",
                        getHardwareId().c_str(), status);
    }
    // Raised before the queue starts, because callback drops buffers while the flag is down and
    // they would be lost to the rotation.
    _deviceOpen = true;
    status = _queue->start();
    if (status != VirtualAudio::kNoErr)
    {
        TAVRIC_LOGF(kHardwareMicrophoneTag, "failed to start microphone, status=%d", status);
        _deviceOpen = false;
        closeQueue();
        return false;
    }
    // The started queue thread waits while nothing is enqueued, so capture begins with the first
    // buffer handed over here.
    for (VirtualAudio::QueueBuffer*& buffer : _queueBuffers)
    {
        _queue->allocateBuffer(static_cast<uint32_t>(_deviceSamplesPerBuffer * 2), &buffer);
        buffer->byteSize = buffer->capacityBytes;
        _queue->enqueueBuffer(buffer);
    }
    TAVRIC_LOGD(kHardwareMicrophoneTag, "opened microphone {%p} rate=%d, channels=%d, bufferms=%d", static_cast<void*>(this),
                getSamplingRate(), getChannels(), _msPerBuffer);
    return true;
}

void OSXMicrophone::closeQueue()
{
    if (_queue == nullptr)
        return;
    _queue->stop();
    _queue->flush();
    for (VirtualAudio::QueueBuffer*& buffer : _queueBuffers)
    {
        if (buffer != nullptr)
            _queue->freeBuffer(buffer);
        buffer = nullptr;
    }
    VirtualAudio::dispose(_queue);
    _queue = nullptr;
}

// Reports success even when the device was not open; only the caller that lowers the flag closes
// the queue.
bool OSXMicrophone::stop()
{
    AudioInput::stop();
    if (!_deviceOpen.exchange(false))
        return true;
    closeQueue();
    TAVRIC_LOGD(kHardwareMicrophoneTag, "closed microphone {%p}", static_cast<void*>(this));
    return true;
}

namespace AudioUtils
{
    bool getDefaultAudioDeviceId(AudioDeviceType_t type, std::string& out)
    {
        for (const VirtualAudio::DeviceInfo& device : VirtualAudio::devices())
        {
            // Type 0 matches devices with input set, any other type those without it. The first
            // match counts as the default.
            if (device.input == (type == 0))
            {
                out = device.uid;
                return true;
            }
        }
        return false;
    }

    bool getAudioDeviceList(AudioDeviceType_t type, std::vector<_AudioDeviceInfo_t>& out)
    {
        std::string defaultId;
        getDefaultAudioDeviceId(type, defaultId);
        for (const VirtualAudio::DeviceInfo& device : VirtualAudio::devices())
        {
            if (device.input != (type == 0))
                continue;
            _AudioDeviceInfo_t info;
            info.hardwareId = device.uid;
            info.name = device.name;
            info.manufacturer = device.manufacturer;
            info.model = device.model;
            info.serialNumber = device.serialNumber;
            info.isDefault = device.uid == defaultId;
            // Entries are appended, so whatever the caller already had in the list stays.
            out.push_back(std::move(info));
        }
        return true;
    }
}
