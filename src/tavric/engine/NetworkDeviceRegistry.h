#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "configuration/records/DeviceDescriptors.h"
#include "shared/base/ReferenceCountedObject.h"
#include "shared/base/ReferencePtr.h"
#include "shared/net/IDatagramSocketConnection.h"
#include "tavric/Tavric.h"

// The application network devices the engine knows, and the factory of the datagram transports
// groups run over: a device's AppTransport when the group names one, UDP otherwise. Devices are
// registered on the application's threads while groups look them up on "engineMainQ", so the
// table has a lock of its own.
class NetworkDeviceRegistry
{
public:
    class RegistryNetworkDevice : public ReferenceCountedObject
    {
    public:
        ConfigurationObjects::NetworkDeviceDescriptor descriptor;
        TavricNetworkDeviceCtl_t ctl = nullptr;
    };

    NetworkDeviceRegistry() = default;
    NetworkDeviceRegistry(const NetworkDeviceRegistry&) = delete;
    NetworkDeviceRegistry& operator=(const NetworkDeviceRegistry&) = delete;

    // The new device's id (1 or more); -2 for an unreadable descriptor or no control function.
    int registerDevice(const char* descriptorJson, TavricNetworkDeviceCtl_t ctl);
    // Unknown ids are ignored; always 0.
    int unregisterDevice(int16_t deviceId);
    // A registered device's name equals name, ignoring case.
    bool isRegisteredTransportId(const char* name) const;
    // The descriptor of the device with that id; false when none is registered.
    bool findDevice(int16_t deviceId, ConfigurationObjects::NetworkDeviceDescriptor* descriptor) const;
    size_t size() const;

    // With a device name: an AppTransport over the first device of that name (any case), or null
    // when none is registered. Without one: a UdpSocketConnection. The caller configures and
    // starts it.
    DatagramConnectionPtr createConnection(const char* deviceName, const char* name,
                                           IDatagramSocketConnection::PacketType_t packetType,
                                           IPacketReceiver* receiver, unsigned long context) const;

private:
    mutable std::mutex _lock;
    std::map<int16_t, ReferencePtr<RegistryNetworkDevice>> _devices;
    int32_t _idCounter = 0;
};
