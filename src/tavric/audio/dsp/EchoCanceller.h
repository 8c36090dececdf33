/*
 * Declares an echo canceller interface with shared buffers, lock and device pointers, and its
 * SpeexDSP implementation. Callers initialize() it, switch input on with setInputActive(), feed
 * speaker audio through bufferFarEnd(), then call process() and read the result from getSamples().
 * Far-end audio that reaches the SpeexDSP version while input is inactive is dropped.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "shared/base/ReferenceCountedObject.h"

class AudioInput;
class AudioOutput;
struct SpeexEchoState_;
struct SpeexPreprocessState_;

namespace AudioUtils
{

    // Cancels a speaker's output (far end) from a microphone's input (near end). Far-end and
    // near-end calls come from different threads, so every operation holds the lock.
    class IAcousticEchoCanceller : public ReferenceCountedObject
    {
    public:
        using AggressiveMode_t = int;

        virtual bool initialize(int rate, int n, bool flag, AggressiveMode_t mode) = 0;
        virtual void bufferFarEnd(const int16_t* pcm, size_t count) = 0;
        virtual void process(const int16_t* nearEnd, const int16_t* farEnd, size_t count) = 0;
        virtual const int16_t* getSamples();
        virtual size_t getSampleCount();
        // Lets a caller keep process(), getSampleCount() and getSamples() together as one step;
        // the mutex is recursive, so those calls can lock it again on the same thread. Each lock()
        // needs its own unlock().
        virtual void lock() { _lock.lock(); }
        virtual void unlock() { _lock.unlock(); }
        virtual void setInputActive(bool active);
        virtual bool getInputActive();
        virtual void setInputDevice(AudioInput* device) { _inputDevice = device; }
        virtual AudioInput* getInputDevice() const { return _inputDevice; }
        virtual void setOutputDevice(AudioOutput* device) { _outputDevice = device; }
        virtual AudioOutput* getOutputDevice() const { return _outputDevice; }
        virtual void cleanup() {}
        virtual void reinit() {}

    protected:
        std::vector<int16_t> _output;
        std::recursive_mutex _lock;
        std::vector<int16_t> _farEnd;
        bool _inputActive = false;
        // Stored and handed back only; the class does not delete either device.
        AudioInput* _inputDevice = nullptr;
        AudioOutput* _outputDevice = nullptr;
    };

    // The echo canceller over SpeexDSP on 160-sample frames with a 1600-sample filter.
    class SpeexAec : public IAcousticEchoCanceller
    {
    public:
        SpeexAec() = default;
        ~SpeexAec() override;

        bool initialize(int rate, int n, bool flag, AggressiveMode_t mode) override;
        void bufferFarEnd(const int16_t* pcm, size_t count) override;
        void process(const int16_t* nearEnd, const int16_t* farEnd, size_t count) override;
        void cleanup() override;
        void reinit() override;

    private:
        // The last initialize() arguments, kept so reinit() can repeat the call.
        int _rate = 0;
        int _n = 0;
        bool _flag = false;
        AggressiveMode_t _mode = 0;
        // Both states exist or both are null once initialize() or cleanup() returns.
        SpeexEchoState_* _echo = nullptr;
        SpeexPreprocessState_* _preprocess = nullptr;
    };

}
