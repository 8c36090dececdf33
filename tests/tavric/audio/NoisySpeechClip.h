#pragma once
// The checked-in noisy speech clip (16000 Hz mono) and its labels: one per 10 ms frame, true
// where the clean speech was heard. data/make_noisy_speech.py made both.

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "TavricTestPaths.h"
#include "shared/TestFiles.h"

namespace NoisySpeechClip
{
    constexpr int kRate = 16000;
    constexpr size_t kFrame = 160;

    inline std::string wavePath() { return std::string(TAVRIC_TEST_DATA_DIR "/noisy_speech.wav"); }

    inline std::vector<int16_t> samples()
    {
        const std::vector<uint8_t> bytes = TestFiles::readFile(wavePath());
        std::vector<int16_t> pcm;
        for (size_t i = 44; i + 1 < bytes.size(); i += 2)
            pcm.push_back(static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8));
        return pcm;
    }

    inline std::vector<bool> labels()
    {
        std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR "/noisy_speech.labels"));
        std::string text;
        in >> text;
        std::vector<bool> result;
        for (char c : text)
            result.push_back(c == '1');
        return result;
    }

    // Mean square of pcm[from, to).
    inline double power(const std::vector<int16_t>& pcm, size_t from, size_t to)
    {
        double sum = 0;
        for (size_t i = from; i < to && i < pcm.size(); ++i)
            sum += static_cast<double>(pcm[i]) * pcm[i];
        return to > from ? sum / static_cast<double>(to - from) : 0;
    }
}
