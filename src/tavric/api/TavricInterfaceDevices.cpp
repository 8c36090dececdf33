// Application audio and network devices and the audio device list: each runs on the caller's
// thread, on the engine it holds for the length of the call.

#include "shared/base/Logger.h"
#include "tavric/Tavric.h"
#include "tavric/api/TavricInterfacePrivate.h"

#include <algorithm>

namespace
{
    // The most samples one read can report: its count travels as a signed 16-bit value.
    constexpr size_t kMaxReadSamples = 32767;
}

// Runs on the caller's thread, so the int returned is the engine's own answer, passed back
// unchanged. Any gate refusal becomes TAVRIC_RESULT_NOT_INITIALIZED, the same code as when the
// gate passes but no engine can be held.
extern "C" int tavricNetworkDeviceRegister(const char* descriptorJson, TavricNetworkDeviceCtl_t ctl)
{
    InterfaceQueues queues;
    if (passInitializedGate("tavricNetworkDeviceRegister", queues) != TAVRIC_RESULT_OK)
        return TAVRIC_RESULT_NOT_INITIALIZED;
    // A null descriptor becomes an empty string, so both the %s below and the engine get a real
    // string.
    const char* json = descriptorJson != nullptr ? descriptorJson : "";
    TAVRIC_LOGD(kInterfaceTag, "tavricNetworkDeviceRegister(%s)", json);
    const EngineHold engine;
    return engine.get() != nullptr ? engine.get()->networkDeviceRegister(json, ctl) : TAVRIC_RESULT_NOT_INITIALIZED;
}

// Unlike registration, this hands back the gate's own code. Past the gate the result is
// TAVRIC_RESULT_OK whether or not an engine was there to drop the device.
extern "C" int tavricNetworkDeviceUnregister(int16_t deviceId)
{
    InterfaceQueues queues;
    if (const int gate = passInitializedGate("tavricNetworkDeviceUnregister", queues); gate != TAVRIC_RESULT_OK)
        return gate;
    TAVRIC_LOGD(kInterfaceTag, "tavricNetworkDeviceUnregister(%d)", deviceId);
    // The hold is scoped to this if statement, so the engine is released before the function
    // returns.
    if (const EngineHold engine; engine.get() != nullptr)
        engine.get()->networkDeviceUnregister(deviceId);
    return TAVRIC_RESULT_OK;
}

extern "C" int tavricAudioDeviceRegister(const char* descriptorJson, TavricAudioDeviceCtl_t ctl)
{
    InterfaceQueues queues;
    if (passInitializedGate("tavricAudioDeviceRegister", queues) != TAVRIC_RESULT_OK)
        return TAVRIC_RESULT_NOT_INITIALIZED;
    const char* json = descriptorJson != nullptr ? descriptorJson : "";
    TAVRIC_LOGD(kInterfaceTag, "tavricAudioDeviceRegister(%s)", json);
    const EngineHold engine;
    return engine.get() != nullptr ? engine.get()->audioDeviceRegister(json, ctl) : TAVRIC_RESULT_NOT_INITIALIZED;
}

extern "C" int tavricAudioDeviceUnregister(int16_t deviceId)
{
    InterfaceQueues queues;
    if (const int gate = passInitializedGate("tavricAudioDeviceUnregister", queues); gate != TAVRIC_RESULT_OK)
        return gate;
    TAVRIC_LOGD(kInterfaceTag, "tavricAudioDeviceUnregister(%d)", deviceId);
    if (const EngineHold engine; engine.get() != nullptr)
        engine.get()->audioDeviceUnregister(deviceId);
    return TAVRIC_RESULT_OK;
}

extern "C" int tavricAudioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* samples, size_t count)
{
    InterfaceQueues queues;
    if (const int gate = passInitializedGate("tavricAudioDeviceWriteBuffer", queues); gate != TAVRIC_RESULT_OK)
        return gate;
    // A null buffer passes when count is 0; the pair is checked before the engine is held, so a
    // refused call never touches it.
    if (samples == nullptr && count != 0)
        return TAVRIC_RESULT_INVALID_PARAMETERS;
    const EngineHold engine;
    return engine.get() != nullptr ? engine.get()->audioDeviceWriteBuffer(deviceId, instanceId, samples, count)
                                   : TAVRIC_RESULT_INVALID_PARAMETERS;
}

extern "C" int tavricAudioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* samples, size_t capacity)
{
    InterfaceQueues queues;
    if (const int gate = passInitializedGate("tavricAudioDeviceReadBuffer", queues); gate != TAVRIC_RESULT_OK)
        return gate;
    if (samples == nullptr && capacity != 0)
        return TAVRIC_RESULT_INVALID_PARAMETERS;
    const EngineHold engine;
    // The capacity is clamped before the engine sees it: 40000 goes in as 32767, while 160 stays
    // 160. Without an engine the answer is TAVRIC_RESULT_NOT_STARTED, where the write call gives
    // TAVRIC_RESULT_INVALID_PARAMETERS.
    return engine.get() != nullptr
               ? engine.get()->audioDeviceReadBuffer(deviceId, instanceId, samples, std::min(capacity, kMaxReadSamples))
               : TAVRIC_RESULT_NOT_STARTED;
}

extern "C" const char* tavricGetAudioDevices(void)
{
    ensureLibraryLoaded();
    // The returned pointer refers to this shared text, which tavricGenerateSignature also clears
    // and refills. A caller must copy the result before making another such call on the thread.
    std::string& text = threadReturnText();
    text.clear();
    // The flag is tested first, so interfaceQueues() is not reached until the library has been
    // initialised.
    if (!g_libraryInitCalled || !interfaceQueues().initialized())
    {
        if (!g_unloading)
            TAVRIC_LOGW(kInterfaceTag, "not initialized");
        return text.c_str();
    }
    // Without an engine the text stays empty, so the caller gets "" and not null.
    if (const EngineHold engine; engine.get() != nullptr)
        text = engine.get()->getAudioDevicesJson();
    return text.c_str();
}
