#pragma once

#include "configuration/base/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{
    // A hardware audio device listed in the policy in place of the platform's own list.
    class AudioRegistryDevice : public ConfigurationObjectBase
    {
    public:
        AudioRegistryDevice();

        void clear();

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

    void to_json(Json& j, const AudioRegistryDevice& p);
    void from_json(const Json& j, AudioRegistryDevice& p);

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
        NamedAudioDevice();

        void clear();

        std::string name;
        std::string manufacturer;
        std::string model;
        std::string id;
        std::string serialNumber;
        std::string type;
        std::string extra;
        bool isDefault;
    };

    void to_json(Json& j, const NamedAudioDevice& p);
    void from_json(const Json& j, NamedAudioDevice& p);

    class EnginePolicyNamedAudioDevices : public AudioDeviceListPair<NamedAudioDevice>
    {};
}
