/*
 * Holds the state and default behaviour that audio devices and codecs share, leaving start() and
 * stop() to subclasses. Two formats live side by side: the entity's own in the descriptor and the
 * engine's internal one, with the converter bridging them where they differ. Subclasses run
 * samples through the optional stages, write them to the save file and report events through one
 * subscriber. The setters store values without rebuilding a stage that already exists, so format
 * and buffer length have to be set before the stages are created.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "configuration/records/DeviceDescriptors.h"
#include "tavric/audio/dsp/Agc.h"
#include "tavric/audio/dsp/AudioResampler.h"
#include "tavric/audio/dsp/Denoiser.h"

class AudioEntity;

// Told when a streaming device starts, fails, stops or ends.
class IAudioEntityNotification
{
public:
    enum NotificationEvent_t : int
    {
        neNone = 0,
        neStartFailed = 1,
        neStarted = 2,
        neStopped = 3,
        nePlaybackCompleted = 4
    };

    virtual ~IAudioEntityNotification() = default;
    // Gets the entity itself, so one subscriber can serve several devices.
    virtual void onAudioEntityNotification(AudioEntity* entity, NotificationEvent_t event) = 0;
};

// The base of audio devices and codecs: the device description with its format, the engine's
// internal format, buffer sizing, the optional processing stages (converter, denoiser, AGC), a raw
// PCM save file and a power tracker.
class AudioEntity
{
public:
    AudioEntity();
    virtual ~AudioEntity();
    // Not copyable, because the stages, the save file and the power tracker each have a single
    // owner.
    AudioEntity(const AudioEntity&) = delete;
    AudioEntity& operator=(const AudioEntity&) = delete;

    // The use count is changed by the device registry only.
    virtual void addUsage() { ++_usageCount; }
    // Only counts: reaching zero neither stops nor deletes the entity here.
    virtual void removeUsage() { --_usageCount; }
    virtual int getUsageCount() const { return _usageCount; }
    virtual bool start() = 0;
    virtual bool stop() = 0;
    // Doing nothing is the default for this and the next four, so a caller gets no sign that a
    // device lacks the feature.
    virtual void pause() {}
    virtual void resume() {}
    virtual void mute() {}
    virtual void unmute() {}
    virtual void reset() {}
    // Consulted only when a setter gets a value below 1. The fields start from their own literals,
    // so overriding this does not change the initial count.
    virtual int getDefaultBufferCount() const { return 3; }
    virtual int getDefaultBufferMs() const { return 50; }
    virtual void setBoostPercentage(int percent) { _descriptor.boostPercentage = percent; }
    virtual int getBoostPercentage() const { return _descriptor.boostPercentage; }
    // Changes the description only; a converter built earlier has to be created again to follow
    // it.
    virtual void setChannels(int channels) { _descriptor.channels = channels; }
    virtual int getChannels() const { return _descriptor.channels; }
    virtual void setSamplingRate(int rate) { _descriptor.samplingRate = rate; }
    virtual int getSamplingRate() const { return _descriptor.samplingRate; }
    // Below 1 selects the default.
    virtual void setMsPerBuffer(int ms) { _msPerBuffer = ms < 1 ? getDefaultBufferMs() : ms; }
    virtual int getMsPerBuffer() const { return _msPerBuffer; }
    virtual void setBufferCount(int count) { _bufferCount = count < 1 ? getDefaultBufferCount() : count; }
    virtual int getBufferCount() const { return _bufferCount; }
    virtual void setDirection(int direction);
    virtual int getDirection() const { return static_cast<int>(_descriptor.direction); }
    virtual void setBaseId(uint64_t id) { _baseId = id; }
    virtual uint64_t getBaseId() const { return _baseId; }
    virtual void setDeviceId(int id) { _descriptor.deviceId = id; }
    virtual int getDeviceId() const { return _descriptor.deviceId; }
    virtual void setInstanceId(int32_t id) { _instanceId = id; }
    virtual int32_t getInstanceId() const { return _instanceId; }
    virtual void setHardwareId(const char* id) { _descriptor.hardwareId = id == nullptr ? "" : id; }
    virtual const std::string& getHardwareId() const { return _descriptor.hardwareId; }
    virtual void setDenoise(bool denoise) { _denoise = denoise; }
    virtual bool getDenoise() const { return _denoise; }
    virtual void setDenoiserSettings(float mix, const char* model, float vadGate);

    // Replaces any converter by one between the two formats; its output buffer holds twice one
    // buffer's worth of the output format.
    virtual void createResampler(int inRate, int inChannels, int outRate, int outChannels);
    virtual void cleanupResampler();
    virtual void createDenoiser(int rate, int channels);
    virtual void cleanupDenoiser() { _denoiser.reset(); }
    // False, leaving no AGC, when the AGC refuses its settings.
    virtual bool createAgc(int rate, int channels, AudioUtils::Agc::AgcMode_t mode, int minLevel, int maxLevel,
                           int compressionGainDb, bool enableLimiter, int targetLevelDb);
    virtual void cleanupAgc() { _agc.reset(); }
    virtual bool openSaveFile(const char* path);
    virtual void closeSaveFile() { _saveFile.reset(); }
    virtual void allocatePowerTracker(size_t window);
    virtual void releasePowerTracker() { _powerTracker.reset(); }
    virtual void resetPowerTracker();
    virtual void feedPowerTracker(const int16_t* pcm, size_t count);
    // Mean square of the window; 0 with nothing fed.
    virtual double getPowerTrackerPower() const;

    // The format the engine works in, as against the device's in _descriptor; AudioInput compares
    // the two to decide whether it needs a converter.
    void setInternalFormat(int rate, int channels)
    {
        _internalRate = rate;
        _internalChannels = channels;
    }
    int getInternalRate() const { return _internalRate; }
    int getInternalChannels() const { return _internalChannels; }
    // Stored as a plain pointer, so the subscriber has to outlive the entity or be replaced by
    // null before it goes.
    void setNotificationSubscriber(IAudioEntityNotification* subscriber) { _notificationSubscriber = subscriber; }
    void setRestartEnabled(bool enabled) { _restartEnabled = enabled; }
    const ConfigurationObjects::AudioDeviceDescriptor& getDescriptor() const { return _descriptor; }
    bool hasAgc() const { return _agc != nullptr; }
    bool hasDenoiser() const { return _denoiser != nullptr; }

protected:
    void notifySubscriber(IAudioEntityNotification::NotificationEvent_t event);
    void writeSaveFile(const int16_t* pcm, size_t count);

    struct FileCloser
    {
        // unique_ptr calls this for non-null pointers only, so fclose does not get null when no
        // file is open.
        void operator()(FILE* file) const { std::fclose(file); }
    };
    // The sum covers exactly the newest samples counted by filled, which does not exceed the
    // ring's size. All four fields change together.
    struct PowerTracker
    {
        std::vector<int16_t> ring;
        size_t filled = 0;
        // 64 bits are needed: the square of -32768 is 2^30, so two such samples already pass the
        // range of a signed 32-bit sum.
        int64_t sumOfSquares = 0;
        // The next slot to write, which holds the oldest sample once the ring is full.
        size_t position = 0;
    };

    ConfigurationObjects::AudioDeviceDescriptor _descriptor;
    int32_t _instanceId = 0;
    std::unique_ptr<AudioUtils::Resampler> _resampler;
    std::unique_ptr<int16_t[]> _resampleBuffer;
    // One buffer's worth of output samples, half the length of _resampleBuffer; 0 when there is no
    // converter.
    size_t _resampleMaxSamples = 0;
    int _msPerBuffer = 50;
    int _bufferCount = 3;
    size_t _internalSamplesPerBuffer = 0;
    size_t _deviceSamplesPerBuffer = 0;
    int _internalRate = 16000;
    int _internalChannels = 2;
    int _usageCount = 0;
    std::unique_ptr<AudioUtils::Denoiser> _denoiser;
    std::unique_ptr<AudioUtils::Agc> _agc;
    bool _denoise = false;
    float _denoiserMix = 1.0f;
    std::string _denoiserModel;
    float _denoiserVadGate = 0.0f;
    uint64_t _baseId = 0;
    IAudioEntityNotification* _notificationSubscriber = nullptr;
    // Off by default. AudioInput reads it when a queued restart runs, not when the restart is
    // requested.
    bool _restartEnabled = false;
    std::unique_ptr<FILE, FileCloser> _saveFile;
    std::unique_ptr<PowerTracker> _powerTracker;
};
