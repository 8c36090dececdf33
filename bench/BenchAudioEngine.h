/*
 * Stands in for the engine behind an audio device. Construction loads the codec map into the
 * policy, hands it to the payload manager, then starts the queue. A benchmark turns a codec code
 * into a key with keyOf, and createEncoderForKey later resolves that key through the same manager.
 */
#pragma once
// What the audio benchmarks drive devices with: a real "engineMainQ", an input-audio pool and the
// codec registry with its default map; the core timer does nothing.

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "configuration/policy/EnginePolicy.h"
#include "configuration/policy/RtpMapEntry.h"
#include "shared/memory/BufferPool.h"
#include "shared/runtime/TaskExecutor.h"
#include "tavric/audio/AudioInterfaces.h"
#include "tavric/audio/codec/Codec.h"
#include "tavric/rtp/RtpPayloadManager.h"

class BenchAudioEngine : public IAudioEngine
{
public:
    BenchAudioEngine()
    {
        nlohmann::json::parse(ConfigurationObjects::DEFAULT_RTP_MAP_JSON).get_to(_policy.rtpMap);
        // Must follow the parse above, which fills the rtpMap this policy carries.
        _payloadManager.applyPolicy(_policy);
        _queue.setName("engineMainQ");
        _queue.start();
    }
    ~BenchAudioEngine() override { _queue.stop(); }
    TaskExecutor* getAudioQueue() override { return &_queue; }
    ReferencePtr<ReferencedBuffer> allocateInputAudioReferencedBuffer(const short* samples, size_t count) override
    {
        // The pool is given bytes, not samples: 1600 samples become 3200 bytes.
        return _pool.allocate(reinterpret_cast<const unsigned char*>(samples), count * sizeof(short));
    }
    std::unique_ptr<IEncoder> createEncoderForKey(uint32_t key, bool allowDtx) override
    {
        return _payloadManager.getEncoderByKey(key, allowDtx);
    }
    // Only rtpMap is loaded, so the audio settings keep their defaults.
    const ConfigurationObjects::EnginePolicyAudio& getEngineAudioPolicy() override { return _policy.audio; }
    void registerForCoreTimer(IHighResTimerNotification*, uint64_t) override {}
    void unregisterFromHigResTimer(IHighResTimerNotification*, uint64_t) override {}
    uint32_t keyOf(int32_t codec) const { return _payloadManager.keyOfCoderCode(codec); }

private:
    ConfigurationObjects::EnginePolicy _policy;
    BufferPool _pool;
    RtpPayloadManager _payloadManager;
    TaskExecutor _queue;
};

// User and system CPU of the process so far.
inline double benchCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Sums every thread, queue threads included: 1.6 s user and 0.5 s system give 1 + 1100000 /
    // 1e6 = 2.1.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
