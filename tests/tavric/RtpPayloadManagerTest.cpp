/*
 * Checks how RtpPayloadManager turns a list of map entries into a keyed codec table and finds
 * codecs by name, codec number, payload type or key. The tests load either the built-in default
 * map or a small hand-made one, then compare lookups and the encoders and decoders built from
 * them. A miss is expected to give 0, false or null.
 */
#include <gtest/gtest.h>

#include <memory>

#include "configuration/RtpMapEntry.h"
#include "tavric/Codec.h"
#include "tavric/RtpPayloadManager.h"

namespace
{

std::vector<ConfigurationObjects::RtpMapEntry> defaultMap()
{
    return ConfigurationObjects::Json::parse(ConfigurationObjects::DEFAULT_RTP_MAP_JSON)
        .get<std::vector<ConfigurationObjects::RtpMapEntry>>();
}

ConfigurationObjects::RtpMapEntry entry(const char* name, int codec, int payloadType)
{
    ConfigurationObjects::RtpMapEntry item;
    item.name = name;
    item.tavricType = codec;
    item.rtpPayloadType = payloadType;
    return item;
}

}

TEST(RtpPayloadManager, DefaultMapKeysAndSharedPayloadTypes)
{
    RtpPayloadManager manager;
    manager.updateMap(defaultMap());
    // A size of 43 with a highest key of 43, and 0 kept for a miss, means the keys run from 1 to
    // 43.
    ASSERT_EQ(manager.getCodecTable().size(), 43u);
    EXPECT_EQ(manager.getCodecTable().rbegin()->first, 43u);
    // Names are matched without regard to case.
    EXPECT_EQ(manager.keyOfName("CTPCM"), 5u);
    // The last entry with a shared payload type wins.
    EXPECT_EQ(manager.keyOfPayloadType(122), manager.keyOfName("ctAmrNb12200"));
    EXPECT_EQ(manager.keyOfPayloadType(118), manager.keyOfName("ctOpus24000"));
    EXPECT_EQ(manager.keyOfPayloadType(97), manager.keyOfName("ctSpxNb24600"));
    EXPECT_EQ(manager.payloadTypeOfCoderCode(2), 8);
    EXPECT_EQ(manager.payloadTypeOfCoderCode(999), 0);
    EXPECT_TRUE(manager.isSupportedPayloadType(99));
    EXPECT_FALSE(manager.isSupportedPayloadType(100));
}

TEST(RtpPayloadManager, FactoriesStampTheEngineFormat)
{
    RtpPayloadManager manager;
    manager.setEngineAudioFormat(8000, 1);
    manager.updateMap(defaultMap());
    // The factories return raw pointers that the caller owns, hence the unique_ptr.
    std::unique_ptr<IEncoder> encoder(manager.getEncoderByCoderCode(2, false));
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(encoder->getRtpPayloadType(), 8);
    EXPECT_EQ(encoder->getSamplingRate(), 8000);
    EXPECT_EQ(encoder->getInternalChannels(), 1);
    std::unique_ptr<IDecoder> decoder(manager.getDecoderByPayloadType(99));
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(decoder->getRtpPayloadType(), 99);
    EXPECT_EQ(manager.getDecoderByPayloadType(55), nullptr);
    // Key 0 is what a failed name lookup returns, so passing it straight on gives null and not
    // some codec.
    EXPECT_EQ(manager.getEncoderByKey(0, false), nullptr);
}

TEST(RtpPayloadManager, UnwrappedCodecsAreNotSupported)
{
    RtpPayloadManager manager;
    manager.updateMap(defaultMap());
    EXPECT_TRUE(manager.isSupportedEncoder(1));
    EXPECT_TRUE(manager.isSupportedEncoder(5));
    EXPECT_FALSE(manager.isSupportedEncoder(21));
    EXPECT_FALSE(manager.isSupportedEncoder(999));
    EXPECT_EQ(manager.getEncoderByName("ctOpus8000", false), nullptr);
}

TEST(RtpPayloadManager, KeysLookupsAndModules)
{
    RtpPayloadManager manager;
    // Keys follow the position in the list, starting at 1. An entry with codec number -1 has
    // 0x10000 added, so the third one, "ext", becomes 0x10003.
    manager.updateMap({entry("ctPcm", 5, 99), entry("second", 5, 99), entry("ext", -1, 101)});
    // Same codec number: the earlier entry; same payload type: the later one.
    EXPECT_EQ(manager.keyOfCoderCode(5), 1u);
    EXPECT_EQ(manager.keyOfPayloadType(99), 2u);
    // The codec number is tried first and the name is the fallback: 5 gives key 1 although "ext"
    // is the third entry, while 77 matches no entry and "second" decides.
    EXPECT_EQ(manager.determineKey(5, "ext"), 1u);
    EXPECT_EQ(manager.determineKey(-1, "EXT"), 0x10003u);
    EXPECT_EQ(manager.determineKey(77, "second"), 2u);
    // No module is registered under this name yet, so there is nothing to build a decoder from.
    EXPECT_EQ(manager.getDecoderByName("ext"), nullptr);

    // A module named like a policy entry keeps that entry's key and payload type.
    EXPECT_TRUE(manager.registerExternalCodec(nullptr, "ext", 120));
    EXPECT_EQ(manager.keyOfPayloadType(101), 0x10003u);
    EXPECT_FALSE(manager.isSupportedPayloadType(120));
    EXPECT_TRUE(manager.registerExternalCodec(nullptr, "fresh", 121));
    // No entry is called "fresh", so it takes the next position, 4, which gives 0x10004, and keeps
    // its own payload type.
    EXPECT_EQ(manager.keyOfPayloadType(121), 0x10004u);

    manager.clearMap();
    EXPECT_EQ(manager.keyOfName("ctPcm"), 0u);
}
