#pragma once

#include "configuration/base/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{
    // A hardware audio device listed in the policy in place of the platform's own list.
    class AudioRegistryDevice : public ConfigurationObjectBase
    {
    public:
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

    // An input and an output list of devices. Reading empties both; a missing key or a value
    // that is not an array leaves a list empty.
    template <typename Device>
    class AudioDeviceListPair : public ConfigurationObjectBase
    {
    public:
        void clear()
        {
            inputs.clear();
            outputs.clear();
        }

        std::vector<Device> inputs;
        std::vector<Device> outputs;
    };

    template <typename Device>
    inline void to_json(Json& j, const AudioDeviceListPair<Device>& p)
    {
        j = Json{{"inputs", p.inputs}, {"outputs", p.outputs}};
    }

    template <typename Device>
    inline void from_json(const Json& j, AudioDeviceListPair<Device>& p)
    {
        p.clear();
        getOptional("inputs", p.inputs, j);
        getOptional("outputs", p.outputs, j);
    }

    // Hardware devices listed in the policy in place of the platform's own lists.
    class AudioRegistry : public AudioDeviceListPair<AudioRegistryDevice>
    {
    public:
        std::string toString() override { return std::string(); }
    };

    // A named audio device the engine adds to its registry.
    class NamedAudioDevice : public ConfigurationObjectBase
    {
    public:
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
        j = Json{{"name", p.name},   {"manufacturer", p.manufacturer}, {"model", p.model},
                 {"id", p.id},       {"serialNumber", p.serialNumber}, {"type", p.type},
                 {"extra", p.extra}, {"isDefault", p.isDefault}};
    }

    inline void from_json(const Json& j, NamedAudioDevice& p)
    {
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

    class EnginePolicyNamedAudioDevices : public AudioDeviceListPair<NamedAudioDevice>
    {};
}
