#pragma once

#include <array>
#include <string>
#include <vector>

#include "tavric/audio/AudioInput.h"
#include "tavric/audio/AudioOutput.h"
#include "tavric/audio/device/VirtualAudioQueue.h"

// The hardware speaker and microphone, over audio queues with three buffers of msPerBuffer in the
// device format. This platform has no sound hardware: the queues are the clock-driven virtual
// ones, which keep the hardware queues' contract (pace, callbacks, faults, stop).
class OSXSpeaker : public AudioOutput
{
public:
    static constexpr size_t kQueueBuffers = 3;

    OSXSpeaker() = default;
    ~OSXSpeaker() override;

    void onAudioPolled(long count, void* ctx1, void* ctx2) override;
    bool startDevice() override;
    void stopDevice() override;

    bool isDeviceOpen() const { return _deviceOpen.load(); }
    VirtualAudio::Queue* queueForTests() const { return _queue; }

private:
    static void queueCallback(void* user, VirtualAudio::Queue* queue, VirtualAudio::QueueBuffer* buffer);
    void callback(VirtualAudio::QueueBuffer* buffer);
    void closeQueue();

    std::atomic<bool> _deviceOpen{false};
    VirtualAudio::StreamFormat _streamFormat;
    VirtualAudio::Queue* _queue = nullptr;
    std::array<VirtualAudio::QueueBuffer*, kQueueBuffers> _queueBuffers{};
};

class OSXMicrophone : public AudioInput
{
public:
    static constexpr size_t kQueueBuffers = 3;

    OSXMicrophone() = default;
    ~OSXMicrophone() override;

    bool start() override;
    bool stop() override;

    bool isDeviceOpen() const { return _deviceOpen.load(); }
    VirtualAudio::Queue* queueForTests() const { return _queue; }

private:
    static void queueCallback(void* user, VirtualAudio::Queue* queue, VirtualAudio::QueueBuffer* buffer);
    void callback(VirtualAudio::QueueBuffer* buffer);
    void closeQueue();

    std::atomic<bool> _deviceOpen{false};
    VirtualAudio::StreamFormat _streamFormat;
    VirtualAudio::Queue* _queue = nullptr;
    std::array<VirtualAudio::QueueBuffer*, kQueueBuffers> _queueBuffers{};
};

namespace AudioUtils
{
    // One listed device.
    struct _AudioDeviceInfo_t
    {
        std::string hardwareId;
        std::string name;
        std::string manufacturer;
        std::string model;
        std::string serialNumber;
        bool isDefault = false;
        std::string type;
        std::string extra;
    };

    // 0 input devices, anything else output devices.
    using AudioDeviceType_t = int;

    bool getAudioDeviceList(AudioDeviceType_t type, std::vector<_AudioDeviceInfo_t>& out);
    bool getDefaultAudioDeviceId(AudioDeviceType_t type, std::string& out);
}
