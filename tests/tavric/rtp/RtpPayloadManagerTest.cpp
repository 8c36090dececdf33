/*
 * Checks how a codec table is built from a list of map entries and how codecs are then found and
 * made from it. Each entry gets a key from its position in the list, and names, codec numbers and
 * payload types all resolve to that key, with 0 for no match. Encoders and decoders are made from
 * the entry found. The tests cover the default list, small lists made by hand, external modules
 * and the parsing of codec names.
 */
#include <gtest/gtest.h>

#include <memory>

#include "configuration/policy/RtpMapEntry.h"
#include "tavric/audio/codec/Codec.h"
#include "tavric/rtp/RtpPayloadManager.h"

namespace
{

    std::vector<ConfigurationObjects::RtpMapEntry> defaultMap()
    {
        return ConfigurationObjects::Json::parse(ConfigurationObjects::DEFAULT_RTP_MAP_JSON)
            .get<std::vector<ConfigurationObjects::RtpMapEntry>>();
    }

    // Fills the three values the tests depend on; a codec number of -1 makes an entry that stands
    // for an external module.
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
    ASSERT_EQ(manager.getCodecTable().size(), 43u);
    // 43 entries whose highest key is 43: the keys count up from 1 without a gap, which leaves 0
    // free to mean not found.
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
    // The format set here is what the coders made further down report as their rate and channels.
    manager.setEngineAudioFormat(8000, 1);
    manager.updateMap(defaultMap());
    // The factory hands over ownership, so each result goes into a unique_ptr.
    std::unique_ptr<IEncoder> encoder(manager.getEncoderByCoderCode(2, false));
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(encoder->getRtpPayloadType(), 8);
    EXPECT_EQ(encoder->getSamplingRate(), 8000);
    EXPECT_EQ(encoder->getInternalChannels(), 1);
    std::unique_ptr<IDecoder> decoder(manager.getDecoderByPayloadType(99));
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(decoder->getRtpPayloadType(), 99);
    // An unknown payload type or key yields null, so callers have to test the pointer.
    EXPECT_EQ(manager.getDecoderByPayloadType(55), nullptr);
    EXPECT_EQ(manager.getEncoderByKey(0, false), nullptr);
}

TEST(RtpPayloadManager, UnknownCodecsAreNotSupported)
{
    RtpPayloadManager manager;
    // Both entries get into the table, but no codec class matches the name ctNothing. Being listed
    // is therefore not enough to be supported.
    manager.updateMap({entry("ctPcm", 5, 99), entry("ctNothing", 70, 100)});
    EXPECT_TRUE(manager.isSupportedEncoder(5));
    EXPECT_FALSE(manager.isSupportedEncoder(70));
    EXPECT_FALSE(manager.isSupportedEncoder(999));
    EXPECT_EQ(manager.getEncoderByName("ctNothing", false), nullptr);
    EXPECT_EQ(manager.getDecoderByPayloadType(100), nullptr);
}

TEST(RtpPayloadManager, KeysLookupsAndModules)
{
    RtpPayloadManager manager;
    // The keys follow the order 1, 2, 3. The third entry has no codec number, so its key also
    // carries the bit 0x10000 and becomes 0x10003.
    manager.updateMap({entry("ctPcm", 5, 99), entry("second", 5, 99), entry("ext", -1, 101)});
    // Same codec number: the earlier entry; same payload type: the later one.
    EXPECT_EQ(manager.keyOfCoderCode(5), 1u);
    EXPECT_EQ(manager.keyOfPayloadType(99), 2u);
    // A known codec number wins over the name, so 5 gives key 1 despite "ext". With -1 or the
    // unlisted 77 the name decides.
    EXPECT_EQ(manager.determineKey(5, "ext"), 1u);
    EXPECT_EQ(manager.determineKey(-1, "EXT"), 0x10003u);
    EXPECT_EQ(manager.determineKey(77, "second"), 2u);
    // The entry exists, but no module has been registered for it yet, so there is nothing to make
    // a decoder from.
    EXPECT_EQ(manager.getDecoderByName("ext"), nullptr);

    // A module named like a policy entry keeps that entry's key and payload type.
    EXPECT_TRUE(manager.registerExternalCodec(nullptr, "ext", 120));
    EXPECT_EQ(manager.keyOfPayloadType(101), 0x10003u);
    EXPECT_FALSE(manager.isSupportedPayloadType(120));
    EXPECT_TRUE(manager.registerExternalCodec(nullptr, "fresh", 121));
    // A name without an entry takes the next position, 4, again with the external bit.
    EXPECT_EQ(manager.keyOfPayloadType(121), 0x10004u);

    manager.clearMap();
    EXPECT_EQ(manager.keyOfName("ctPcm"), 0u);
}

TEST(RtpPayloadManager, PolicyMapOrTheDefaultListWithItsAudioFormat)
{
    RtpPayloadManager manager;
    // The policy's rtpMap stays empty at first, which makes applyPolicy fall back to the default
    // list.
    ConfigurationObjects::EnginePolicy policy;
    policy.audio.internalRate = 8000;
    policy.audio.internalChannels = 1;
    manager.applyPolicy(policy);
    EXPECT_EQ(manager.getCodecTable().size(), 43u);
    // After the default list a module that matches no entry takes the next sequence number.
    EXPECT_TRUE(manager.registerExternalCodec(nullptr, "module", 101));
    // 0x2C is 44, the position after the 43 default entries, with the external bit added.
    EXPECT_EQ(manager.keyOfName("module"), 0x1002Cu);
    std::unique_ptr<IDecoder> decoder(manager.getDecoderByName("ctG711ulaw"));
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(decoder->getSamplingRate(), 8000);
    EXPECT_EQ(decoder->getChannels(), 1);

    // A policy with a map of its own replaces the whole table: neither the default entries nor the
    // module registered above remain.
    policy.rtpMap = {entry("ctPcm", 5, 96)};
    manager.applyPolicy(policy);
    EXPECT_EQ(manager.getCodecTable().size(), 1u);
    EXPECT_EQ(manager.payloadTypeOfCoderCode(5), 96);
}

TEST(RtpPayloadManager, CodecNamesSelectClassAndNumber)
{
    using M = RtpPayloadManager;
    const struct
    {
        const char* name;
        M::CodecFamily_t family;
        // The digits after the family name, or 0 when there are none or they are no number. In
        // "ctC21200" the prefix is ctC2, which leaves 1200.
        int number;
        // The AMR mode index, from 0 for 4750 to 7 for 12200. It is -1 for the other families and
        // for an AMR rate that does not exist, though the family is still recognised.
        int amrRate;
    } cases[] = {
        {"CTPCM", M::cfPcm, 0, -1},
        {"ctG711ulaw", M::cfG711Ulaw, 0, -1},
        {"ctG711alaw", M::cfG711Alaw, 0, -1},
        {"ctGsm610", M::cfGsm610, 0, -1},
        {"ctAmrNb4750", M::cfAmrNb, 0, 0},
        {"ctamrnb12200", M::cfAmrNb, 0, 7},
        {"ctAmrNb9999", M::cfAmrNb, 0, -1},
        {"ctOpus", M::cfOpus, 0, -1},
        {"ctOpus24000", M::cfOpus, 24000, -1},
        {"ctSpxNb8000", M::cfSpeexNb, 8000, -1},
        {"ctCvsdAnything", M::cfCvsd, 0, -1},
        {"ctG729a", M::cfG729a, 0, -1},
        {"ctC2abc", M::cfCodec2, 0, -1},
        {"ctC21200", M::cfCodec2, 1200, -1},
        {"ctMelpe2400", M::cfMelpe, 2400, -1},
        {"ctG729", M::cfNone, 0, -1},
        {"ctPcmX", M::cfNone, 0, -1},
        {"", M::cfNone, 0, -1},
    };
    for (const auto& item : cases)
    {
        const M::_CodecName_t codec = M::classifyCodecName(item.name);
        EXPECT_EQ(codec.family, item.family) << item.name;
        EXPECT_EQ(codec.number, item.number) << item.name;
        EXPECT_EQ(codec.amrRate, item.amrRate) << item.name;
    }
    // A null name is accepted and gives no family.
    EXPECT_EQ(M::classifyCodecName(nullptr).family, M::cfNone);
}

TEST(RtpPayloadManager, EveryCodecOfTheDefaultListIsMade)
{
    RtpPayloadManager manager;
    manager.updateMap(defaultMap());
    for (const auto& [key, item] : manager.getCodecTable())
    {
        // Asks by codec number while the factories below ask by key, so both ways into the table
        // are tried for each entry.
        EXPECT_TRUE(manager.isSupportedEncoder(item.engineCodec)) << item.name;
        std::unique_ptr<IEncoder> encoder(manager.getEncoderByKey(key, true));
        std::unique_ptr<IDecoder> decoder(manager.getDecoderByKey(key));
        EXPECT_NE(encoder, nullptr) << item.name;
        EXPECT_NE(decoder, nullptr) << item.name;
    }
}
