#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "shared/base/ReferenceCountedObject.h"
#include "shared/base/ReferencePtr.h"
#include "tavric/audio/AudioEntity.h"
#include "tavric/audio/AudioInterfaces.h"
#include "tavric/audio/dsp/EchoCanceller.h"

// The capture side. Devices hand it blocks in the internal format from their own threads; it
// moves each onto "engineMainQ", runs the processing chain, offers the block to every subscriber
// and feeds one shared encoder per distinct (key, framing, block count).
class AudioInput : public AudioEntity, public ReferenceCountedObject
{
public:
    AudioInput();
    ~AudioInput() override;

    bool start() override;
    bool stop() override;

    virtual void setEngine(IAudioEngine* engine) { _engine = engine; }
    virtual void setAec(AudioUtils::IAcousticEchoCanceller* aec);
    virtual AudioUtils::IAcousticEchoCanceller* getAec() const { return _echoCanceller; }
    virtual void setVad(AudioUtils::Vad* vad) { _vad = vad; }
    virtual AudioUtils::Vad* getVad() const { return _vad; }
    virtual bool isAndroid() const { return false; }
    // "engineMainQ". Results are the number of subscriptions afterwards.
    virtual size_t registerNotificationTarget(IAudioCapturedNotification* target, bool* added, bool* encoderFailed);
    virtual size_t unregisterNotificationTarget(IAudioCapturedNotification* target, bool* found);
    virtual void unregisterAllNotificationTargets();
    virtual const ConfigurationObjects::EnginePolicyAudio& getEngineAudioPolicy();

    // Any thread: copies the block and queues its processing.
    void notifyTargets(const int16_t* pcm, size_t count);
    void requestAsyncDeviceRestart();
    // Mono blocks doubled into stereo in a scratch; other channel counts pass unchanged.
    const int16_t* convertInputIfNecessary(int channels, const int16_t* pcm, size_t* count);

    size_t getTargetCount() const { return _targetCount; }
    size_t getEncoderCount() const { return _encoderEntries.size(); }

protected:
    IAudioEngine* _engine = nullptr;

private:
    struct Target
    {
        IAudioCapturedNotification* subscriber;
        bool wantsAudio = true;
    };
    struct EncoderEntry
    {
        uint32_t encoderKey = 0;
        uint32_t framingMs = 0;
        uint32_t blockCount = 0;
        std::unique_ptr<IEncoder> encoder;
        std::vector<Target> targets;
    };

    void processCaptured(ReferencePtr<ReferencedBuffer> captured);
    ReferencedBuffer* cancelEcho(ReferencedBuffer* captured);
    AudioUtils::Vad::VadResult_t detectVoice(const int16_t* pcm, size_t count);
    void deliver(int16_t* pcm, size_t count, AudioUtils::Vad::VadResult_t vad);

    std::vector<EncoderEntry> _encoderEntries;
    size_t _targetCount = 0;
    std::unique_ptr<uint8_t[]> _encodeScratch;
    AudioUtils::IAcousticEchoCanceller* _echoCanceller = nullptr;
    AudioUtils::Vad* _vad = nullptr;
    ReferencePtr<ReferencedBuffer> _echoOutputBuffer;
    std::vector<int16_t> _stereoScratch;
    std::vector<int16_t> _monoScratch;
};
