/*
 * Carries captured PCM from the device to its subscribers. Each block is put into a referenced
 * buffer and posted to the engine's audio queue, where it passes echo cancelling, denoising, voice
 * detection and gain control, in that order, before it is encoded. Subscribers asking for the same
 * encoding share one encoder, which is created with the first of them and stopped with the last.
 * Registration has to run on that same queue, because processing walks the subscriber lists
 * without a lock.
 */
#include "tavric/audio/AudioInput.h"

#include <algorithm>

#include "shared/base/Logger.h"
#include "shared/runtime/QueueChecker.h"
#include "shared/runtime/TaskExecutor.h"
#include "tavric/audio/codec/Codec.h"
#include "tavric/audio/dsp/AudioUtils.h"

namespace
{
    constexpr const char* TAG = "AudioInput";
}

AudioInput::AudioInput() : _encodeScratch(std::make_unique<uint8_t[]>(kEncodeAreaBytes))
{
    // Mono replaces the base's two channels while the internal format starts as stereo, so with
    // the defaults start() builds a converter from 16000 Hz mono to 16000 Hz stereo.
    _descriptor.channels = 1;
    _descriptor.direction = ConfigurationObjects::AudioDeviceDescriptor::dirInput;
}

// Stops the encoders without telling the subscribers. Capture and restart tasks hold a reference
// to the device, so none is still waiting at this point.
AudioInput::~AudioInput() { unregisterAllNotificationTargets(); }

bool AudioInput::start()
{
    TAVRIC_LOGD(TAG, "starting: %s", _descriptor.toString().c_str());
    if (_denoise)
    {
        // Created for the internal format, because that is what processCaptured() works on.
        createDenoiser(_internalRate, _internalChannels);
        TAVRIC_LOGI(TAG, "denoising enabled for: %s", _descriptor.toString().c_str());
    }
    if (getSamplingRate() != _internalRate || getChannels() != _internalChannels)
        createResampler(getSamplingRate(), getChannels(), _internalRate, _internalChannels);
    if (_echoCanceller != nullptr)
        _echoCanceller->setInputActive(true);
    return true;
}

bool AudioInput::stop()
{
    if (_echoCanceller != nullptr)
        _echoCanceller->setInputActive(false);
    // Keeps samples from before the stop out of the power measured after a restart.
    resetPowerTracker();
    return true;
}

void AudioInput::setAec(AudioUtils::IAcousticEchoCanceller* aec)
{
    // With null, cancelEcho() passes captured blocks through unchanged.
    _echoCanceller = aec;
    if (aec != nullptr)
        aec->setInputDevice(this);
}

const ConfigurationObjects::EnginePolicyAudio& AudioInput::getEngineAudioPolicy()
{
    return _engine->getEngineAudioPolicy();
}

size_t AudioInput::registerNotificationTarget(IAudioCapturedNotification* target, bool* added, bool* encoderFailed)
{
    TAVRIC_DCHECK_ON_QUEUE(_engine->getAudioQueue());
    *encoderFailed = false;
    // Looks through all entries, not just the matching one: a subscriber may be listed once,
    // whatever encoding it asks for.
    for (const EncoderEntry& entry : _encoderEntries)
    {
        if (std::any_of(entry.targets.begin(), entry.targets.end(),
                        [target](const Target& t) { return t.subscriber == target; }))
        {
            TAVRIC_LOGF(TAG, "found %p already subscribed!", static_cast<void*>(target));
            *added = false;
            return _targetCount;
        }
    }
    *added = true;
    const uint32_t key = target->onAudioCaptureQueryEncoderKey();
    const uint32_t askedFraming = target->onAudioCaptureQueryEncoderFramingSize();
    const int askedBlocks = target->onAudioCaptureQueryEncoderBlockCount();
    const bool allowDtx = target->onAudioCaptureQueryEncoderAllowDtx();
    // A block count wins over framing, and the loser is zeroed. Asking for 20 ms and 3 blocks
    // gives framing 0 and 3 blocks; 20 ms and 0 blocks gives framing 20 and 0 blocks. Subscribers
    // that differ only in the ignored value thus share an encoder.
    const uint32_t blockCount = askedBlocks < 1 ? 0 : static_cast<uint32_t>(askedBlocks);
    const uint32_t framing = askedBlocks < 1 ? askedFraming : 0;

    auto entry = std::find_if(_encoderEntries.begin(), _encoderEntries.end(), [&](const EncoderEntry& e) {
        return e.encoderKey == key && e.framingMs == framing && e.blockCount == blockCount;
    });
    if (entry == _encoderEntries.end())
    {
        std::unique_ptr<IEncoder> encoder = _engine->createEncoderForKey(key, allowDtx);
        // Nothing has been stored yet, so a failure leaves the entries and the count as they were.
        if (encoder == nullptr)
        {
            TAVRIC_LOGE(TAG, "cannot create encoder %u / %d", key, static_cast<int>(framing));
            *encoderFailed = true;
            return _targetCount;
        }
        encoder->setFramingMs(static_cast<uint16_t>(framing));
        encoder->setBlockCount(static_cast<uint16_t>(blockCount));
        encoder->start();
        TAVRIC_LOGD(TAG, "added encoder %u / %d / %p", key, static_cast<int>(framing),
                    static_cast<void*>(encoder.get()));
        _encoderEntries.push_back({key, framing, blockCount, std::move(encoder), {}});
        // push_back may move the entries, which makes the earlier iterator invalid.
        entry = _encoderEntries.end() - 1;
    }
    entry->targets.push_back({target, true});
    IEncoder& encoder = *entry->encoder;
    // Reported by the encoder, not copied from the request, since a request by block count carries
    // framing 0.
    target->onAudioCaptureProvidedInfo(encoder.getRtpPayloadType(), encoder.getRtpTsMultiplier(),
                                       encoder.getFramingMs(), encoder.getBlockCount(), encoder.getSmoothingTxMs());
    return ++_targetCount;
}

size_t AudioInput::unregisterNotificationTarget(IAudioCapturedNotification* target, bool* found)
{
    TAVRIC_DCHECK_ON_QUEUE(_engine->getAudioQueue());
    *found = false;
    for (auto entry = _encoderEntries.begin(); entry != _encoderEntries.end(); ++entry)
    {
        auto it = std::find_if(entry->targets.begin(), entry->targets.end(),
                               [target](const Target& t) { return t.subscriber == target; });
        if (it == entry->targets.end())
            continue;
        entry->targets.erase(it);
        --_targetCount;
        *found = true;
        if (entry->targets.empty())
        {
            TAVRIC_LOGD(TAG, "deleting encoder %p", static_cast<void*>(entry->encoder.get()));
            entry->encoder->stop();
            _encoderEntries.erase(entry);
        }
        // The loop has to end here: erasing the entry invalidates its iterator, and registration
        // lets a subscriber appear only once.
        break;
    }
    return _targetCount;
}

void AudioInput::unregisterAllNotificationTargets()
{
    for (EncoderEntry& entry : _encoderEntries)
        entry.encoder->stop();
    _encoderEntries.clear();
    _targetCount = 0;
}

void AudioInput::notifyTargets(const int16_t* pcm, size_t count)
{
    if (_engine == nullptr || pcm == nullptr || count == 0)
        return;
    ReferencePtr<ReferencedBuffer> buffer = _engine->allocateInputAudioReferencedBuffer(pcm, count);
    if (!buffer)
        return;
    // Keeps the device alive until the task has run, even if its other holders let go meanwhile.
    ReferencePtr<AudioInput> self(this);
    // The lambda is mutable because the buffer is moved out of its capture.
    _engine->getAudioQueue()->submit("notifyTargets", [self = std::move(self), buffer = std::move(buffer)]() mutable {
        self->processCaptured(std::move(buffer));
    });
}

void AudioInput::processCaptured(ReferencePtr<ReferencedBuffer> captured)
{
    TAVRIC_DCHECK_ON_QUEUE(_engine->getAudioQueue());
    ReferencedBuffer* block = cancelEcho(captured.get());
    if (block == nullptr)
        return;
    auto* pcm = reinterpret_cast<int16_t*>(block->payload.data);
    // The payload length is in bytes: 640 bytes are 320 samples, counted over all channels.
    size_t count = block->payload.length / sizeof(int16_t);
    if (count == 0)
        return;
    if (_denoiser)
        count = _denoiser->process(pcm, count);
    // Judged after denoising and before gain control, so the AGC's level changes do not sway the
    // verdict.
    const AudioUtils::Vad::VadResult_t vad = detectVoice(pcm, count);
    if (_agc)
    {
        _agc->feed(pcm, count);
        // The AGC may give back another count than it was fed. With nothing to give, the block
        // ends here and no subscriber is asked.
        count = _agc->extract(pcm, count);
        if (count == 0)
            return;
    }
    deliver(pcm, count, vad);
}

ReferencedBuffer* AudioInput::cancelEcho(ReferencedBuffer* captured)
{
    if (_echoCanceller == nullptr)
        return captured;
    // Held until the result has been taken over, so another holder of the lock cannot start a new
    // pass while the samples pointer is in use.
    _echoCanceller->lock();
    _echoCanceller->process(reinterpret_cast<const int16_t*>(captured->payload.data), nullptr,
                            captured->payload.length / sizeof(int16_t));
    const auto* samples = reinterpret_cast<const unsigned char*>(_echoCanceller->getSamples());
    const size_t bytes = _echoCanceller->getSampleCount() * sizeof(int16_t);
    // One output buffer serves successive blocks, so the pointer returned below is good only until
    // the next block is processed. If the first allocation fails it is null, and processCaptured()
    // drops the block.
    if (_echoOutputBuffer)
        _echoOutputBuffer->allocate(samples, bytes);
    else
        _echoOutputBuffer = _engine->allocateInputAudioReferencedBuffer(reinterpret_cast<const short*>(samples),
                                                                        bytes / sizeof(int16_t));
    _echoCanceller->unlock();
    return _echoOutputBuffer.get();
}

AudioUtils::Vad::VadResult_t AudioInput::detectVoice(const int16_t* pcm, size_t count)
{
    if (_vad == nullptr)
        return AudioUtils::Vad::vrNone;
    if (_internalChannels != 2)
        return _vad->process(pcm, count);
    // The detector runs on mono at the internal rate.
    _monoScratch.resize(count / 2);
    AudioUtils::deflateToMono(pcm, count, _monoScratch.data());
    return _vad->process(_monoScratch.data(), _monoScratch.size());
}

void AudioInput::deliver(int16_t* pcm, size_t count, AudioUtils::Vad::VadResult_t vad)
{
    bool wanted = false;
    for (EncoderEntry& entry : _encoderEntries)
    {
        for (Target& target : entry.targets)
        {
            // Asks each subscriber even after one has said yes, so all of them see the block
            // before encoding. If none wants it, nothing is saved or encoded.
            target.wantsAudio = target.subscriber->onAudioCapturePreEncode(pcm, count, vad);
            wanted = wanted || target.wantsAudio;
        }
    }
    if (!wanted)
        return;
    writeSaveFile(pcm, count);
    for (EncoderEntry& entry : _encoderEntries)
    {
        entry.encoder->feed(pcm, count, vad);
        // One feed may complete no frame, one or several, so extraction repeats until it yields 0
        // bytes. Each pass overwrites the shared scratch area, so a subscriber has to use or copy
        // the bytes within its callback.
        for (;;)
        {
            size_t reported = 0;
            const size_t bytes = entry.encoder->extract(_encodeScratch.get(), kEncodeAreaBytes, &reported);
            if (bytes == 0)
                break;
            for (Target& target : entry.targets)
                target.subscriber->onEncodedAudioCaptured(_encodeScratch.get(), bytes, reported, vad);
        }
    }
}

void AudioInput::requestAsyncDeviceRestart()
{
    ReferencePtr<AudioInput> self(this);
    _engine->getAudioQueue()->submit(
        "requestAsyncDeviceRestart",
        [self = std::move(self)] {
            // Checked on the queue, so switching restarts off after the request still prevents it.
            // The virtual stop() and start() reach the subclass's device handling.
            if (self->_restartEnabled)
            {
                self->stop();
                self->start();
            }
        },
        0, reinterpret_cast<uint64_t>(this));
}

const int16_t* AudioInput::convertInputIfNecessary(int channels, const int16_t* pcm, size_t* count)
{
    // One channel needs no conversion: the caller's own pointer comes back and the count stays.
    if (channels == 1)
        return pcm;
    // Grows only, with one spare element so the buffer is not empty even for a count of 0. For 160
    // mono samples it holds at least 321, and the count becomes 320. The result is overwritten by
    // the next conversion.
    if (_stereoScratch.size() < 2 * *count + 1)
        _stereoScratch.resize(2 * *count + 1);
    AudioUtils::inflateToStereo(pcm, _stereoScratch.data(), *count);
    *count *= 2;
    return _stereoScratch.data();
}
