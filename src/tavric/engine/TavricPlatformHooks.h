#pragma once

// The platform's side of application network devices: each hook calls the device's control
// function with the operation's arguments. The engine always passes a control function.

#include <cstddef>
#include <cstdint>

#include "tavric/Tavric.h"

// 0 when the device started.
int PlatformAppNetworkDeviceStart(int16_t deviceId, const char* json, TavricNetworkDeviceCtl_t ctl);
int PlatformAppNetworkDeviceStop(int16_t deviceId, const char* json, TavricNetworkDeviceCtl_t ctl);
int64_t PlatformAppNetworkDeviceSendTavricDatagram(int16_t deviceId, const uint8_t* datagram, size_t size, int waitMs,
                                                   const char* json, TavricNetworkDeviceCtl_t ctl);
// Above 0: the bytes received into the buffer.
int64_t PlatformAppNetworkDeviceRecvTavricDatagram(int16_t deviceId, uint8_t* buffer, size_t capacity, int waitMs,
                                                   const char* json, TavricNetworkDeviceCtl_t ctl);
