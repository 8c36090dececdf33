// The version, the network interface list and the two stubs: no gate, the caller's thread.

#include "configuration/records/DeviceDescriptors.h"
#include "shared/base/BuildFacts.h"
#include "shared/base/Logger.h"
#include "shared/util/UtilsNetwork.h"
#include "tavric/Tavric.h"
#include "tavric/api/TavricInterfacePrivate.h"

// A build constant: the pointer needs no library load and does not depend on the thread's return
// text.
extern "C" const char* tavricGetVersion(void) { return BuildFacts::kVersion; }

extern "C" int tavricValidateConfiguration(const char* configurationJson, const char* schema)
{
    if (configurationJson == nullptr || configurationJson[0] == '\0' || schema == nullptr)
        return TAVRIC_RESULT_INVALID_PARAMETERS;
    return TAVRIC_RESULT_GENERAL_FAILURE;
}

// The result points into the text from threadReturnText(), which tavricGetHardwareReport() clears
// too, so copy it before the next such call on this thread.
extern "C" const char* tavricGetNetworkInterfaceDevices(void)
{
    ensureLibraryLoaded();
    std::string& text = threadReturnText();
    text.clear();
    ConfigurationObjects::ListOfNetworkInterfaceDevice devices;
    for (const Utils::NetworkInterfaceInfo& nic : Utils::getNics())
    {
        ConfigurationObjects::NetworkInterfaceDevice device;
        device.name = nic.name;
        device.friendlyName = nic.friendlyName;
        device.description = nic.description;
        device.family = nic.family;
        device.address = nic.address;
        device.available = nic.available;
        device.isLoopback = nic.isLoopback;
        device.supportsMulticast = nic.supportsMulticast;
        devices.list.push_back(std::move(device));
    }
    // With no interfaces the empty list is serialized like any other, so the caller gets a
    // document and not null.
    text = devices.serialize(-1);
    return text.c_str();
}

extern "C" const char* tavricGetHardwareReport(void)
{
    ensureLibraryLoaded();
    TAVRIC_LOGD(kInterfaceTag, "tavricGetHardwareReport()");
    std::string& text = threadReturnText();
    text.clear();
    // Points to an empty string, not null, so the result can be read without a check.
    return text.c_str();
}
