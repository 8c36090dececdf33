/*
 * Tests the audio, network and codec descriptors: reading JSON, writing lists, the one-line
 * toString text and the codec's validity check. Reading succeeds for well-formed text even when
 * single values are unusable, so a codec needs isValid after deserialize to tell whether its
 * numbers can be used. Lists are written under a single "list" key, and one unwritable string in
 * an element affects the text of the whole list.
 */
#include "configuration/records/DeviceDescriptors.h"

#include <gtest/gtest.h>

using namespace ConfigurationObjects;

TEST(DeviceDescriptorsTest, AudioDeviceReading)
{
    AudioDeviceDescriptor device;
    EXPECT_FALSE(device.deserialize(""));
    EXPECT_FALSE(device.deserialize(nullptr));
    EXPECT_FALSE(device.deserialize("{x"));
    // The direction is stored as a number, so the word "input" is not recognised and gives
    // dirUndefined, while the other keys are read normally.
    ASSERT_TRUE(device.deserialize(R"({"direction":"input","samplingRate":16000,"name":"mic","isPresent":true})"));
    EXPECT_EQ(device.direction, AudioDeviceDescriptor::dirUndefined);
    EXPECT_EQ(device.samplingRate, 16000);
    EXPECT_EQ(device.name, "mic");
    EXPECT_TRUE(device.isPresent);
}

TEST(DeviceDescriptorsTest, AudioDeviceListText)
{
    ListOfAudioDeviceDescriptor devices;
    EXPECT_EQ(devices.serialize(-1), R"({"list":[]})");
    AudioDeviceDescriptor device;
    device.direction = AudioDeviceDescriptor::dirOutput;
    devices.list.push_back(device);
    const std::string text = devices.serialize(-1);
    // rfind with position 0 only matches at the start, which makes it a prefix test.
    EXPECT_EQ(text.rfind(R"({"list":[{"boostPercentage":0,)", 0), 0u);
    EXPECT_EQ(Json::parse(text).at("list")[0].size(), 15u);
    // The enum has to go out as an unsigned number, since the reader does not accept names.
    EXPECT_TRUE(Json::parse(text).at("list")[0].at("direction").is_number_unsigned());
}

TEST(DeviceDescriptorsTest, ToStringIsCutAt2047Bytes)
{
    AudioDeviceDescriptor device;
    // The limit applies to the whole line, labels included, so fewer than 2047 bytes of the
    // 3000-byte name survive and the fields after it are lost.
    device.name.assign(3000, 'n');
    EXPECT_EQ(device.toString().size(), 2047u);

    AudioDeviceDescriptor small;
    small.deviceId = 4;
    small.isAdad = true;
    // Flags print as 1 or 0, and empty strings still print their labels, so the line has the same
    // fields for every device that fits.
    EXPECT_EQ(small.toString(), "deviceId=4, samplingRate=0, channels=0, direction=0, boostPercentage=0, isAdad=1, "
                                "name=, manufacturer=, model=, hardwareId=, serialNumber=, isDefault=0, type=, "
                                "present=0, extra=");

    NetworkDeviceDescriptor network;
    ASSERT_TRUE(network.deserialize(R"({"deviceId":3,"name":"radio"})"));
    EXPECT_EQ(network.toString(),
              "deviceId=3, name=radio, manufacturer=, model=, hardwareId=, serialNumber=, type=, extra=");
}

TEST(DeviceDescriptorsTest, ExternalCodecValidity)
{
    ExternalCodecDescriptor fresh;
    // A new codec starts with multiplier 0, while one read without that key gets -1 as checked at
    // the end; neither is valid.
    EXPECT_EQ(fresh.rtpTsMultiplier, 0);
    EXPECT_FALSE(fresh.isValid());

    struct Case
    {
        const char* text;
        bool valid;
    };
    // All four numbers must be present and in range. The rejected complete rows hold payload type
    // 128, multiplier 65536, 0 or 3 channels, and sampling rate 0; the accepted ones show mono and
    // stereo.
    const Case cases[] = {
        {"{}", false},
        {R"({"rtpPayloadType":100})", false},
        {R"({"rtpPayloadType":100,"samplingRate":8000,"channels":1,"rtpTsMultiplier":1})", true},
        {R"({"rtpPayloadType":128,"samplingRate":8000,"channels":1,"rtpTsMultiplier":1})", false},
        {R"({"rtpPayloadType":100,"samplingRate":8000,"channels":1,"rtpTsMultiplier":65536})", false},
        {R"({"rtpPayloadType":100,"samplingRate":8000,"channels":0,"rtpTsMultiplier":2})", false},
        {R"({"rtpPayloadType":100,"samplingRate":48000,"channels":2,"rtpTsMultiplier":48})", true},
        {R"({"rtpPayloadType":100,"samplingRate":8000,"channels":3,"rtpTsMultiplier":8})", false},
        {R"({"rtpPayloadType":100,"samplingRate":0,"channels":1,"rtpTsMultiplier":8})", false},
    };
    for (const Case& c : cases)
    {
        ExternalCodecDescriptor codec;
        ASSERT_TRUE(codec.deserialize(c.text));
        EXPECT_EQ(codec.isValid(), c.valid) << c.text;
    }

    ExternalCodecDescriptor partial;
    // Missing numbers become -1 rather than 0, and the read itself still reports success.
    ASSERT_TRUE(partial.deserialize(R"({"rtpPayloadType":100})"));
    EXPECT_EQ(partial.samplingRate, -1);
    EXPECT_EQ(partial.channels, -1);
    EXPECT_EQ(partial.rtpTsMultiplier, -1);
}

TEST(DeviceDescriptorsTest, NetworkInterfaceList)
{
    NetworkInterfaceDevice sample;
    sample.initForDocumenting();
    EXPECT_FALSE(sample.isDocumenting());
    ListOfNetworkInterfaceDevice interfaces;
    interfaces.list.push_back(sample);
    EXPECT_EQ(interfaces.serialize(-1),
              R"({"list":[{"address":"127.0.0.1","available":true,"description":"A wi-fi adapter","family":1,)"
              R"("friendlyName":"Wi-Fi","hardwareAddress":"DE:AD:BE:EF:01:02:03","isLoopback":true,"name":"en0",)"
              R"("supportsMulticast":false}]})");

    // 0xC0 is not legal in UTF-8, so a single bad description turns the whole list into an empty
    // object without even the "list" key.
    interfaces.list[0].description = "\xC0";
    EXPECT_EQ(interfaces.serialize(-1), "{}");
}
