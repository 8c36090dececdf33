#pragma once

#include <cstddef>
#include <cstdint>

// Sample-level tools over signed 16-bit PCM (interleaved when stereo) and floats. None keeps
// state; none allocates.
namespace AudioUtils
{

    // dst[i] = clamp(dst[i] + src[i]) for count samples.
    void mixAudio(const int16_t* src, int16_t* dst, size_t count);
    void mixMonoAudio(const int16_t* src, int16_t* dst, size_t count);
    void mixStereoAudio(const int16_t* src, int16_t* dst, size_t frames);

    // Scales by (gainPercent + 100) / 100; 0 changes nothing.
    void applyGain(int16_t* pcm, size_t frames, int channels, int gainPercent);
    // Left and right scaled apart in stereo, by their (integer) mean otherwise.
    void applyVolume(int16_t* pcm, size_t frames, int channels, int leftPercent, int rightPercent);

    // Low-level noise, every sample within [-65, 65].
    void createWhiteNoise(int16_t* dst, size_t count, int channels);

    // Root mean square of the block.
    double powerOfAudioFrame(const int16_t* pcm, size_t count);

    // A level summary of one block.
    struct FrameData
    {
        const int16_t* pcm = nullptr;
        size_t count = 0;
        int16_t largest = 0;
        int16_t smallest = 0;
        double mean = 0.0;
        double peakRatio = 0.0;
        double peakDb = 0.0;

        // Fills the summary and returns the peak in decibels.
        double calculate(const int16_t* samples, size_t sampleCount);
    };

    // Stereo and mono conversions; an odd stereo count leaves its last sample out.
    void inflateToStereo(int16_t* buf, size_t n);
    void inflateToStereo(float* buf, size_t n);
    void inflateToStereo(const int16_t* src, int16_t* dst, size_t n);
    void deflateToMono(const int16_t* src, size_t count, int16_t* dst);
    void deflateToMono(int16_t* buf, size_t count);
    void deflateToMono(float* buf, size_t count);
    void deflateToMono(const float* src, size_t count, float* dst);
    void splitStereo(const int16_t* src, size_t count, int16_t* left, int16_t* right);
    void createStereo(const int16_t* left, const int16_t* right, size_t frames, int16_t* dst);

}
