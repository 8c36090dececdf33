#pragma once

// Audio, network, codec and interface descriptors exchanged with the
// application and with codec modules.

#include "configuration/base/ConfigurationObjectBase.h"
#include "configuration/group/GroupModelRules.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects
{
    // One audio device of the engine's registry. Here every device is
    // application-defined: there is no system audio hardware to list.
    class AudioDeviceDescriptor : public ConfigurationObjectBase
    {
    public:
        enum Direction_t : uint32_t
        {
            dirUndefined = 0,
            dirInput = 1,
            dirOutput = 2
        };

        AudioDeviceDescriptor();

        void clear();

        bool deserialize(const char* text);

        // One line for log lines, at most 2047 bytes.
        std::string toString() override;

        int32_t deviceId;
        int32_t samplingRate;
        int32_t channels;
        Direction_t direction;
        int32_t boostPercentage;
        bool isAdad;
        std::string name;
        std::string manufacturer;
        std::string model;
        std::string hardwareId;
        std::string serialNumber;
        bool isDefault;
        std::string type;
        std::string extra;
        bool isPresent;
    };

    void to_json(Json& j, const AudioDeviceDescriptor& p);

    class ListOfAudioDeviceDescriptor : public ConfigurationObjectBase
    {
    public:
        std::string serialize(int indent = -1) const;

        std::vector<AudioDeviceDescriptor> list;
    };

    void to_json(Json& j, const ListOfAudioDeviceDescriptor& p);

    // An application network device a group's appTransport can name. Read only.
    class NetworkDeviceDescriptor : public ConfigurationObjectBase
    {
    public:
        NetworkDeviceDescriptor();

        void clear();

        bool deserialize(const char* text);
        std::string toString() override;

        int32_t deviceId;
        std::string name; // compared without regard to case
        std::string manufacturer;
        std::string model;
        std::string hardwareId;
        std::string serialNumber;
        std::string type;
        std::string extra;
    };

    // What a loadable codec module reports about its codec. Read only.
    class ExternalCodecDescriptor : public ConfigurationObjectBase
    {
    public:
        // A missing key reads as -1; only a descriptor that passes isValid()
        // may reach the codecs (the multiplier becomes 16 bits, the rate and
        // channel count feed the resampler, which converts 1 or 2 channels).
        bool deserialize(const char* text);

        bool isValid() const;

        int32_t rtpPayloadType = -1;
        int32_t samplingRate = -1;
        int32_t channels = -1;
        int32_t rtpTsMultiplier = 0;
    };

    // One address of one network interface, as the interface listing fills it.
    class NetworkInterfaceDevice : public ConfigurationObjectBase
    {
    public:
        void clear();

        void initForDocumenting() override;

        std::string name;
        std::string friendlyName;
        std::string description;
        int32_t family = -1; // the system's address family number; 0 without an address
        std::string address; // numeric text; "" for families other than IPv4 and IPv6
        bool available = false;
        bool isLoopback = false;
        bool supportsMulticast = false;
        std::string hardwareAddress;
    };

    void to_json(Json& j, const NetworkInterfaceDevice& p);

    class ListOfNetworkInterfaceDevice : public ConfigurationObjectBase
    {
    public:
        std::string serialize(int indent = -1) const;

        std::vector<NetworkInterfaceDevice> list;
    };

    void to_json(Json& j, const ListOfNetworkInterfaceDevice& p);
}
