/*
 * Drives speakers from the engine's core timer instead of from a sound device. Starting registers
 * the object for a 100 ms tick, each tick mixes its sources into a fixed buffer, and stopping
 * unregisters it. One kind drops the mix; the other adds it to the speaker behind it and restarts
 * that speaker after a fault. An atomic running flag makes repeated starts and stops harmless.
 */
#include "tavric/audio/device/TimedSpeakers.h"

#include <algorithm>
#include <utility>

#include "shared/base/Logger.h"
#include "shared/base/UtilsBasics.h"

namespace
{
    constexpr const char* kNullTag = "NullSpk";
    constexpr const char* kFrontTag = "AbsSpk";
}

NullSpeaker::~NullSpeaker() { NullSpeaker::stopDevice(); }

bool NullSpeaker::startDevice()
{
    if (_running)
        return true;
    TAVRIC_LOGD(kNullTag, "{%p} startDevice", static_cast<void*>(this));
    AudioOutput::start();
    _running = true;
    _engine->registerForCoreTimer(this, kTickNs);
    return true;
}

void NullSpeaker::stopDevice()
{
    // The exchange pairs each registration with one unregistration, however often stop is called.
    if (!_running.exchange(false))
        return;
    TAVRIC_LOGD(kNullTag, "{%p} stopDevice", static_cast<void*>(this));
    _engine->unregisterFromHigResTimer(this, kTickNs);
}

void NullSpeaker::onHighResTimerTick(uint64_t, uint64_t)
{
    if (_running)
        direct_pollIntoV2(_tickBuffer.data(), kTickSamples, nullptr, nullptr);
}

AbstractedSpeaker::~AbstractedSpeaker() { AbstractedSpeaker::stopDevice(); }

void AbstractedSpeaker::setHardwareSpeaker(AudioOutput* speaker)
{
    _hardwareSpeaker = ReferencePtr<AudioOutput>(speaker);
    if (speaker != nullptr)
        speaker->setPullMode(true);
}

bool AbstractedSpeaker::startDevice()
{
    if (_running)
        return true;
    TAVRIC_LOGD(kFrontTag, "{%p} startDevice", static_cast<void*>(this));
    // A tenth of a second in the internal format: 16000 Hz stereo gives 3200 samples, mono 1600.
    // The cap keeps larger formats inside _tickBuffer.
    _tickSamples = std::min(static_cast<size_t>(_internalRate * _internalChannels / 10), kTickBufferSamples);
    AudioOutput::start();
    _running = true;
    if (_hardwareSpeaker)
    {
        _hardwareSpeaker->registerSource(this);
        _hardwareSpeaker->startDevice();
        _feedingSpeaker = true;
    }
    _starting = false;
    _engine->registerForCoreTimer(this, kTickNs);
    return true;
}

void AbstractedSpeaker::stopDevice()
{
    // Tested apart from _running, so the speaker is detached once per start.
    if (_hardwareSpeaker && std::exchange(_feedingSpeaker, false))
    {
        _hardwareSpeaker->unregisterSource(this);
        _hardwareSpeaker->stop();
    }
    if (!_running.exchange(false))
        return;
    TAVRIC_LOGD(kFrontTag, "{%p} stopDevice", static_cast<void*>(this));
    _engine->unregisterFromHigResTimer(this, kTickNs);
}

void AbstractedSpeaker::onHighResTimerTick(uint64_t, uint64_t)
{
    if (!_running)
    {
        TAVRIC_LOGD(kFrontTag, "{%p} not running", static_cast<void*>(this));
        return;
    }
    const size_t mixed = direct_pollIntoV2(_tickBuffer.data(), _tickSamples, nullptr, nullptr);
    if (!_hardwareSpeaker)
        return;
    const int64_t faultTime = _hardwareSpeaker->getFaultTimeMs();
    // A fault time of 0 means no fault. A fault at 1000 ms leads to a restart on the first tick
    // after 1500 ms.
    if (faultTime != 0 && Utils::getTickMs() - faultTime > kRestartAfterFaultMs)
    {
        TAVRIC_LOGD(kFrontTag, "{%p} faulted, restarting", static_cast<void*>(this));
        _hardwareSpeaker->restartDevice();
    }
    // Read afresh, since the restart may have changed the fault state; while a fault stands, the
    // mix is dropped.
    if (mixed > 0 && _hardwareSpeaker->getFaultTimeMs() == 0)
        _hardwareSpeaker->addSamples(_tickBuffer.data(), mixed);
}
