/*
 * Keeps a locked table of application network devices by id and builds datagram connections from
 * it. Registration parses and checks a descriptor, then gives the device an id under the lock.
 * Lookups go by id or, ignoring case, by name, and createConnection uses the name to choose
 * between a registered device and plain UDP.
 */
#include "tavric/engine/NetworkDeviceRegistry.h"

#include <limits>

#include <strings.h>

#include "shared/base/Logger.h"
#include "shared/net/UdpSocketConnection.h"
#include "tavric/engine/AppTransport.h"

namespace
{
    constexpr const char* TAG = "Engine";

    bool sameName(const std::string& deviceName, const char* name) { return strcasecmp(deviceName.c_str(), name) == 0; }
}

int NetworkDeviceRegistry::registerDevice(const char* descriptorJson, TavricNetworkDeviceCtl_t ctl)
{
    ReferencePtr<RegistryNetworkDevice> device = makeReferenced<RegistryNetworkDevice>();
    if (!device->descriptor.deserialize(descriptorJson))
    {
        TAVRIC_LOGE(TAG, "cannot parse network device descriptor JSON configuration");
        return -2;
    }
    // The transport would call it for every datagram.
    if (ctl == nullptr)
    {
        TAVRIC_LOGE(TAG, "network device '%s' has no control function", device->descriptor.name.c_str());
        return -2;
    }
    device->ctl = ctl;

    std::lock_guard<std::mutex> guard(_lock);
    // Ids only grow and skip ids still registered; past the 16-bit range they start again at 1.
    int32_t id = _idCounter;
    do
    {
        // After 32766 comes 32767, then 1; if 1 is still registered the loop moves on to 2. The
        // range keeps every id positive within int16_t, the type of the map's key.
        id = id < 1 || id >= std::numeric_limits<int16_t>::max() ? 1 : id + 1;
    } while (_devices.count(static_cast<int16_t>(id)) != 0);
    // Remembering the last id given, rather than searching from 1, keeps a freshly freed id from
    // being handed straight to another device.
    _idCounter = id;
    device->descriptor.deviceId = id;
    TAVRIC_LOGD(TAG, "networkDeviceRegister returning an id of %d", id);
    _devices[static_cast<int16_t>(id)] = std::move(device);
    return id;
}

int NetworkDeviceRegistry::unregisterDevice(int16_t deviceId)
{
    // Released outside the lock.
    ReferencePtr<RegistryNetworkDevice> device;
    {
        std::lock_guard<std::mutex> guard(_lock);
        const auto found = _devices.find(deviceId);
        if (found == _devices.end())
            return 0;
        // Moving the reference out lets the entry be erased under the lock while the device itself
        // lives until the function returns.
        device = std::move(found->second);
        _devices.erase(found);
    }
    return 0;
}

bool NetworkDeviceRegistry::isRegisteredTransportId(const char* name) const
{
    if (name == nullptr)
        return false;
    std::lock_guard<std::mutex> guard(_lock);
    for (const auto& entry : _devices)
    {
        // The table is keyed by id, so a name needs a scan. Registration does not refuse a name
        // already in use, so several devices may match.
        if (sameName(entry.second->descriptor.name, name))
            return true;
    }
    return false;
}

bool NetworkDeviceRegistry::findDevice(int16_t deviceId,
                                       ConfigurationObjects::NetworkDeviceDescriptor* descriptor) const
{
    std::lock_guard<std::mutex> guard(_lock);
    const auto found = _devices.find(deviceId);
    if (found == _devices.end())
        return false;
    // The descriptor is copied under the lock, so the caller's copy stays valid if the device is
    // unregistered afterwards. Passing null just asks whether the id exists.
    if (descriptor != nullptr)
        *descriptor = found->second->descriptor;
    return true;
}

size_t NetworkDeviceRegistry::size() const
{
    std::lock_guard<std::mutex> guard(_lock);
    return _devices.size();
}

DatagramConnectionPtr NetworkDeviceRegistry::createConnection(const char* deviceName, const char* name,
                                                              IDatagramSocketConnection::PacketType_t packetType,
                                                              IPacketReceiver* receiver, unsigned long context) const
{
    // A null or empty device name means UDP and needs no look at the table, hence no lock.
    if (deviceName == nullptr || *deviceName == '\0')
        return DatagramConnectionPtr(new UdpSocketConnection(name, packetType, receiver, context));

    std::lock_guard<std::mutex> guard(_lock);
    for (const auto& entry : _devices)
    {
        // The map is ordered by id, so among devices of the same name the lowest id wins, which
        // after a wrap need not be the one registered first.
        if (sameName(entry.second->descriptor.name, deviceName))
            return DatagramConnectionPtr(
                new AppTransport(name, packetType, receiver, context, entry.first, entry.second->ctl));
    }
    // An unknown device name gives null instead of falling back to UDP, so callers must check the
    // result.
    return nullptr;
}
