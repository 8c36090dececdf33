/*
 * Runs 16-bit PCM through WebRTC's gain control in fixed-size frames. Input of any length is split
 * by channel into pending lists, whole frames are processed with one instance per channel, and the
 * interleaved result waits until it is extracted. Initialization has to come first, since input is
 * ignored while there is no left instance. Samples that don't fill a frame wait for the next feed.
 */
#include "tavric/audio/dsp/Agc.h"

#include <algorithm>

#include "tavric/audio/dsp/WebRtcLegacy.h"

namespace AudioUtils
{

    Agc::~Agc() { freeInstances(); }

    // Clearing the pointers lets initialize and the destructor both call this without freeing an
    // instance twice.
    void Agc::freeInstances()
    {
        if (_left != nullptr)
            WebRtcAgc_Free(_left);
        if (_right != nullptr)
            WebRtcAgc_Free(_right);
        _left = nullptr;
        _right = nullptr;
    }

    bool Agc::createInstance(void** instance, int rate, AgcMode_t mode, int minLevel, int maxLevel,
                             int compressionGainDb, bool enableLimiter, int targetLevelDb)
    {
        *instance = WebRtcAgc_Create();
        if (*instance == nullptr)
            return false;
        if (WebRtcAgc_Init(*instance, minLevel, maxLevel, mode, static_cast<uint32_t>(rate)) != 0)
            return false;
        WebRtcAgcConfig config{};
        config.targetLevelDbfs = static_cast<int16_t>(targetLevelDb);
        config.compressionGaindB = static_cast<int16_t>(compressionGainDb);
        config.limiterEnable = enableLimiter ? 1 : 0;
        return WebRtcAgc_set_config(*instance, config) == 0;
    }

    bool Agc::initialize(int rate, int channels, AgcMode_t mode, int minLevel, int maxLevel, int compressionGainDb,
                         bool enableLimiter, int targetLevelDb)
    {
        freeInstances();
        _channelCount = channels;
        // Frames last 10 ms: 80 samples at 8000 Hz, 160 at 16000 Hz.
        _frameSize = rate == 8000 ? 80 : 160;
        // Leftovers from an earlier setup may have another rate or channel layout, so they are
        // dropped.
        _leftIn.clear();
        _rightIn.clear();
        _out.clear();
        if (!createInstance(&_left, rate, mode, minLevel, maxLevel, compressionGainDb, enableLimiter, targetLevelDb))
            return false;
        if (channels == 2 &&
            !createInstance(&_right, rate, mode, minLevel, maxLevel, compressionGainDb, enableLimiter, targetLevelDb))
            return false;
        return true;
    }

    bool Agc::processFrame(void* instance, const int16_t* in, int16_t* out)
    {
        int32_t micLevel = 0;
        uint8_t saturation = 1;
        return WebRtcAgc_Process(instance, &in, 1, _frameSize, &out, 0, &micLevel, 0, &saturation) == 0;
    }

    void Agc::feed(const int16_t* pcm, size_t count)
    {
        if (pcm == nullptr || count == 0 || _left == nullptr)
            return;
        const bool stereo = _channelCount != 1;
        if (stereo)
        {
            // Takes whole left and right pairs; an odd last sample is ignored.
            for (size_t i = 0; i + 1 < count; i += 2)
            {
                _leftIn.push_back(pcm[i]);
                _rightIn.push_back(pcm[i + 1]);
            }
        }
        else
        {
            _leftIn.insert(_leftIn.end(), pcm, pcm + count);
        }

        const size_t outSamples = _frameSize * static_cast<size_t>(stereo ? 2 : 1);
        // Holds one frame per channel, the left in the first half and the right in the second.
        _scratch.resize(2 * _frameSize);
        size_t consumed = 0;
        // With 400 pending samples and frames of 160, two frames are processed and 80 samples stay
        // for the next call.
        while (_leftIn.size() - consumed >= _frameSize)
        {
            int16_t* leftOut = _scratch.data();
            int16_t* rightOut = _scratch.data() + _frameSize;
            if (!processFrame(_left, _leftIn.data() + consumed, leftOut))
                break;
            if (stereo && (_right == nullptr || _rightIn.size() - consumed < _frameSize ||
                           !processFrame(_right, _rightIn.data() + consumed, rightOut)))
                break;
            const size_t at = _out.size();
            _out.resize(at + outSamples);
            for (size_t i = 0; i < _frameSize; ++i)
            {
                if (stereo)
                {
                    // Puts the channels back in left, right order, so sample i of the frame lands
                    // at 2i and 2i + 1.
                    _out[at + 2 * i] = leftOut[i];
                    _out[at + 2 * i + 1] = rightOut[i];
                }
                else
                {
                    _out[at + i] = leftOut[i];
                }
            }
            consumed += _frameSize;
        }
        // Removed in one go after the loop, which saves shifting the list for every frame.
        _leftIn.erase(_leftIn.begin(), _leftIn.begin() + static_cast<ptrdiff_t>(consumed));
        if (stereo)
            _rightIn.erase(_rightIn.begin(),
                           _rightIn.begin() + static_cast<ptrdiff_t>(std::min(consumed, _rightIn.size())));
    }

    size_t Agc::extract(int16_t* pcm, size_t count)
    {
        if (pcm == nullptr || count == 0 || _out.empty())
            return 0;
        // Hands out at most what is ready, so the caller must use the returned count. The rest
        // stays in order for the next call.
        const size_t taken = std::min(count, _out.size());
        std::copy(_out.begin(), _out.begin() + static_cast<ptrdiff_t>(taken), pcm);
        _out.erase(_out.begin(), _out.begin() + static_cast<ptrdiff_t>(taken));
        return taken;
    }

}
