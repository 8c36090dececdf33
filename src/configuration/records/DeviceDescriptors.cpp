/*
 * Reads, writes and prints the descriptors of audio devices, network devices, codec modules and
 * network interfaces. The deserialize methods parse into a local document first, so a refused text
 * leaves the object unchanged, and then take each key with a default. Lists are only written,
 * wrapped in an object under the key "list". Reading does not judge values; for codecs that is the
 * separate job of isValid, which has to be called after a successful read.
 */
#include "configuration/records/DeviceDescriptors.h"

#include <cstdio>

namespace ConfigurationObjects
{
    namespace
    {
        // Includes the terminating zero, which leaves 2047 bytes of text.
        constexpr size_t TO_STRING_BUFFER = 2048;

        // Builds {"list":[...]} from the elements' own to_json overloads, so an element type needs
        // one declared in its namespace.
        template <typename T>
        Json listToJson(const std::vector<T>& list)
        {
            // Starting from an explicit array makes an empty list write as {"list":[]}; a
            // default-constructed Json would give null.
            Json array = Json::array();
            for (const T& element : list)
            {
                Json j;
                to_json(j, element);
                array.push_back(std::move(j));
            }
            // The double braces make an object with one key, not an array of two values.
            return Json{{"list", std::move(array)}};
        }
    }

    bool AudioDeviceDescriptor::deserialize(const char* text)
    {
        Json j;
        if (!Rules::parse(text, j))
        {
            return false;
        }
        clear();
        getOptional("deviceId", deviceId, j, 0);
        getOptional("samplingRate", samplingRate, j, 0);
        getOptional("channels", channels, j, 0);
        // The number is read as a plain integer and then cast. The enum has a fixed 32-bit
        // underlying type, so an unlisted number such as 7 is kept as it is, while 2 becomes
        // dirOutput.
        int32_t rawDirection = 0;
        getOptional("direction", rawDirection, j, 0);
        direction = static_cast<Direction_t>(rawDirection);
        getOptional("boostPercentage", boostPercentage, j, 0);
        getOptional("isAdad", isAdad, j, false);
        getOptional("name", name, j, EMPTY_STRING);
        getOptional("manufacturer", manufacturer, j, EMPTY_STRING);
        getOptional("model", model, j, EMPTY_STRING);
        getOptional("hardwareId", hardwareId, j, EMPTY_STRING);
        getOptional("serialNumber", serialNumber, j, EMPTY_STRING);
        getOptional("isDefault", isDefault, j, false);
        getOptional("type", type, j, EMPTY_STRING);
        getOptional("extra", extra, j, EMPTY_STRING);
        getOptional("isPresent", isPresent, j, false);
        return true;
    }

    std::string AudioDeviceDescriptor::toString()
    {
        char buffer[TO_STRING_BUFFER];
        // snprintf cuts overlong text and still terminates it, so long names cost the end of the
        // line, "extra" first. The arguments must stay in the order of the format string, where
        // "present" comes before "extra".
        std::snprintf(buffer, sizeof(buffer),
                      "deviceId=%d, samplingRate=%d, channels=%d, direction=%d, boostPercentage=%d, isAdad=%d, "
                      "name=%s, manufacturer=%s, model=%s, hardwareId=%s, serialNumber=%s, isDefault=%d, type=%s, "
                      "present=%d, extra=%s",
                      deviceId, samplingRate, channels, static_cast<int>(direction), boostPercentage, isAdad ? 1 : 0,
                      name.c_str(), manufacturer.c_str(), model.c_str(), hardwareId.c_str(), serialNumber.c_str(),
                      isDefault ? 1 : 0, type.c_str(), isPresent ? 1 : 0, extra.c_str());
        return buffer;
    }

    // Uses the same keys that deserialize reads, so a renamed key must change in both places.
    void to_json(Json& j, const AudioDeviceDescriptor& p)
    {
        j = Json{{"deviceId", p.deviceId},
                 {"samplingRate", p.samplingRate},
                 {"channels", p.channels},
                 {"direction", enumValue(p.direction)},
                 {"boostPercentage", p.boostPercentage},
                 {"isAdad", p.isAdad},
                 {"name", p.name},
                 {"manufacturer", p.manufacturer},
                 {"model", p.model},
                 {"hardwareId", p.hardwareId},
                 {"serialNumber", p.serialNumber},
                 {"isDefault", p.isDefault},
                 {"type", p.type},
                 {"extra", p.extra},
                 {"isPresent", p.isPresent}};
    }

    std::string ListOfAudioDeviceDescriptor::serialize(int indent) const { return serializeObject(*this, indent); }

    void to_json(Json& j, const ListOfAudioDeviceDescriptor& p) { j = listToJson(p.list); }

    bool NetworkDeviceDescriptor::deserialize(const char* text)
    {
        Json j;
        if (!Rules::parse(text, j))
        {
            return false;
        }
        // Resets the members once the text is known to parse, so no value from an earlier device
        // remains.
        clear();
        getOptional("deviceId", deviceId, j, 0);
        getOptional("name", name, j, EMPTY_STRING);
        getOptional("manufacturer", manufacturer, j, EMPTY_STRING);
        getOptional("model", model, j, EMPTY_STRING);
        getOptional("hardwareId", hardwareId, j, EMPTY_STRING);
        getOptional("serialNumber", serialNumber, j, EMPTY_STRING);
        getOptional("type", type, j, EMPTY_STRING);
        getOptional("extra", extra, j, EMPTY_STRING);
        return true;
    }

    std::string NetworkDeviceDescriptor::toString()
    {
        char buffer[TO_STRING_BUFFER];
        // The same bounded formatting as for audio devices: the text is cut at 2047 bytes and
        // always terminated.
        std::snprintf(buffer, sizeof(buffer),
                      "deviceId=%d, name=%s, manufacturer=%s, model=%s, hardwareId=%s, serialNumber=%s, type=%s, "
                      "extra=%s",
                      deviceId, name.c_str(), manufacturer.c_str(), model.c_str(), hardwareId.c_str(),
                      serialNumber.c_str(), type.c_str(), extra.c_str());
        return buffer;
    }

    bool ExternalCodecDescriptor::deserialize(const char* text)
    {
        Json j;
        if (!Rules::parse(text, j))
        {
            return false;
        }
        // No clear() is needed, because each of the four members is assigned here, with -1 for a
        // missing key. Since -1 fails every range in isValid, true from this method means only
        // that the text parsed.
        getOptional("rtpPayloadType", rtpPayloadType, j, -1);
        getOptional("samplingRate", samplingRate, j, -1);
        getOptional("channels", channels, j, -1);
        getOptional("rtpTsMultiplier", rtpTsMultiplier, j, -1);
        return true;
    }

    // "family" goes out as the system's own number, which for IPv6 differs between platforms, so
    // it should be interpreted on the kind of system that wrote it.
    void to_json(Json& j, const NetworkInterfaceDevice& p)
    {
        j = Json{{"name", p.name},
                 {"friendlyName", p.friendlyName},
                 {"description", p.description},
                 {"family", p.family},
                 {"address", p.address},
                 {"available", p.available},
                 {"isLoopback", p.isLoopback},
                 {"supportsMulticast", p.supportsMulticast},
                 {"hardwareAddress", p.hardwareAddress}};
    }

    std::string ListOfNetworkInterfaceDevice::serialize(int indent) const { return serializeObject(*this, indent); }

    void to_json(Json& j, const ListOfNetworkInterfaceDevice& p) { j = listToJson(p.list); }

    // The members have no initializers in the class, so clear() is what gives them defined values;
    // a new number or flag must be added there.
    AudioDeviceDescriptor::AudioDeviceDescriptor() { clear(); }

    void AudioDeviceDescriptor::clear()
    {
        deviceId = 0;
        samplingRate = 0;
        channels = 0;
        direction = dirUndefined;
        boostPercentage = 0;
        isAdad = false;
        name.clear();
        manufacturer.clear();
        model.clear();
        hardwareId.clear();
        serialNumber.clear();
        isDefault = false;
        type.clear();
        extra.clear();
        isPresent = false;
    }

    // As with audio devices, deviceId would be indeterminate without this call.
    NetworkDeviceDescriptor::NetworkDeviceDescriptor() { clear(); }

    void NetworkDeviceDescriptor::clear()
    {
        deviceId = 0;
        name.clear();
        manufacturer.clear();
        model.clear();
        hardwareId.clear();
        serialNumber.clear();
        type.clear();
        extra.clear();
    }

    // Payload types fit the 7 bits RTP gives them, and the multiplier must fit 16 bits without
    // becoming zero. For example, type 96 at rate 8000 with 1 channel and multiplier 1 passes,
    // while 3 channels or a multiplier of 65536 fails. A default-constructed descriptor fails as
    // well.
    bool ExternalCodecDescriptor::isValid() const
    {
        return rtpPayloadType >= 0 && rtpPayloadType <= 127 && samplingRate > 0 && channels >= 1 && channels <= 2 &&
               rtpTsMultiplier >= 1 && rtpTsMultiplier <= 65535;
    }

    void NetworkInterfaceDevice::clear()
    {
        name.clear();
        friendlyName.clear();
        description.clear();
        // -1 marks an entry not yet filled, distinct from 0, which stands for an interface without
        // an address.
        family = -1;
        address.clear();
        available = false;
        isLoopback = false;
        supportsMulticast = false;
        hardwareAddress.clear();
    }

    void NetworkInterfaceDevice::initForDocumenting()
    {
        clear();
        name = "en0";
        friendlyName = "Wi-Fi";
        description = "A wi-fi adapter";
        family = 1;
        address = "127.0.0.1";
        available = true;
        isLoopback = true;
        supportsMulticast = false;
        hardwareAddress = "DE:AD:BE:EF:01:02:03";
    }
}
