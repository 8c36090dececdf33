#include "tavric/audio/AudioEntity.h"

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
