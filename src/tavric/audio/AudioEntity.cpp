/*
 * Builds and releases the optional processing stages of an audio device or codec and measures the
 * power of its latest samples. The denoiser takes its stored mix, model and gate when it is
 * created, and the converter sizes its buffer from the current buffer length, so the setters have
 * to run before the create calls. A null stage pointer means the stage is off. Fed samples go into
 * a ring with a matching sum of squares, which makes reading the power a single division.
 */
#include "tavric/audio/AudioEntity.h"

#include <algorithm>

AudioEntity::AudioEntity()
{
    _descriptor.samplingRate = 16000;
    _descriptor.channels = 2;
}

AudioEntity::~AudioEntity() = default;

void AudioEntity::setDirection(int direction)
{
    _descriptor.direction = static_cast<ConfigurationObjects::AudioDeviceDescriptor::Direction_t>(direction);
}

void AudioEntity::setDenoiserSettings(float mix, const char* model, float vadGate)
{
    // Only stores the values; the next createDenoiser() passes them on. An empty or null model
    // reaches the denoiser as null.
    _denoiserMix = mix;
    _denoiserModel.clear();
    if (model != nullptr)
        _denoiserModel = model;
    _denoiserVadGate = vadGate;
}

void AudioEntity::createResampler(int inRate, int inChannels, int outRate, int outChannels)
{
    cleanupResampler();
    _resampler = std::make_unique<AudioUtils::Resampler>(inRate, inChannels, outRate, outChannels);
    _resampleMaxSamples = AudioUtils::getBufferSamplesCountFor(outRate, outChannels, static_cast<size_t>(_msPerBuffer));
    _resampleBuffer = std::make_unique<int16_t[]>(2 * _resampleMaxSamples);
}

void AudioEntity::cleanupResampler()
{
    _resampler.reset();
    _resampleBuffer.reset();
    _resampleMaxSamples = 0;
}

void AudioEntity::createDenoiser(int rate, int channels)
{
    _denoiser.reset();
    _denoiser = std::make_unique<AudioUtils::Denoiser>(
        rate, channels, _denoiserMix, _denoiserModel.empty() ? nullptr : _denoiserModel.c_str(), _denoiserVadGate);
}

bool AudioEntity::createAgc(int rate, int channels, AudioUtils::Agc::AgcMode_t mode, int minLevel, int maxLevel,
                            int compressionGainDb, bool enableLimiter, int targetLevelDb)
{
    _agc.reset();
    // Set up in a local first, so _agc is not left pointing to one whose initialize() failed.
    auto agc = std::make_unique<AudioUtils::Agc>();
    if (!agc->initialize(rate, channels, mode, minLevel, maxLevel, compressionGainDb, enableLimiter, targetLevelDb))
        return false;
    _agc = std::move(agc);
    return true;
}

bool AudioEntity::openSaveFile(const char* path)
{
    // A null path closes the current file and gives false. The mode empties a file that already
    // exists.
    _saveFile.reset(path == nullptr ? nullptr : std::fopen(path, "wb"));
    return _saveFile != nullptr;
}

void AudioEntity::writeSaveFile(const int16_t* pcm, size_t count)
{
    if (_saveFile != nullptr && pcm != nullptr && count != 0)
        std::fwrite(pcm, sizeof(int16_t), count, _saveFile.get());
}

void AudioEntity::allocatePowerTracker(size_t window)
{
    _powerTracker = std::make_unique<PowerTracker>();
    // At least one slot, because feedPowerTracker() takes the position modulo the ring's size.
    _powerTracker->ring.assign(std::max<size_t>(window, 1), 0);
}

void AudioEntity::resetPowerTracker()
{
    if (_powerTracker == nullptr)
        return;
    // The ring, count, sum and position have to be reset together to stay consistent; the window
    // size is kept.
    std::fill(_powerTracker->ring.begin(), _powerTracker->ring.end(), int16_t{0});
    _powerTracker->filled = 0;
    _powerTracker->sumOfSquares = 0;
    _powerTracker->position = 0;
}

void AudioEntity::feedPowerTracker(const int16_t* pcm, size_t count)
{
    if (_powerTracker == nullptr || pcm == nullptr)
        return;
    PowerTracker& tracker = *_powerTracker;
    const size_t window = tracker.ring.size();
    for (size_t i = 0; i < count; ++i)
    {
        if (tracker.filled < window)
        {
            ++tracker.filled;
        }
        else
        {
            // In a full ring, position is at the oldest sample, whose square leaves the sum before
            // it is overwritten. With a window of 2 and samples 3, 4, 5 the sum goes 9, 25, then
            // 25 - 9 + 25 = 41, a power of 20.5.
            const int64_t old = tracker.ring[tracker.position];
            tracker.sumOfSquares -= old * old;
        }
        tracker.ring[tracker.position] = pcm[i];
        tracker.position = (tracker.position + 1) % window;
        tracker.sumOfSquares += static_cast<int64_t>(pcm[i]) * pcm[i];
    }
}

double AudioEntity::getPowerTrackerPower() const
{
    if (_powerTracker == nullptr || _powerTracker->filled == 0)
        return 0.0;
    // Divides by the samples held, not the window, so a partly filled ring is not diluted by its
    // zeros.
    return static_cast<double>(_powerTracker->sumOfSquares) / static_cast<double>(_powerTracker->filled);
}

void AudioEntity::notifySubscriber(IAudioEntityNotification::NotificationEvent_t event)
{
    if (_notificationSubscriber != nullptr)
        _notificationSubscriber->onAudioEntityNotification(this, event);
}
