// Application network devices: registration runs on the caller's thread, and the platform hooks
// through which the engine's transports reach a device's control function.

#include "shared/base/Logger.h"
#include "tavric/Tavric.h"
#include "tavric/api/TavricInterfacePrivate.h"
#include "tavric/api/TavricPlatformHooks.h"

extern "C" int tavricNetworkDeviceRegister(const char* descriptorJson, TavricNetworkDeviceCtl_t ctl)
{
    InterfaceQueues queues;
    if (passInitializedGate("tavricNetworkDeviceRegister", queues) != TAVRIC_RESULT_OK)
        return TAVRIC_RESULT_NOT_INITIALIZED;
    const char* json = descriptorJson != nullptr ? descriptorJson : "";
    TAVRIC_LOGD(kInterfaceTag, "tavricNetworkDeviceRegister(%s)", json);
    IEngineOperations* engine = g_pEngine.load();
    return engine != nullptr ? engine->networkDeviceRegister(json, ctl) : TAVRIC_RESULT_NOT_INITIALIZED;
}

extern "C" int tavricNetworkDeviceUnregister(int16_t deviceId)
{
    InterfaceQueues queues;
    if (const int gate = passInitializedGate("tavricNetworkDeviceUnregister", queues); gate != TAVRIC_RESULT_OK)
        return gate;
    TAVRIC_LOGD(kInterfaceTag, "tavricNetworkDeviceUnregister(%d)", deviceId);
    if (IEngineOperations* engine = g_pEngine.load(); engine != nullptr)
        engine->networkDeviceUnregister(deviceId);
    return TAVRIC_RESULT_OK;
}

int PlatformAppNetworkDeviceStart(int16_t deviceId, const char* json, TavricNetworkDeviceCtl_t ctl)
{
    return ctl(deviceId, ndStart, json, 0, 0, 0, 0, 0);
}

int PlatformAppNetworkDeviceStop(int16_t deviceId, const char* json, TavricNetworkDeviceCtl_t ctl)
{
    return ctl(deviceId, ndStop, json, 0, 0, 0, 0, 0);
}

int64_t PlatformAppNetworkDeviceSendTavricDatagram(int16_t deviceId, const uint8_t* datagram, size_t size, int waitMs,
                                                   const char* json, TavricNetworkDeviceCtl_t ctl)
{
    return ctl(deviceId, ndSendDatagram, json, reinterpret_cast<uintptr_t>(datagram), size,
               static_cast<uintptr_t>(waitMs), 0, 0);
}

int64_t PlatformAppNetworkDeviceRecvTavricDatagram(int16_t deviceId, uint8_t* buffer, size_t capacity, int waitMs,
                                                   const char* json, TavricNetworkDeviceCtl_t ctl)
{
    return ctl(deviceId, ndRecvDatagram, json, reinterpret_cast<uintptr_t>(buffer), capacity,
               static_cast<uintptr_t>(waitMs), 0, 0);
}
