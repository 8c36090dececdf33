/*
 * Holds two families of audio device lists and maps them to and from JSON, each family being a
 * device type plus a container with inputs and outputs. Writing goes from container to device
 * through the to_json overloads; reading goes through readDeviceList, which has getOptional call
 * the device's from_json for each array element. Reading is lenient: a missing or mistyped key
 * gives an empty or false value instead of an error. Readers reset their target first, so nothing
 * from an earlier read remains.
 */
#pragma once

#include "configuration/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{
    // A hardware audio device listed in the policy in place of the platform's own list.
    class AudioRegistryDevice : public ConfigurationObjectBase
    {
    public:
        // isDefault has no initializer of its own, so without this call a new device would hold an
        // indeterminate value.
        AudioRegistryDevice() { clear(); }

        void clear()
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

        std::string toString() override;

        std::string hardwareId;
        bool isDefault;
        std::string name;
        std::string manufacturer;
        std::string model;
        std::string serialNumber;
        std::string type;
        std::string extra;
    };

    inline void to_json(Json& j, const AudioRegistryDevice& p)
    {
        // The library turns this list into an object because each element is a pair that starts
        // with a string. Every key is written, even when its value is empty.
        j = Json{{"hardwareId", p.hardwareId},
                 {"isDefault", p.isDefault},
                 {"name", p.name},
                 {"manufacturer", p.manufacturer},
                 {"model", p.model},
                 {"serialNumber", p.serialNumber},
                 {"type", p.type},
                 {"extra", p.extra}};
    }

    inline void from_json(const Json& j, AudioRegistryDevice& p)
    {
        // The reads below without a default leave a field as it was when its key is missing or
        // mistyped, so this reset is what makes them end up empty. For example, {"name": 5} gives
        // an empty name, and "isDefault": 1 gives false because only a JSON boolean is accepted.
        p.clear();
        getOptional("hardwareId", p.hardwareId, j, EMPTY_STRING);
        getOptional("isDefault", p.isDefault, j, false);
        getOptional("name", p.name, j);
        getOptional("manufacturer", p.manufacturer, j);
        getOptional("model", p.model, j);
        getOptional("serialNumber", p.serialNumber, j);
        getOptional("type", p.type, j);
        getOptional("extra", p.extra, j);
    }

    // Reading a device list: a missing key or a value that is not an array leaves it empty.
    template <typename Device>
    inline void readDeviceList(const char* key, std::vector<Device>& list, const Json& j)
    {
        // Needed because getOptional leaves the list alone when it cannot read the key. An element
        // that is not an object still counts: [5] gives one device with empty fields.
        list.clear();
        getOptional(key, list, j);
    }

    class AudioRegistry : public ConfigurationObjectBase
    {
    public:
        // deserializeObject calls this on its target before reading, so a type read that way must
        // have it.
        void clear()
        {
            inputs.clear();
            outputs.clear();
        }

        std::string toString() override { return std::string(); }

        std::vector<AudioRegistryDevice> inputs;
        std::vector<AudioRegistryDevice> outputs;
    };

    inline void to_json(Json& j, const AudioRegistry& p)
    {
        j = Json{{"inputs", p.inputs}, {"outputs", p.outputs}};
    }

    inline void from_json(const Json& j, AudioRegistry& p)
    {
        // No clear of the whole object is needed, since readDeviceList empties each list itself. A
        // document with only "inputs" therefore also empties outputs.
        readDeviceList("inputs", p.inputs, j);
        readDeviceList("outputs", p.outputs, j);
    }

    // A named audio device the engine adds to its registry.
    class NamedAudioDevice : public ConfigurationObjectBase
    {
    public:
        // Gives isDefault its first value, as it has no initializer.
        NamedAudioDevice() { clear(); }

        void clear()
        {
            name.clear();
            manufacturer.clear();
            model.clear();
            id.clear();
            serialNumber.clear();
            type.clear();
            extra.clear();
            // A field added to this class must be reset here too, as both the constructor and
            // from_json rely on it for a known starting state.
            isDefault = false;
        }

        std::string name;
        std::string manufacturer;
        std::string model;
        std::string id;
        std::string serialNumber;
        std::string type;
        std::string extra;
        bool isDefault;
    };

    inline void to_json(Json& j, const NamedAudioDevice& p)
    {
        j = Json{{"name", p.name},
                 {"manufacturer", p.manufacturer},
                 {"model", p.model},
                 {"id", p.id},
                 {"serialNumber", p.serialNumber},
                 {"type", p.type},
                 {"extra", p.extra},
                 {"isDefault", p.isDefault}};
    }

    inline void from_json(const Json& j, NamedAudioDevice& p)
    {
        // Each read below also passes a default, so a failed read ends at the same value this
        // reset gives.
        p.clear();
        getOptional("name", p.name, j, EMPTY_STRING);
        getOptional("manufacturer", p.manufacturer, j, EMPTY_STRING);
        getOptional("model", p.model, j, EMPTY_STRING);
        getOptional("id", p.id, j, EMPTY_STRING);
        getOptional("serialNumber", p.serialNumber, j, EMPTY_STRING);
        getOptional("type", p.type, j, EMPTY_STRING);
        getOptional("extra", p.extra, j, EMPTY_STRING);
        getOptional("isDefault", p.isDefault, j, false);
    }

    class EnginePolicyNamedAudioDevices : public ConfigurationObjectBase
    {
    public:
        void clear()
        {
            inputs.clear();
            outputs.clear();
        }

        std::vector<NamedAudioDevice> inputs;
        std::vector<NamedAudioDevice> outputs;
    };

    inline void to_json(Json& j, const EnginePolicyNamedAudioDevices& p)
    {
        j = Json{{"inputs", p.inputs}, {"outputs", p.outputs}};
    }

    inline void from_json(const Json& j, EnginePolicyNamedAudioDevices& p)
    {
        // Each list is built aside and moved in when complete, so an error while building leaves
        // it empty, not half filled.
        readDeviceList("inputs", p.inputs, j);
        readDeviceList("outputs", p.outputs, j);
    }
}
