#include "tavric/audio/device/ApplicationDevices.h"

#include <algorithm>

#include "shared/base/CycleClock.h"
#include "shared/base/Logger.h"
#include "shared/runtime/TaskExecutor.h"

namespace
{
    constexpr const char* kMicrophoneTag = "ApplicationMicrophone";
    constexpr const char* kSpeakerTag = "ApplicationSpeaker";
    constexpr uint64_t kPollSpinNanos = 20000;
}

ApplicationMicrophone::~ApplicationMicrophone()
{
    ApplicationMicrophone::stop();
    if (getDeviceId() > 0 && getInstanceId() > 0)
        control(adDestroy);
}

int32_t ApplicationMicrophone::control(TavricAudioDeviceCtlOp_t op)
{
    return _controlCallback == nullptr
               ? -1
               : _controlCallback(static_cast<int16_t>(getDeviceId()), static_cast<int16_t>(getInstanceId()), op, 0);
}

void ApplicationMicrophone::setDeviceCtlFunc(AudioDeviceCtlFunc callback)
{
    TAVRIC_LOGD(kMicrophoneTag, "setDeviceCtlFunc");
    _controlCallback = callback;
}

bool ApplicationMicrophone::start()
{
    TAVRIC_LOGD(kMicrophoneTag, "start %d", getDeviceId());
    if (_controlCallback == nullptr || !AudioInput::start())
        return false;
    _stopOwed = true;
    return control(adStart) == 0;
}

// A microphone given back is stopped by its last subscriber, its release and its destruction: the
// application hears of the first only.
bool ApplicationMicrophone::stop()
{
    TAVRIC_LOGD(kMicrophoneTag, "stop %d", getDeviceId());
    AudioInput::stop();
    if (_stopOwed.exchange(false))
        control(adStop);
    return true;
}

size_t ApplicationMicrophone::readFrom(const int16_t* pcm, size_t count)
{
    notifyTargets(pcm, count);
    return count;
}

ApplicationSpeaker::~ApplicationSpeaker()
{
    // Every queued poll holds a reference: none is left to drop.
    _running = false;
    ApplicationSpeaker::stopDevice();
    if (getDeviceId() > 0 && getInstanceId() > 0)
        control(adDestroy);
}

int32_t ApplicationSpeaker::control(TavricAudioDeviceCtlOp_t op)
{
    return _controlCallback == nullptr
               ? -1
               : _controlCallback(static_cast<int16_t>(getDeviceId()), static_cast<int16_t>(getInstanceId()), op, 0);
}

void ApplicationSpeaker::setDeviceCtlFunc(AudioDeviceCtlFunc callback)
{
    TAVRIC_LOGD(kSpeakerTag, "setDeviceCtlFunc");
    _controlCallback = callback;
}

bool ApplicationSpeaker::startDevice()
{
    TAVRIC_LOGD(kSpeakerTag, "start %d", getDeviceId());
    if (_controlCallback == nullptr)
        return false;
    AudioOutput::start();
    _running = true;
    _starting = false;
    _stopOwed = true;
    return control(adStart) == 0;
}

void ApplicationSpeaker::stopDevice()
{
    TAVRIC_LOGD(kSpeakerTag, "stop %d", getDeviceId());
    bool wasRunning = false;
    {
        // Once this is done no reader submits a mix: one that found the speaker running has
        // queued its mix already, and the cancel below drops it.
        std::lock_guard<std::mutex> submitting(_submitLock);
        wasRunning = _running.exchange(false);
    }
    // A reader waiting for a queued mix returns before the application hears of the stop, so a
    // control callback that waits for its reader never waits for a mix queued behind this call.
    if (wasRunning && getEngine() != nullptr)
        getEngine()->getAudioQueue()->cancelLambda(reinterpret_cast<uint64_t>(this));
    // The idle stop, the release and the destruction all stop it: the application hears of one.
    if (_stopOwed.exchange(false))
        control(adStop);
}

void ApplicationSpeaker::onAudioPolled(long count, void* ticket, void*)
{
    _polledCount = count;
    _completedTicket.store(reinterpret_cast<uint64_t>(ticket), std::memory_order_release);
    // A signal may land in the next read; that read waits for its own ticket, not for a signal.
    _polledSignal.notify();
}

bool ApplicationSpeaker::pollCompletedSoon(uint64_t ticket) const
{
    const uint64_t started = CycleClock::now();
    do
    {
        for (int i = 0; i < 16; ++i)
        {
            if (_completedTicket.load(std::memory_order_acquire) == ticket)
                return true;
            __builtin_ia32_pause();
        }
    } while (CycleClock::toNanos(CycleClock::now() - started) < kPollSpinNanos);
    return false;
}

int ApplicationSpeaker::readInto(int16_t* dst, size_t count)
{
    std::lock_guard<std::mutex> reading(_readLock);
    _polledSignal.reset();
    // Whole frames only: a read that ended inside a frame would start the next on its other channel.
    const auto channels = static_cast<size_t>(std::max(_internalChannels, 1));
    const size_t frames = std::min(count, kMaxReadSamples) / channels;
    if (dst == nullptr || frames == 0)
        return 0;
    uint64_t ticket = 0;
    {
        // The check and the submission are one step for a stop: a mix submitted after a stop's
        // cancel would wait on the queue behind that stop, for as long as the stop waits for us.
        std::lock_guard<std::mutex> submitting(_submitLock);
        if (!mayPoll(_running.load()))
            return 0;
        _polledCount = 0;
        ticket = ++_lastTicket;
        pollIntoV2(dst, frames * channels, reinterpret_cast<void*>(ticket), nullptr);
    }
    if (!pollCompletedSoon(ticket))
    {
        while (_completedTicket.load(std::memory_order_acquire) != ticket)
            _polledSignal.wait();
    }
    if (!_running)
    {
        _polledCount = 0;
        return 0;
    }
    return static_cast<int>(_polledCount.load());
}
