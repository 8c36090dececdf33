#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "configuration/policy/EnginePolicyAudio.h"
#include "shared/base/ReferencePtr.h"
#include "shared/memory/ReferencedBuffer.h"
#include "tavric/audio/dsp/Vad.h"

class IEncoder;
class IHighResTimerNotification;
class TaskExecutor;

// A source a speaker mixes: each remote talker of a group.
class IAudioSource
{
public:
    virtual ~IAudioSource() = default;
    // Volumes in percent (100 unchanged); gain in percent added to 100 (0 unchanged).
    virtual void getSourceAudioTraits(bool* muted, int* volumeLeft, int* volumeRight, int* gain) = 0;
    // The samples produced (0..count): written, or added with saturation when mixInto is set.
    virtual size_t pollSourceAudio(int16_t* dst, size_t count, bool mixInto) = 0;
};

// A subscriber of a microphone: a transmitting group or a recording.
class IAudioCapturedNotification
{
public:
    virtual ~IAudioCapturedNotification() = default;
    // Whether the subscriber wants this block.
    virtual bool onAudioCapturePreEncode(const int16_t* pcm, size_t count, AudioUtils::Vad::VadResult_t vad) = 0;
    virtual void onEncodedAudioCaptured(const uint8_t* frame, size_t size, size_t reported,
                                        AudioUtils::Vad::VadResult_t vad) = 0;
    virtual uint32_t onAudioCaptureQueryEncoderKey() = 0;
    virtual uint32_t onAudioCaptureQueryEncoderFramingSize() = 0;
    // Below 1: none.
    virtual int onAudioCaptureQueryEncoderBlockCount() = 0;
    virtual bool onAudioCaptureQueryEncoderAllowDtx() = 0;
    virtual void onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t framingMs,
                                            uint16_t blockCount, double smoothingTxMs) = 0;
};

// What audio devices need of the engine. Devices reach the engine only through this.
class IAudioEngine
{
public:
    virtual ~IAudioEngine() = default;
    // "engineMainQ": capture processing, subscribers, sources and housekeeping run there.
    virtual TaskExecutor* getAudioQueue() = 0;
    virtual ReferencePtr<ReferencedBuffer> allocateInputAudioReferencedBuffer(const short* samples, size_t count) = 0;
    // An encoder for a codec key, in the engine format, from the engine's codec registry.
    virtual std::unique_ptr<IEncoder> createEncoderForKey(uint32_t key, bool allowDtx) = 0;
    virtual const ConfigurationObjects::EnginePolicyAudio& getEngineAudioPolicy() = 0;
    virtual void registerForCoreTimer(IHighResTimerNotification* registrant, uint64_t intervalNs) = 0;
    virtual void unregisterFromHigResTimer(IHighResTimerNotification* registrant, uint64_t intervalNs) = 0;
};
