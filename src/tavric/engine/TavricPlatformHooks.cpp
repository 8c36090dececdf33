// The platform hooks through which the engine's transports reach a device's control function.

#include "tavric/engine/TavricPlatformHooks.h"

// Forwards four operations, start, stop, send and receive, to the device's own control function.
// It passes an operation code, the JSON unchanged and at most three of the five integer slots,
// with zero in the others, and returns the control function's result as it came.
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
    // The pointer, size and wait travel as integers in this order; a negative waitMs wraps to a
    // huge unsigned value.
    return ctl(deviceId, ndSendDatagram, json, reinterpret_cast<uintptr_t>(datagram), size,
               static_cast<uintptr_t>(waitMs), 0, 0);
}

int64_t PlatformAppNetworkDeviceRecvTavricDatagram(int16_t deviceId, uint8_t* buffer, size_t capacity, int waitMs,
                                                   const char* json, TavricNetworkDeviceCtl_t ctl)
{
    return ctl(deviceId, ndRecvDatagram, json, reinterpret_cast<uintptr_t>(buffer), capacity,
               static_cast<uintptr_t>(waitMs), 0, 0);
}
