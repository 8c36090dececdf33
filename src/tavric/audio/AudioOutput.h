#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "shared/base/ReferenceCountedObject.h"
#include "shared/base/UtilsBasics.h"
#include "tavric/audio/AudioEntity.h"
#include "tavric/audio/AudioInterfaces.h"
#include "tavric/audio/dsp/EchoCanceller.h"

// The playout side: mixes its sources (in registration order, with per-source mute, volume and
// gain) on "engineMainQ", post-processes the mix and hands it to the device. In pull mode the
// device instead takes samples from a FIFO that a front device fills.
class AudioOutput : public AudioEntity, public ReferenceCountedObject
{
public:
    static constexpr uint64_t kIdleStopMs = 5000;

    AudioOutput();
    ~AudioOutput() override;

    bool start() override;
    bool stop() override;
    void mute() override;
    void unmute() override;

    virtual void performHousekeeping();
    virtual void setEngine(IAudioEngine* engine) { _engine = engine; }
    virtual IAudioEngine* getEngine() const { return _engine; }
    virtual void setAec(AudioUtils::IAcousticEchoCanceller* aec);
    virtual AudioUtils::IAcousticEchoCanceller* getAec() const { return _echoCanceller; }
    virtual bool registerSource(IAudioSource* source);
    virtual void unregisterSource(IAudioSource* source);
    virtual void unregisterAllSources();
    virtual bool setVolumePercentage(int left, int right);
    virtual void setPairedInputDeviceTransmitting(bool transmitting) { _pairedInputTransmitting = transmitting; }
    virtual void onAudioPolled(long count, void* ctx1, void* ctx2);
    // A poll the audio queue dropped without mixing; any thread. Answers silence.
    virtual void onPollDropped(int16_t* dst, size_t count, void* ctx1, void* ctx2);
    virtual bool startDevice() = 0;
    virtual void stopDevice() = 0;
    virtual bool restartDevice();
    virtual int getQueuedSampleCount() const { return _queuedSamples; }
    virtual int getQueuedMs() const { return static_cast<int>(_queuedMs); }
    virtual const ConfigurationObjects::EnginePolicyAudio& getEngineAudioPolicy();
    // The device asks for count samples; the result reaches it through onAudioPolled.
    virtual void pollIntoV2(int16_t* dst, size_t count, void* ctx1, void* ctx2);
    virtual size_t direct_pollIntoV2(int16_t* dst, size_t count, void* ctx1, void* ctx2);

    // The pull FIFO (any thread).
    size_t pullSamples(int16_t* dst, size_t count);
    void addSamples(const int16_t* pcm, size_t count);
    void clearPullBuffer();
    void setPullMode(bool pull) { _pullMode = pull; }
    bool isPullMode() const { return _pullMode; }

    // Queued-sample accounting, queued on "engineMainQ" from device threads.
    void onBufferSubmitted(size_t count);
    void onBufferReturned(size_t count);
    void setQueuedSampleCount(int count);
    void _internal_setQueuedSampleCount(int count);
    void requestAsyncDeviceRestart();

    int64_t getFaultTimeMs() const { return _faultTimeMs.load(); }
    // The longest one reception may play, in ms; 0 sets no limit.
    void setMaxRxMs(int64_t ms) { _maxRxMs = ms; }
    int64_t getMaxRxMs() const { return _maxRxMs; }
    // A monotonic ms clock in place of the system's, for checks of the idle stop.
    void setClock(std::function<int64_t()> clock) { _clock = std::move(clock); }
    size_t getSourceCount() const { return _sources.size(); }
    bool isStartedOutput() const { return _startTimeMs != 0; }

protected:
    // Stops the device and forgets its queued tasks and FIFO.
    void stopInternally();
    void queueAccounting(const char* name, int change, bool absolute);
    size_t pollSource(IAudioSource* source, int16_t* dst, size_t count, bool first);
    // Polling is allowed while starting, and while running without a fault.
    bool mayPoll(bool running) const { return _starting.load() || (running && _faultTimeMs.load() == 0); }

    int64_t nowMs() const { return _clock ? _clock() : Utils::getTickMs(); }

    std::atomic<bool> _starting{false};
    std::atomic<int64_t> _faultTimeMs{0};
    IAudioEngine* _engine = nullptr;
    std::vector<IAudioSource*> _sources;
    bool _pairedInputTransmitting = false;
    int64_t _startTimeMs = 0;
    int64_t _lastSourceRemovedMs = 0;
    AudioUtils::IAcousticEchoCanceller* _echoCanceller = nullptr;
    std::vector<int16_t> _sourceScratch;
    int32_t _queuedSamples = 0;
    uint32_t _queuedMs = 0;
    std::atomic<bool> _pullMode{false};
    std::deque<int16_t> _pullBuffer;
    std::mutex _pullMutex;
    size_t _pullCapacity = 0;
    std::function<int64_t()> _clock;
    int64_t _maxRxMs = 0;
};
