#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace AudioUtils
{

    // Automatic gain control over the WebRTC legacy AGC on 10 ms frames (80 samples at 8000 Hz,
    // 160 otherwise), one instance per channel. Samples of an incomplete frame wait for the next feed.
    class Agc
    {
    public:
        using AgcMode_t = int16_t;

        Agc() = default;
        virtual ~Agc();
        Agc(const Agc&) = delete;
        Agc& operator=(const Agc&) = delete;

        bool initialize(int rate, int channels, AgcMode_t mode, int minLevel, int maxLevel, int compressionGainDb,
                        bool enableLimiter, int targetLevelDb);
        void feed(const int16_t* pcm, size_t count);
        size_t extract(int16_t* pcm, size_t count);

    private:
        void freeInstances();
        bool createInstance(void** instance, int rate, AgcMode_t mode, int minLevel, int maxLevel,
                            int compressionGainDb, bool enableLimiter, int targetLevelDb);
        bool processFrame(void* instance, const int16_t* in, int16_t* out);

        void* _left = nullptr;
        void* _right = nullptr;
        int _channelCount = 1;
        size_t _frameSize = 160;
        std::vector<int16_t> _leftIn;
        std::vector<int16_t> _rightIn;
        std::vector<int16_t> _out;
        std::vector<int16_t> _scratch;
    };

}
