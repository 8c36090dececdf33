/*
 * Mixes registered sources into the blocks a playout device asks for and hands the result back
 * through onAudioPolled. A request enters at pollIntoV2, moves to the audio queue and is mixed by
 * direct_pollIntoV2, which calls pollSource for each source; in pull mode it is answered on the
 * calling thread from the FIFO that addSamples fills. start only resets state: the first
 * registerSource starts the device, and performHousekeeping stops it once the sources have been
 * gone for long enough. The source list relies on the audio queue instead of a lock, while the
 * FIFO has its own mutex.
 */
#include "tavric/audio/AudioOutput.h"

#include <algorithm>

#include "shared/base/Logger.h"
#include "shared/base/UtilsBasics.h"
#include "shared/runtime/QueueChecker.h"
#include "shared/runtime/TaskExecutor.h"
#include "tavric/audio/dsp/AudioUtils.h"

namespace
{
    constexpr const char* TAG = "AudioOutput";

    // A poll waiting on the audio queue. Dropped unmixed (refused, or the queue stopped, cleared or
    // not accepting), it still answers its output, so a reader waiting for its buffer never waits
    // in vain nor returns while a mix may still write into it.
    class QueuedPoll
    {
    public:
        QueuedPoll(ReferencePtr<AudioOutput> output, int16_t* dst, size_t count, void* ctx1, void* ctx2)
            : _output(std::move(output)), _dst(dst), _count(count), _ctx1(ctx1), _ctx2(ctx2)
        {}
        // The move has to leave the other object's _output null; otherwise the emptied copy would
        // answer the same poll again when it is destroyed.
        QueuedPoll(QueuedPoll&& other) noexcept = default;
        QueuedPoll& operator=(QueuedPoll&&) = delete;
        ~QueuedPoll()
        {
            if (_output)
                _output->onPollDropped(_dst, _count, _ctx1, _ctx2);
        }

        void run()
        {
            // Taking the reference out first disarms the destructor, so a poll is answered by the
            // mix or by the drop but not by both. The local reference keeps the output alive until
            // the mix returns.
            const ReferencePtr<AudioOutput> output = std::move(_output);
            output->direct_pollIntoV2(_dst, _count, _ctx1, _ctx2);
        }

    private:
        ReferencePtr<AudioOutput> _output;
        int16_t* _dst;
        size_t _count;
        void* _ctx1;
        void* _ctx2;
    };
}

AudioOutput::AudioOutput()
{
    _descriptor.channels = 2;
    _descriptor.direction = ConfigurationObjects::AudioDeviceDescriptor::dirOutput;
}

AudioOutput::~AudioOutput() = default;

bool AudioOutput::start()
{
    _startTimeMs = nowMs();
    _queuedSamples = 0;
    _queuedMs = 0;
    {
        std::lock_guard<std::mutex> guard(_pullMutex);
        _pullBuffer.clear();
        // Half a second of samples: an internal format of 16000 Hz mono gives 8000.
        _pullCapacity = static_cast<size_t>(_internalRate * _internalChannels / 2);
    }
    _faultTimeMs = 0;
    // Lets mayPoll accept requests before the device reports that it is running.
    _starting = true;
    return true;
}

bool AudioOutput::stop()
{
    if (!_sources.empty())
        TAVRIC_LOGW(TAG, "stopping an audio output device that has registered sources");
    stopInternally();
    return true;
}

// Shared by stop and the idle stop. Registered sources stay in the list, so a caller that wants
// them gone has to unregister them itself.
void AudioOutput::stopInternally()
{
    // The tag is this object's address, the same one passed with polls, accounting updates and
    // restart requests, so a restart still waiting cannot bring the device back after the stop.
    if (_engine != nullptr)
        _engine->getAudioQueue()->cancelLambda(reinterpret_cast<uint64_t>(this));
    stopDevice();
    _startTimeMs = 0;
    // Zero disarms the idle check, so later housekeeping runs do not stop the device again.
    _lastSourceRemovedMs = 0;
    clearPullBuffer();
}

void AudioOutput::mute() { TAVRIC_LOGF(TAG, "cannot call mute on this device!"); }

void AudioOutput::unmute() { TAVRIC_LOGF(TAG, "cannot call unmute on this device!"); }

bool AudioOutput::setVolumePercentage(int, int)
{
    TAVRIC_LOGF(TAG, "cannot set volume levels on this device!");
    return false;
}

void AudioOutput::onAudioPolled(long, void*, void*) { TAVRIC_LOGF(TAG, "override onAudioPolled!"); }

// Goes through onAudioPolled with the full count, so the device gets its buffer back by the same
// path as after a mix.
void AudioOutput::onPollDropped(int16_t* dst, size_t count, void* ctx1, void* ctx2)
{
    std::fill(dst, dst + count, int16_t{0});
    onAudioPolled(static_cast<long>(count), ctx1, ctx2);
}

void AudioOutput::setAec(AudioUtils::IAcousticEchoCanceller* aec)
{
    _echoCanceller = aec;
    if (aec != nullptr)
        aec->setOutputDevice(this);
}

const ConfigurationObjects::EnginePolicyAudio& AudioOutput::getEngineAudioPolicy()
{
    return _engine->getEngineAudioPolicy();
}

bool AudioOutput::restartDevice()
{
    stopDevice();
    return startDevice();
}

// Sources are borrowed pointers: one has to be unregistered before it is destroyed. Registering a
// source twice leaves a single entry and counts as success.
bool AudioOutput::registerSource(IAudioSource* source)
{
    TAVRIC_DCHECK_ON_QUEUE(_engine->getAudioQueue());
    if (std::find(_sources.begin(), _sources.end(), source) != _sources.end())
        return true;
    _sources.push_back(source);
    // Only the step from no source to one prepares the converter and starts the device. It can
    // happen while the device still runs out its idle time, so startDevice has to cope with a
    // device that was not stopped.
    if (_sources.size() != 1)
        return true;
    if (getSamplingRate() != _internalRate || getChannels() != _internalChannels)
        createResampler(_internalRate, _internalChannels, getSamplingRate(), getChannels());
    if (_denoise)
    {
        createDenoiser(_internalRate, _internalChannels);
        TAVRIC_LOGI(TAG, "denoising enabled for: %s", _descriptor.toString().c_str());
    }
    return startDevice();
}

// The device keeps running after the last source leaves, which spares a restart when another
// arrives soon. The time is noted even if other sources remain, because housekeeping ignores it
// until the list is empty.
void AudioOutput::unregisterSource(IAudioSource* source)
{
    TAVRIC_DCHECK_ON_QUEUE(_engine->getAudioQueue());
    auto it = std::find(_sources.begin(), _sources.end(), source);
    if (it != _sources.end())
        _sources.erase(it);
    _lastSourceRemovedMs = nowMs();
}

void AudioOutput::unregisterAllSources()
{
    TAVRIC_DCHECK_ON_QUEUE(_engine->getAudioQueue());
    _sources.clear();
    _lastSourceRemovedMs = nowMs();
}

void AudioOutput::performHousekeeping()
{
    TAVRIC_DCHECK_ON_QUEUE(_engine->getAudioQueue());
    if (_lastSourceRemovedMs == 0 || !_sources.empty())
        return;
    // The comparison is strict: with a limit of 5000 ms the device survives a check at exactly
    // 5000 and stops at 5001.
    if (nowMs() - _lastSourceRemovedMs > static_cast<int64_t>(kIdleStopMs))
    {
        TAVRIC_LOGD(TAG, "stopping audio output device %d due to inactivity", getDeviceId());
        stopInternally();
    }
}

// A source with neutral traits writes or mixes straight into dst. With other traits it goes
// through the scratch, because gain and volume applied in dst would also change the sources mixed
// before it.
size_t AudioOutput::pollSource(IAudioSource* source, int16_t* dst, size_t count, bool first)
{
    bool muted = false;
    int left = 100;
    int right = 100;
    int gain = 0;
    source->getSourceAudioTraits(&muted, &left, &right, &gain);
    if (!muted && left == 100 && right == 100 && gain == 0)
        return source->pollSourceAudio(dst, count, !first);

    if (_sourceScratch.size() < count)
        _sourceScratch.resize(count);
    const size_t produced = source->pollSourceAudio(_sourceScratch.data(), count, false);
    // A muted source is still polled, so it keeps consuming its audio. Its count is returned too,
    // and its share of the block stays silent.
    if (produced == 0 || muted)
        return produced;
    if (gain != 0)
        AudioUtils::applyGain(_sourceScratch.data(), produced, 1, gain);
    if (left != 100 || right != 100)
    {
        // applyVolume counts frames, so 640 interleaved stereo samples are passed as 320 frames of
        // two channels.
        if (_internalChannels == 2)
            AudioUtils::applyVolume(_sourceScratch.data(), produced / 2, 2, left, right);
        else
            AudioUtils::applyVolume(_sourceScratch.data(), produced, 1, left, right);
    }
    if (first)
        std::copy(_sourceScratch.begin(), _sourceScratch.begin() + static_cast<ptrdiff_t>(produced), dst);
    else
        AudioUtils::mixAudio(_sourceScratch.data(), dst, produced);
    return produced;
}

// Runs on the audio queue. Mixing comes first, then the denoiser, the echo canceller's far-end
// feed and the gain control, each working on what the step before left in dst.
size_t AudioOutput::direct_pollIntoV2(int16_t* dst, size_t count, void* ctx1, void* ctx2)
{
    TAVRIC_DCHECK_ON_QUEUE(_engine->getAudioQueue());
    // The first source overwrites and may deliver less than count; later ones add to whatever lies
    // behind it, which therefore has to be zero.
    std::fill(dst, dst + count, int16_t{0});
    size_t produced = 0;
    for (size_t i = 0; i < _sources.size(); ++i)
        produced = std::max(produced, pollSource(_sources[i], dst, count, i == 0));
    feedPowerTracker(dst, count);
    writeSaveFile(dst, count);
    // The longest source decides the length: with a count of 320 and sources giving 160 and 240,
    // the last 80 samples are cleared. The min keeps the start within dst if a source reports more
    // than count.
    std::fill(dst + std::min(produced, count), dst + count, int16_t{0});

    if (_denoiser)
        _denoiser->process(dst, count);
    if (_echoCanceller != nullptr)
        _echoCanceller->bufferFarEnd(dst, count);
    size_t result = count;
    if (_agc)
    {
        _agc->feed(dst, count);
        // The gain control may hand back a different amount than it was fed, so the device is told
        // this result and not count.
        result = _agc->extract(dst, count);
    }
    onAudioPolled(static_cast<long>(result), ctx1, ctx2);
    return result;
}

// Outside pull mode dst and both contexts have to stay valid until onAudioPolled, since the mix
// happens later on the queue.
void AudioOutput::pollIntoV2(int16_t* dst, size_t count, void* ctx1, void* ctx2)
{
    if (_pullMode)
    {
        // A partly filled FIFO gives a short block with its real count; an empty one gives a full
        // block of silence, so the device always gets an answer.
        const size_t pulled = pullSamples(dst, count);
        if (pulled > 0)
        {
            onAudioPolled(static_cast<long>(pulled), ctx1, ctx2);
            return;
        }
        std::fill(dst, dst + count, int16_t{0});
        onAudioPolled(static_cast<long>(count), ctx1, ctx2);
        return;
    }
    const bool queued = _engine->getAudioQueue()->submit(
        "pollIntoV2",
        [poll = QueuedPoll(ReferencePtr<AudioOutput>(this), dst, count, ctx1, ctx2)]() mutable { poll.run(); }, 0,
        reinterpret_cast<uint64_t>(this));
    // Logging is enough here: the refused task has been destroyed, and its QueuedPoll has already
    // answered with silence.
    if (!queued)
        TAVRIC_LOGE(TAG, "pollIntoV2 submission failure");
}

size_t AudioOutput::pullSamples(int16_t* dst, size_t count)
{
    std::lock_guard<std::mutex> guard(_pullMutex);
    const size_t taken = std::min(count, _pullBuffer.size());
    std::copy(_pullBuffer.begin(), _pullBuffer.begin() + static_cast<ptrdiff_t>(taken), dst);
    _pullBuffer.erase(_pullBuffer.begin(), _pullBuffer.begin() + static_cast<ptrdiff_t>(taken));
    return taken;
}

// Before start sets the capacity it is 0, so the whole block is discarded.
void AudioOutput::addSamples(const int16_t* pcm, size_t count)
{
    std::lock_guard<std::mutex> guard(_pullMutex);
    // Beyond the capacity the newest samples are kept, a block larger than it included.
    if (count > _pullCapacity)
    {
        pcm += count - _pullCapacity;
        count = _pullCapacity;
    }
    if (_pullBuffer.size() + count > _pullCapacity)
    {
        // With a capacity of 8000, 7900 samples held and 320 arriving, the oldest 220 go.
        const size_t drop = _pullBuffer.size() + count - _pullCapacity;
        _pullBuffer.erase(_pullBuffer.begin(), _pullBuffer.begin() + static_cast<ptrdiff_t>(drop));
    }
    _pullBuffer.insert(_pullBuffer.end(), pcm, pcm + count);
}

void AudioOutput::clearPullBuffer()
{
    std::lock_guard<std::mutex> guard(_pullMutex);
    _pullBuffer.clear();
}

void AudioOutput::queueAccounting(const char* name, int change, bool absolute)
{
    if (_engine == nullptr)
        return;
    ReferencePtr<AudioOutput> self(this);
    _engine->getAudioQueue()->submit(
        name,
        [self, change, absolute] {
            // The current count is read when the task runs, not when it is queued, so updates from
            // several device threads add up without a lock.
            self->_internal_setQueuedSampleCount(absolute ? change : self->_queuedSamples + change);
        },
        0, reinterpret_cast<uint64_t>(this));
}

void AudioOutput::onBufferSubmitted(size_t count)
{
    queueAccounting("onBufferSubmitted", static_cast<int>(count), false);
}

void AudioOutput::onBufferReturned(size_t count)
{
    queueAccounting("onBufferReturned", -static_cast<int>(count), false);
}

void AudioOutput::setQueuedSampleCount(int count) { queueAccounting("setQueuedSampleCount", count, true); }

void AudioOutput::_internal_setQueuedSampleCount(int count)
{
    _queuedSamples = count;
    // More samples returned than submitted would go negative; clamping to zero keeps that error
    // out of later counts.
    if (_queuedSamples < 1)
    {
        _queuedSamples = 0;
        _queuedMs = 0;
        return;
    }
    // Samples per ms over all channels: 16000 Hz mono gives 16, so 320 queued samples are 20 ms.
    // The outer max prevents a division by zero for rates below 1000.
    const int perMs = std::max(getSamplingRate() / 1000 * std::max(getChannels(), 1), 1);
    _queuedMs = static_cast<uint32_t>(_queuedSamples / perMs);
}

void AudioOutput::requestAsyncDeviceRestart()
{
    ReferencePtr<AudioOutput> self(this);
    _engine->getAudioQueue()->submit(
        "requestAsyncDeviceRestart",
        [self] {
            // Checked when the task runs, so disabling restarts also covers a request that is
            // already queued.
            if (self->_restartEnabled)
            {
                self->stopDevice();
                self->startDevice();
            }
        },
        0, reinterpret_cast<uint64_t>(this));
}
