// Application network devices: registration runs on the caller's thread.

#include "shared/base/Logger.h"
#include "tavric/Tavric.h"
#include "tavric/api/TavricInterfacePrivate.h"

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
