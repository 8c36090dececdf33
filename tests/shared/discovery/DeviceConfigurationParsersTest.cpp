/*
 * Tests the two parsers that turn a device's JSON into TalkgroupAsset entries: ZelmarParser takes
 * one document, and DirorezururParser pairs a channel document with a gateway document. Accepted
 * entries are appended to the caller's vector, and a document that fails leaves the vector as it
 * was. Talk groups or channels can also be refused singly while the rest are kept. RecordingLogger
 * captures what is logged, because the tests also fix how many lines a document may cause,
 * whatever its size.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <chrono>
#include <thread>

#include "shared/LogLines.h"
#include "shared/RecordingLogger.h"
#include "shared/crypto/Crypto.h"
#include "shared/discovery/DeviceConfigurationParsers.h"
#include "shared/discovery/LineKindLimiters.h"

using ConfigurationObjects::TalkgroupAsset;

namespace
{
    // Channels have no link to the gateway elements except their position, so the order Alpha,
    // Bravo, Charlie decides which element each one gets.
    const char* kTww = R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[
        {"name":"Alpha","comsec_key":"k1"},{"name":"Bravo","comsec_key":"k2"},{"name":"Charlie","comsec_key":"k3"}]})";

    std::string side(const char* address, int port)
    {
        return std::string(R"({"enabled":true,"address":")") + address + R"(","port":)" + std::to_string(port) + "}";
    }

    // Uses one address for both directions and lets the ports differ, since a channel is usable
    // only when its two ports are equal.
    std::string gatewayElement(const char* address, int ingressPort, int egressPort)
    {
        return "{\"ingress\":" + side(address, ingressPort) + ",\"egress\":" + side(address, egressPort) + "}";
    }

    std::string md5Of(const std::string& text)
    {
        return Crypto::md5Digest(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }

    // A sentinel shows that a failure leaves what was in `out`.
    std::vector<TalkgroupAsset> withSentinel()
    {
        // Counts in the tests that use this start at 1: a document with two talk groups leaves
        // three entries.
        std::vector<TalkgroupAsset> out(1);
        out[0].id = "sentinel";
        return out;
    }
}

TEST(ZelmarParserTest, Documents)
{
    struct Case
    {
        const char* doc;
        bool ok;
        size_t assets;
        // Set only for the empty list; the comparison below also fails if other broken documents
        // log that line.
        bool noElementsLine;
    };
    // One talk group without a type fails the whole document, even though tg1 before it is
    // complete. An id that is a number and a talkGroups that is an object fail in the same way.
    const Case cases[] = {
        {R"({"thingInfo":{"id":"DEV-1"},"talkGroups":[{"type":1,"id":"tg1"},{"type":2,"id":"tg2","name":"n"}]})", true,
         2, false},
        {R"({"thingInfo":{"id":"DEV-1"},"talkGroups":[]})", false, 0, true},
        {R"({"talkGroups":[{"type":1,"id":"tg1"}]})", false, 0, false},
        {R"({"thingInfo":{"id":"DEV-1"},"talkGroups":[{"type":1,"id":"tg1"},{"id":"no type"}]})", false, 0, false},
        {R"({"thingInfo":{"id":7},"talkGroups":[{"type":1,"id":"tg1"}]})", false, 0, false},
        {R"({"thingInfo":{"id":"DEV-1"},"talkGroups":{}})", false, 0, false},
        {"not json", false, 0, false},
        {"", false, 0, false},
    };
    for (const Case& c : cases)
    {
        RecordingLogger logger;
        std::vector<TalkgroupAsset> out = withSentinel();
        EXPECT_EQ(c.ok, ZelmarParser::parseToAssets(out, c.doc)) << c.doc;
        ASSERT_EQ(1 + c.assets, out.size()) << c.doc;
        EXPECT_EQ("sentinel", out[0].id);
        EXPECT_EQ(c.noElementsLine, !findLines(logger, "E/ZelmarParser", "no talk group elements found").empty());
    }
    std::vector<TalkgroupAsset> out;
    ASSERT_TRUE(ZelmarParser::parseToAssets(out, cases[0].doc));
    // The asset's id is the device's and so repeats across its talk groups; the talk group's own
    // id is in group.id.
    EXPECT_EQ("DEV-1", out[0].id);
    EXPECT_EQ("tg1", out[0].group.id);
    EXPECT_EQ("DEV-1", out[1].id);
    EXPECT_EQ("tg2", out[1].group.id);
    EXPECT_EQ(ConfigurationObjects::Group::gtPresence, out[1].group.type);
}

TEST(ZelmarParserTest, ATalkGroupTakesOnlyWhatADeviceMaySetAndNoReferences)
{
    // tg1 mixes settings a device may make with ones it may not, tg2 and tg3 hold an "@" reference
    // in a field that is kept, and tg4 has only a key to drop. The references inside nexhubs do
    // not cost tg1 its place, because that member is dropped whole.
    const char* doc = R"({"thingInfo":{"id":"DEV-1"},"talkGroups":[
        {"type":1,"id":"tg1","name":"Ops","cryptoPassword":"00112233",
         "rx":{"address":"239.1.1.1","port":7000},"tx":{"address":"239.1.1.2","port":7002},
         "rtcpPresenceRx":{"address":"239.1.1.1","port":7001},
         "txAudio":{"encoder":1,"framingMs":20,"fdx":true},
         "rxCapture":{"enabled":true,"maxMb":0,"filePrefix":"/tmp/x"},"allowLoopback":true,"interfaceName":"eth9",
         "source":"org.tavric.discovery.cistech",
         "nexhubs":[{"host":{"address":"relay","port":7443},"certificate":"@file:///etc/ssl/node.crt",
                     "certificateKey":"@file:///etc/ssl/node.key"}],
         "bad\u0001key":1},
        {"type":1,"id":"tg2","name":"@file:///etc/passwd"},
        {"type":1,"id":"tg3","rx":{"address":"@certstore://node","port":1}},
        {"type":2,"id":"tg4","interfaceName":"eth9"}]})";
    RecordingLogger logger;
    std::vector<TalkgroupAsset> out;
    ASSERT_TRUE(ZelmarParser::parseToAssets(out, doc));
    ASSERT_EQ(2u, out.size());
    const auto& g = out[0].group;
    EXPECT_EQ("DEV-1", out[0].id);
    EXPECT_EQ("tg1", g.id);
    EXPECT_EQ("Ops", g.name);
    EXPECT_EQ("00112233", g.cryptoPassword);
    EXPECT_EQ("239.1.1.2", g.tx.address);
    EXPECT_EQ(7001, g.rtcpPresenceRx.port);
    EXPECT_EQ(1, static_cast<int>(g.txAudio.encoder));
    EXPECT_EQ(20, g.txAudio.framingMs);
    // From here on the document asked for something else, so these values show that the dropped
    // keys did not reach the group. The drop works inside an object too: txAudio loses fdx but
    // keeps encoder and framingMs.
    EXPECT_FALSE(g.txAudio.fdx);
    EXPECT_FALSE(g.rxCapture.enabled);
    EXPECT_FALSE(g.allowLoopback);
    EXPECT_EQ("", g.interfaceName);
    EXPECT_EQ("", g.source);
    EXPECT_TRUE(g.nexhubs.empty());
    EXPECT_EQ("tg4", out[1].group.id);
    // One line for the whole document, naming each dropped key once (printable only).
    EXPECT_EQ(
        std::vector<std::string>{"W/ZelmarParser: dropped what a device does not set for a talk group: allowLoopback, "
                                 "bad?key, interfaceName, nexhubs, rxCapture, source, txAudio.fdx"},
        findLines(logger, "W/"));
    // One line covers both refused talk groups and names the fields at fault, but not the
    // references themselves.
    EXPECT_EQ(std::vector<std::string>{"E/ZelmarParser: refusing 2 of 4 talk groups whose name or rx.address is an "
                                       "\"@\" reference"},
              findLines(logger, "E/"));
}

namespace
{
    // A device's document of `count` talk groups whose cryptoPassword names a file, and one that
    // sets a key a device does not set.
    std::string referencingDocument(int count)
    {
        // The first talk group is kept and contributes the dropped key, so a count of 300 gives
        // 301 talk groups, and a count of 0 gives a document with a dropped key and no refusal.
        std::string doc = R"({"thingInfo":{"id":"DEV-1"},"talkGroups":[{"type":1,"id":"kept","capture":1})";
        for (int i = 0; i < count; ++i)
            doc += R"(,{"type":1,"id":"tg)" + std::to_string(i) + R"(","cryptoPassword":"@file:///etc/key"})";
        return doc + "]}";
    }
}

TEST(ZelmarParserTest, WhatADocumentRefusesIsALineOfEachKindEachKindHeldBackByItsOwnLimiter)
{
    const std::string doc = referencingDocument(300);
    {
        RecordingLogger logger;
        std::vector<TalkgroupAsset> out;
        // Without limiters, a document still logs a single line per kind, however many talk groups
        // are refused.
        ASSERT_TRUE(ZelmarParser::parseToAssets(out, doc.c_str()));
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ("kept", out[0].group.id);
        EXPECT_EQ((std::vector<std::string>{"E/ZelmarParser: refusing 300 of 301 talk groups whose cryptoPassword is "
                                            "an \"@\" reference",
                                            "W/ZelmarParser: dropped what a device does not set for a talk group: "
                                            "capture"}),
                  logger.lines());
    }

    // Through the caller's limiters, each kind is held back by its own: a flood of documents
    // with only dropped keys leaves the next one with a reference seen at once.
    RecordingLogger logger;
    // The interval is shorter than the 350 ms sleep below, so by the last document each kind may
    // log again.
    LineKindLimiters limiters(300);
    auto parse = [&](const std::string& text) {
        std::vector<TalkgroupAsset> out;
        ASSERT_TRUE(ZelmarParser::parseToAssets(out, text.c_str(), {&limiters}));
    };
    // The first of these five documents logs its dropped key, and the other four are held back.
    // The document after them has its drop held back as well, but its refusal is the first of that
    // kind and appears at once.
    for (int i = 0; i < 5; ++i)
        parse(referencingDocument(0));
    parse(referencingDocument(2));
    EXPECT_EQ((std::vector<std::string>{"W/ZelmarParser: dropped what a device does not set for a talk group: capture",
                                        "E/ZelmarParser: refusing 2 of 3 talk groups whose cryptoPassword is an \"@\" "
                                        "reference"}),
              logger.lines());
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    parse(referencingDocument(2));
    const auto drops = findLines(logger, "W/ZelmarParser: dropped");
    ASSERT_EQ(2u, drops.size());
    // The held lines are the four from the loop and the one from the document after it.
    EXPECT_NE(std::string::npos, drops[1].find("(5 more since the last line)")) << drops[1];
    const auto refusals = findLines(logger, "E/ZelmarParser: refusing 2 of 3");
    ASSERT_EQ(2u, refusals.size());
    // No refusal was held back in between, so the second one carries no count. A limiter shared by
    // both kinds would have mixed the two.
    EXPECT_EQ(std::string::npos, refusals[1].find("more since the last line")) << refusals[1];
}

TEST(ZelmarParserTest, TalkGroupsPastTheBoundOfADocumentAreRefusedWithOneLineNamingTheCount)
{
    // Minimal talk groups, and members the document may not bring at all.
    std::string doc = R"({"junk":[1,2,3],"thingInfo":{"id":"DEV-1"},"talkGroups":[)";
    for (int i = 0; i < 5000; ++i)
        doc += (i > 0 ? "," : "") + std::string(R"({"type":1,"id":")") + std::to_string(i) + R"("})";
    // Two elements that are not objects bring the total to 5002. They lie past the bound, so they
    // are only counted among the refused and do not fail the document.
    doc += R"(,7,[8]]})";
    RecordingLogger logger;
    std::vector<TalkgroupAsset> out;
    // The first 100 in document order are kept, ids 0 to 99, which leaves 5002 - 100 = 4902
    // refused.
    ASSERT_TRUE(ZelmarParser::parseToAssets(out, doc.c_str(), {nullptr, 100}));
    ASSERT_EQ(100u, out.size());
    EXPECT_EQ("99", out.back().group.id);
    EXPECT_EQ(std::vector<std::string>{"E/ZelmarParser: refusing 4902 of 5002 talk groups: at most 100 a document"},
              logger.lines());

    // A reading ended by its caller fails the document.
    const std::atomic<bool> cancelled{true};
    out.clear();
    EXPECT_FALSE(ZelmarParser::parseToAssets(out, doc.c_str(), {nullptr, 100, &cancelled}));
    EXPECT_TRUE(out.empty());
}

TEST(DirorezururParserTest, BuildsOneAudioGroupPerUsableChannel)
{
    RecordingLogger logger;
    // Alpha pairs up; Bravo's ports differ; Charlie has no gateway element.
    const std::string gateway =
        "[" + gatewayElement("239.0.0.1", 4000, 4000) + "," + gatewayElement("239.0.0.2", 4000, 4001) + "]";
    // The channel document is accepted both as a bare object and wrapped in an array; the two
    // forms must give the same result.
    for (const std::string& tww : {std::string(kTww), "[" + std::string(kTww) + "]"})
    {
        std::vector<TalkgroupAsset> out = withSentinel();
        ASSERT_TRUE(DirorezururParser::parseToAssets(out, tww.c_str(), gateway.c_str()));
        ASSERT_EQ(2u, out.size());
        // The id is the MD5 of name, key and both addresses joined by bars. Ports are not part of
        // it, so changing only a port keeps the id.
        const std::string id = md5Of("Alpha|k1|239.0.0.1|239.0.0.1");
        EXPECT_EQ(id, out[1].id);
        const auto& g = out[1].group;
        EXPECT_EQ(id, g.id);
        EXPECT_EQ("Alpha", g.name);
        EXPECT_EQ(ConfigurationObjects::Group::gtAudio, g.type);
        EXPECT_EQ("org.tavric.discovery.dirorezurur", g.source);
        EXPECT_EQ("239.0.0.1", g.rx.address);
        EXPECT_EQ(4000, g.rx.port);
        // The encoder and framing are not in the gateway data; they follow from the voice codec
        // the channel document names.
        EXPECT_EQ(12, static_cast<int>(g.txAudio.encoder));
        EXPECT_EQ(20, g.txAudio.framingMs);
    }
    // A line of each kind per document.
    EXPECT_EQ(
        2u, findLines(logger, "E/DirorezururParser", "ingress and egress ports do not match (1 of 3 channels)").size());
    EXPECT_EQ(
        2u, findLines(logger, "E/DirorezururParser", "top-level checks for ingress and egress failed (1 of 3 channels)")
                .size());
    // Two documents with two lines each: nothing else may be logged for Bravo and Charlie.
    EXPECT_EQ(4u, logger.lines().size());
}

TEST(DirorezururParserTest, AChannelNamingAReferenceIsRefused)
{
    // The first channel has a reference in its name, and the second gets one through its gateway
    // address. The third must still be paired with the third element, so a refusal may not shift
    // the positions.
    const char* tww = R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[
        {"name":"@file:///etc/passwd","comsec_key":"k"},{"name":"B","comsec_key":"k"},{"name":"C","comsec_key":"k"}]})";
    const std::string gateway = "[" + gatewayElement("10.0.0.1", 5000, 5000) + "," +
                                gatewayElement("@certstore://x", 5000, 5000) + "," +
                                gatewayElement("10.0.0.3", 5000, 5000) + "]";
    RecordingLogger logger;
    std::vector<TalkgroupAsset> out;
    ASSERT_TRUE(DirorezururParser::parseToAssets(out, tww, gateway.c_str()));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ("C", out[0].group.name);
    EXPECT_EQ(std::vector<std::string>{"E/DirorezururParser: internalParse refusing a channel with an \"@\" reference "
                                       "(2 of 3 channels)"},
              logger.lines());
}

// As ids come from content alone, two identical channels share one, and the parser returns both
// without merging them. A caller that uses ids as keys has to expect duplicates.
TEST(DirorezururParserTest, EqualChannelsGiveEqualIds)
{
    const char* tww = R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[
        {"name":"A","comsec_key":"k"},{"name":"A","comsec_key":"k"}]})";
    const std::string gateway =
        "[" + gatewayElement("10.0.0.1", 5000, 5000) + "," + gatewayElement("10.0.0.1", 5000, 5000) + "]";
    std::vector<TalkgroupAsset> out;
    ASSERT_TRUE(DirorezururParser::parseToAssets(out, tww, gateway.c_str()));
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(out[0].id, out[1].id);
}

TEST(DirorezururParserTest, RefusedDocumentsLeaveOutUnchanged)
{
    const std::string gateway = "[" + gatewayElement("10.0.0.1", 5000, 5000) + "]";
    struct Case
    {
        std::string tww;
        std::string gateway;
        // Null where no specific line is expected, leaving just the general exception line that is
        // checked for each case.
        const char* line;
    };
    // The cases go from an unsupported codec and empty lists to missing members and broken JSON. A
    // gateway element without an egress fails the whole document, whereas having fewer elements
    // than channels, as in the first test of this parser, only skips the channels left over.
    const Case cases[] = {
        {R"({"voice_codec":"G.711","voice_channels":[{"name":"A","comsec_key":"k"}]})", gateway,
         "internalParse Unsupported voice codec"},
        {R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[]})", gateway,
         "internalParse No channels or voice gateway elements found"},
        {kTww, "[]", "internalParse No channels or voice gateway elements found"},
        {R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"A"}]})", gateway, nullptr},
        {kTww, "[{\"ingress\":{}}]", nullptr},
        {"{", gateway, nullptr},
    };
    for (const Case& c : cases)
    {
        RecordingLogger logger;
        std::vector<TalkgroupAsset> out = withSentinel();
        EXPECT_FALSE(DirorezururParser::parseToAssets(out, c.tww.c_str(), c.gateway.c_str())) << c.tww;
        // The size alone shows that nothing was appended before the failure, as the vector held
        // one entry to begin with.
        EXPECT_EQ(1u, out.size());
        if (c.line != nullptr)
        {
            EXPECT_EQ(1u, findLines(logger, "E/DirorezururParser", c.line).size()) << c.tww;
        }
        // Refusals with a specific message end in the general line as well, once per document, so
        // those log both.
        EXPECT_EQ(1u, findLines(logger, "E/DirorezururParser", "internalParse some kind of exception").size());
    }
}
