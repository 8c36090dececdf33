/*
 * Supplies the services an audio device asks of its engine, with a real task queue and codec
 * registry but no real timer. Devices post their work to the queue and obtain buffers and encoders
 * here, while a test enters the same queue through run, drain or tick. Timer registrations are
 * guarded by a mutex, since they may come from a different thread than the queue's.
 */
#pragma once
// A stand-in engine for audio devices: a real "engineMainQ", an input-audio pool, the codec
// registry with its default map, and a core timer the test ticks by hand.

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "configuration/policy/EnginePolicy.h"
#include "configuration/policy/RtpMapEntry.h"
#include "shared/ExecutorTestSupport.h"
#include "shared/memory/BufferPool.h"
#include "shared/runtime/IHighResTimerNotification.h"
#include "tavric/audio/AudioInterfaces.h"
#include "tavric/audio/codec/Codec.h"
#include "tavric/rtp/RtpPayloadManager.h"

class FakeAudioEngine : public IAudioEngine
{
public:
    // The map has to be in the policy before it is applied, as keyOf and createEncoderForKey look
    // codecs up in what the manager took from it.
    FakeAudioEngine() : _queue("engineMainQ")
    {
        nlohmann::json::parse(ConfigurationObjects::DEFAULT_RTP_MAP_JSON).get_to(policy.rtpMap);
        _payloadManager.applyPolicy(policy);
    }

    TaskExecutor* getAudioQueue() override { return &_queue.executor(); }
    ReferencePtr<ReferencedBuffer> allocateInputAudioReferencedBuffer(const short* samples, size_t count) override
    {
        // The pool counts bytes and the caller samples: 640 samples ask for 1280 bytes.
        return _pool.allocate(reinterpret_cast<const unsigned char*>(samples), count * sizeof(short));
    }
    std::unique_ptr<IEncoder> createEncoderForKey(uint32_t key, bool allowDtx) override
    {
        // Counted before the lookup, so a key that yields no encoder counts as well.
        ++encodersCreated;
        return _payloadManager.getEncoderByKey(key, allowDtx);
    }
    const ConfigurationObjects::EnginePolicyAudio& getEngineAudioPolicy() override { return policy.audio; }
    void registerForCoreTimer(IHighResTimerNotification* registrant, uint64_t intervalNs) override
    {
        std::lock_guard<std::mutex> guard(_timerLock);
        auto& list = _timers[intervalNs];
        // Registering twice for one interval keeps a single entry, so a tick calls the registrant
        // once.
        if (std::none_of(list.begin(), list.end(), [&](const auto& r) { return r.get() == registrant; }))
            list.emplace_back(registrant);
    }
    void unregisterFromHigResTimer(IHighResTimerNotification* registrant, uint64_t intervalNs) override
    {
        // Declared before the guard and so destroyed after it: if this was the last reference, the
        // registrant's destructor runs with the mutex free and may call back into this class.
        HighResTimerRegistrantPtr released;
        std::lock_guard<std::mutex> guard(_timerLock);
        auto& list = _timers[intervalNs];
        auto found = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.get() == registrant; });
        if (found != list.end())
        {
            released = std::move(*found);
            list.erase(found);
        }
    }
    size_t registrants(uint64_t intervalNs)
    {
        std::lock_guard<std::mutex> guard(_timerLock);
        return _timers[intervalNs].size();
    }
    // One tick of the interval for every registrant, on "engineMainQ" as the engine's timer does.
    void tick(uint64_t intervalNs)
    {
        run([&] {
            // The list is copied under the lock and called without it, so a callback can register
            // or unregister without deadlocking on the mutex.
            std::vector<IHighResTimerNotification*> list;
            {
                std::lock_guard<std::mutex> guard(_timerLock);
                for (auto& r : _timers[intervalNs])
                    list.push_back(r.get());
            }
            for (auto* r : list)
                r->onHighResTimerTick(intervalNs, 0);
        });
    }
    uint32_t keyOf(int32_t codec) const { return _payloadManager.keyOfCoderCode(codec); }

    template <typename Call>
    auto run(Call call) -> decltype(call())
    {
        return _queue.run(call);
    }
    // Waits for an empty task, by which time the tasks queued ahead of it have run.
    void drain()
    {
        run([] {});
    }

    ConfigurationObjects::EnginePolicy policy;
    int encodersCreated = 0;

private:
    BufferPool _pool;
    RtpPayloadManager _payloadManager;
    std::mutex _timerLock;
    std::map<uint64_t, std::vector<HighResTimerRegistrantPtr>> _timers;
    // Last, so that it stops first: no task outlives the pool.
    TestQueue _queue;
};
