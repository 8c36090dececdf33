/*
 * Maintains the table of audio devices from which the engine opens its speakers and microphones.
 * Hardware entries come from the policy or the platform and are merged in so that known devices
 * keep their ids; applications add their own entries with a control callback. Both kinds draw ids
 * from _audioRegistryIdCounter and share one table under _audioRegistryLock, which is recursive
 * because the build step calls the merge step while holding it. Refreshing and listing the devices
 * as JSON run on the main queue.
 */
#include "shared/base/Logger.h"
#include "tavric/audio/device/HardwareDevices.h"
#include "tavric/engine/Engine.h"

namespace
{
    constexpr const char* TAG = "Engine";
    using Descriptor = ConfigurationObjects::AudioDeviceDescriptor;

    // The two overloads bring both policy device types into the form the platform list uses, so
    // the merge can compare them all alike. They differ in the source of the hardware id:
    // hardwareId here, id in the other.
    AudioUtils::_AudioDeviceInfo_t infoOf(const ConfigurationObjects::AudioRegistryDevice& device)
    {
        AudioUtils::_AudioDeviceInfo_t info;
        info.hardwareId = device.hardwareId;
        info.isDefault = device.isDefault;
        info.name = device.name;
        info.manufacturer = device.manufacturer;
        info.model = device.model;
        info.serialNumber = device.serialNumber;
        info.type = device.type;
        info.extra = device.extra;
        return info;
    }

    AudioUtils::_AudioDeviceInfo_t infoOf(const ConfigurationObjects::NamedAudioDevice& device)
    {
        AudioUtils::_AudioDeviceInfo_t info;
        info.hardwareId = device.id;
        info.isDefault = device.isDefault;
        info.name = device.name;
        info.manufacturer = device.manufacturer;
        info.model = device.model;
        info.serialNumber = device.serialNumber;
        info.type = device.type;
        info.extra = device.extra;
        return info;
    }

    template <typename Device>
    std::vector<AudioUtils::_AudioDeviceInfo_t> infosOf(const std::vector<Device>& devices)
    {
        std::vector<AudioUtils::_AudioDeviceInfo_t> list;
        for (const Device& device : devices)
            list.push_back(infoOf(device));
        return list;
    }

    // Decides whether a listed device is one already known. The default flag is left out on
    // purpose of identity: a device that becomes the default still matches its entry instead of
    // gaining a second one.
    bool sameDevice(const Descriptor& d, const AudioUtils::_AudioDeviceInfo_t& info)
    {
        return d.name == info.name && d.manufacturer == info.manufacturer && d.model == info.model &&
               d.hardwareId == info.hardwareId && d.serialNumber == info.serialNumber && d.type == info.type &&
               d.extra == info.extra;
    }
}

// With reset, the table is emptied first, which also drops devices registered by the application.
// Without it, existing entries and their ids survive. Does nothing when audio is disabled.
void Engine::buildAudioDeviceRegistry(bool reset)
{
    const ConfigurationObjects::EnginePolicyAudio& audio = _policy.audio;
    if (!audio.enabled)
        return;
    std::vector<AudioUtils::_AudioDeviceInfo_t> inputs;
    std::vector<AudioUtils::_AudioDeviceInfo_t> outputs;
    if (audio.hardwareEnabled)
    {
        // A list in the policy replaces the platform's for that direction alone, so inputs can
        // come from the policy while outputs are still enumerated.
        if (!audio.registry.inputs.empty())
            inputs = infosOf(audio.registry.inputs);
        else
            AudioUtils::getAudioDeviceList(0, inputs);
        if (!audio.registry.outputs.empty())
            outputs = infosOf(audio.registry.outputs);
        else
            AudioUtils::getAudioDeviceList(1, outputs);
    }
    else
    {
        TAVRIC_LOGI(TAG, "hardware audio disabled");
    }
    // Added even when hardware audio is disabled, so there is an output that can be opened by
    // name; createAudioOutput recognises it by that name.
    AudioUtils::_AudioDeviceInfo_t nullOutput;
    nullOutput.hardwareId = kNullAudioDeviceName;
    nullOutput.name = kNullAudioDeviceName;
    nullOutput.manufacturer = "Brennick";
    outputs.push_back(nullOutput);

    // Taken after the devices are enumerated and held across both the clearing and the merge, so
    // other threads don't see the table empty in between.
    std::lock_guard<std::recursive_mutex> guard(_audioRegistryLock);
    if (reset)
        _audioRegistry.clear();
    mergeAudioDeviceRegistry(inputs, outputs);
}

// Adds unknown devices and marks known ones present; nothing is removed. A device that was
// unplugged stays listed as not present and regains its old id when it returns.
void Engine::mergeAudioDeviceRegistry(const std::vector<AudioUtils::_AudioDeviceInfo_t>& inputs,
                                      const std::vector<AudioUtils::_AudioDeviceInfo_t>& outputs)
{
    std::lock_guard<std::recursive_mutex> guard(_audioRegistryLock);
    for (auto& entry : _audioRegistry)
        entry.second->descriptor.isPresent = false;

    const auto mergeOne = [this](const AudioUtils::_AudioDeviceInfo_t& info, Descriptor::Direction_t direction) {
        for (auto& entry : _audioRegistry)
        {
            Descriptor& d = entry.second->descriptor;
            // Direction counts as well, so a headset listed as both input and output gets two
            // entries with separate ids.
            if (d.direction == direction && sameDevice(d, info))
            {
                d.isPresent = true;
                return;
            }
        }
        auto device = makeReferenced<RegistryAudioDevice>();
        Descriptor& d = device->descriptor;
        d.deviceId = ++_audioRegistryIdCounter;
        // New entries take the engine's internal format, as the device information gathered here
        // carries none.
        d.samplingRate = _policy.audio.internalRate;
        d.channels = _policy.audio.internalChannels;
        d.direction = direction;
        d.boostPercentage = 0;
        d.isAdad = false;
        d.name = info.name;
        d.manufacturer = info.manufacturer;
        d.model = info.model;
        d.hardwareId = info.hardwareId;
        d.serialNumber = info.serialNumber;
        d.type = info.type;
        d.extra = info.extra;
        d.isDefault = info.isDefault;
        d.isPresent = true;
        _audioRegistry[static_cast<int16_t>(d.deviceId)] = std::move(device);
    };
    // Order decides the ids. From a counter of 0, two inputs, one named input and the null output
    // get 1, 2, 3 and 4. A named device that repeats a listed one matches it and adds no entry.
    for (const auto& info : inputs)
        mergeOne(info, Descriptor::dirInput);
    for (const auto& info : infosOf(_policy.namedAudioDevices.inputs))
        mergeOne(info, Descriptor::dirInput);
    for (const auto& info : outputs)
        mergeOne(info, Descriptor::dirOutput);
    for (const auto& info : infosOf(_policy.namedAudioDevices.outputs))
        mergeOne(info, Descriptor::dirOutput);
}

// Leaves the id counter and the open devices alone, so entries added later continue with higher
// ids.
void Engine::clearAudioDeviceRegistry()
{
    std::lock_guard<std::recursive_mutex> guard(_audioRegistryLock);
    _audioRegistry.clear();
}

// Rebuilds without a reset, so ids the application already holds stay valid. The event is raised
// after the registry lock has been released, and its text belongs to a string that ends with the
// task.
void Engine::refreshAudioDevices()
{
    queueOnMain("refreshAudioDevices", [this] {
        TAVRIC_LOGD(TAG, "refreshAudioDevices");
        buildAudioDeviceRegistry(false);
        const std::string json = _internal_getAudioDevicesJson();
        onEngineAudioDevicesRefreshed(json.c_str());
    });
}

std::string Engine::getAudioDevicesJson()
{
    TAVRIC_LOGD(TAG, "{%p} getAudioDevicesJson", static_cast<void*>(this));
    if (TaskExecutor::current() == _mainQueue.get())
    {
        // Waiting for our own queue would never end.
        TAVRIC_LOGE(TAG, "getAudioDevicesJson cannot be called on the engine's main queue");
        return "";
    }
    std::string json;
    // Capturing the local string by reference works because this call waits until the task has
    // finished.
    _mainQueue->submitAndWait("getAudioDevicesJson", [this, &json] { json = _internal_getAudioDevicesJson(); });
    return json;
}

// Takes the lock but doesn't switch queues, so the refresh task can call it directly while already
// on the main queue. Devices marked as not present are included.
std::string Engine::_internal_getAudioDevicesJson()
{
    ConfigurationObjects::ListOfAudioDeviceDescriptor list;
    std::lock_guard<std::recursive_mutex> guard(_audioRegistryLock);
    for (const auto& entry : _audioRegistry)
        list.list.push_back(entry.second->descriptor);
    return list.serialize();
}

// Returns the new id, or -2 for any rejected descriptor. The table and the id counter are touched
// once every check has passed, so a failed call leaves no trace.
int Engine::audioDeviceRegister(const char* json, AudioDeviceCtlFunc callback)
{
    auto device = makeReferenced<RegistryAudioDevice>();
    device->controlCallback = callback;
    Descriptor& d = device->descriptor;
    d.clear();
    if (json == nullptr || !d.deserialize(json))
    {
        TAVRIC_LOGE(TAG, "cannot parse audio device descriptor JSON configuration");
        return -2;
    }
    if (d.samplingRate != 8000 && d.samplingRate != 16000)
    {
        TAVRIC_LOGE(TAG, "audio device descriptor has an invalid sampling rate");
        return -2;
    }
    if (d.channels != 1 && d.channels != 2)
    {
        TAVRIC_LOGE(TAG, "audio device descriptor has an invalid channel count");
        return -2;
    }
    // Selection compares against these two values, so an entry with any other direction could not
    // be chosen.
    if (d.direction != Descriptor::dirInput && d.direction != Descriptor::dirOutput)
    {
        TAVRIC_LOGE(TAG, "audio device descriptor has an invalid direction");
        return -2;
    }
    if (callback == nullptr)
    {
        // The engine calls it to make every instance; without one the device could never open.
        TAVRIC_LOGE(TAG, "audio device has no control function");
        return -2;
    }
    // Held from the format check to the insertion, so no other thread can claim the chosen id in
    // between.
    std::lock_guard<std::recursive_mutex> guard(_audioRegistryLock);
    // Application devices carry the engine's format as it stands, unconverted: any other would
    // play at the wrong speed.
    if (d.samplingRate != _engineAudioFormat.rate || d.channels != _engineAudioFormat.channels)
    {
        TAVRIC_LOGE(TAG,
                    "audio device descriptor has %d Hz and %d channels; application devices must have the engine's "
                    "format, %d Hz and %d channels",
                    d.samplingRate, d.channels, _engineAudioFormat.rate, _engineAudioFormat.channels);
        return -2;
    }
    // Starts at 1 or above, because 0 asks for the default device. A counter of 7 gives 8, or 9 if
    // 8 is taken; the test uses the 16-bit key under which entries are stored.
    int32_t id = _audioRegistryIdCounter < 1 ? 1 : _audioRegistryIdCounter + 1;
    while (_audioRegistry.count(static_cast<int16_t>(id)) != 0)
        ++id;
    _audioRegistryIdCounter = id;
    // Set after parsing, so an id or an application flag in the JSON has no effect.
    d.deviceId = id;
    d.isAdad = true;
    TAVRIC_LOGD(TAG, "audioDeviceRegister returning an id of %d", id);
    _audioRegistry[static_cast<int16_t>(id)] = std::move(device);
    return id;
}

// Returns 0 in every case; an attempt on a hardware entry is merely logged. An instance already
// open stays in its table until it is destroyed.
int Engine::audioDeviceUnregister(int16_t deviceId)
{
    std::lock_guard<std::recursive_mutex> guard(_audioRegistryLock);
    auto found = _audioRegistry.find(deviceId);
    if (found == _audioRegistry.end())
        return 0;
    if (!found->second->descriptor.isAdad)
    {
        TAVRIC_LOGE(TAG, "audioDeviceUnregister attempted to unregister a non-adad device %d", deviceId);
        return 0;
    }
    _audioRegistry.erase(found);
    return 0;
}

// Both the hardware id and the direction must match. Entries marked as not present count too, so
// this tells whether a device is known, not whether it is connected.
bool Engine::isRegisteredAudioHardwareId(const std::string& hardwareId, int direction)
{
    std::lock_guard<std::recursive_mutex> guard(_audioRegistryLock);
    for (const auto& entry : _audioRegistry)
    {
        const Descriptor& d = entry.second->descriptor;
        if (static_cast<int>(d.direction) == direction && d.hardwareId == hardwareId)
            return true;
    }
    return false;
}
