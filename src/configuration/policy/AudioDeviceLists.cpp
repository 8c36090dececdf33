/*
 * Resets, reads and writes the two kinds of device record that the list pairs in the header hold.
 * Writing a list pair calls the to_json here once per device. Each from_json clears its record
 * before it reads, so absent keys leave empty text and false.
 */
#include "configuration/policy/AudioDeviceLists.h"

#include <cstdio>

namespace ConfigurationObjects
{
    // Builds the text in a fixed buffer. snprintf stays within sizeof(buffer) and always ends the
    // text, so a longer description is cut to 2047 characters; extra stands last and is lost
    // first.
    std::string AudioRegistryDevice::toString()
    {
        char buffer[2048];
        std::snprintf(
            buffer, sizeof(buffer),
            "hardwareId=%s, isDefault=%d, name=%s, manufacturer=%s, model=%s, serialNumber=%s, type=%s, extra=%s",
            hardwareId.c_str(), isDefault ? 1 : 0, name.c_str(), manufacturer.c_str(), model.c_str(),
            serialNumber.c_str(), type.c_str(), extra.c_str());
        return buffer;
    }

    // isDefault has no initializer, so it is clear() that gives it its first value.
    AudioRegistryDevice::AudioRegistryDevice() { clear(); }

    void AudioRegistryDevice::clear()
    {
        hardwareId.clear();
        isDefault = false;
        name.clear();
        manufacturer.clear();
        model.clear();
        serialNumber.clear();
        type.clear();
        extra.clear();
    }

    void to_json(Json& j, const AudioRegistryDevice& p)
    {
        j = Json{{"hardwareId", p.hardwareId},
                 {"isDefault", p.isDefault},
                 {"name", p.name},
                 {"manufacturer", p.manufacturer},
                 {"model", p.model},
                 {"serialNumber", p.serialNumber},
                 {"type", p.type},
                 {"extra", p.extra}};
    }

    void from_json(const Json& j, AudioRegistryDevice& p)
    {
        p.clear();
        // The identifier key is hardwareId here and id in NamedAudioDevice, so an entry copied
        // from one kind of list to the other loses its identifier: {"id": "mic1"} leaves
        // hardwareId empty.
        getOptional("hardwareId", p.hardwareId, j, EMPTY_STRING);
        getOptional("isDefault", p.isDefault, j, false);
        getOptional("name", p.name, j);
        getOptional("manufacturer", p.manufacturer, j);
        getOptional("model", p.model, j);
        getOptional("serialNumber", p.serialNumber, j);
        getOptional("type", p.type, j);
        getOptional("extra", p.extra, j);
    }

    NamedAudioDevice::NamedAudioDevice() { clear(); }

    void NamedAudioDevice::clear()
    {
        name.clear();
        manufacturer.clear();
        model.clear();
        id.clear();
        serialNumber.clear();
        type.clear();
        extra.clear();
        isDefault = false;
    }

    void to_json(Json& j, const NamedAudioDevice& p)
    {
        j = Json{{"name", p.name},   {"manufacturer", p.manufacturer}, {"model", p.model},
                 {"id", p.id},       {"serialNumber", p.serialNumber}, {"type", p.type},
                 {"extra", p.extra}, {"isDefault", p.isDefault}};
    }

    void from_json(const Json& j, NamedAudioDevice& p)
    {
        p.clear();
        getOptional("name", p.name, j, EMPTY_STRING);
        getOptional("manufacturer", p.manufacturer, j, EMPTY_STRING);
        getOptional("model", p.model, j, EMPTY_STRING);
        getOptional("id", p.id, j, EMPTY_STRING);
        getOptional("serialNumber", p.serialNumber, j, EMPTY_STRING);
        getOptional("type", p.type, j, EMPTY_STRING);
        getOptional("extra", p.extra, j, EMPTY_STRING);
        // Each device is read on its own, so two entries of one list can both carry isDefault
        // true.
        getOptional("isDefault", p.isDefault, j, false);
    }
}
