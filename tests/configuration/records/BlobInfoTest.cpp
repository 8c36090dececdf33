/*
 * Tests the JSON form of BlobInfo and its nested RtpHeader: how odd input converts, which text is
 * refused and what an unwritable string gives. Two pairs of routes have to agree: the compact
 * writer with the dump of a Json document, and the one-pass PlainBlobInfo reader with
 * deserializeDocument. The later tests run both routes on the same data and compare serialized
 * text, so one string comparison covers the whole object. A pt of -1 marks the header as absent,
 * and many cases turn on that.
 */
#include "configuration/records/BlobInfo.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace ConfigurationObjects;

TEST(BlobInfoTest, ServiceOutgoingBlobInfoHasExactText)
{
    BlobInfo info;
    info.payloadType = bptJsonTextUtf8;
    // Setting pt is what makes the header appear as an object; left at -1 it would be written as
    // null.
    info.rtpHeader.pt = 66;
    EXPECT_EQ(info.serialize(-1), R"({"payloadType":2,"rtpHeader":{"marker":false,"pt":66,"seq":0,"ssrc":0,"ts":0},)"
                                  R"("size":0,"source":"","target":"","txnId":"","txnTimeoutSecs":0})");
}

TEST(BlobInfoTest, HeaderWithoutPayloadTypeIsNull)
{
    RtpHeader header;
    EXPECT_EQ(header.serialize(-1), "null");

    // The other header fields do not count: seq 9 and ssrc 4 are dropped on writing because pt is
    // still -1, whether given explicitly or by default.
    for (const char* text :
         {R"({"size":3})", R"({"rtpHeader":{"pt":-1,"seq":9,"ssrc":4}})", R"({"rtpHeader":{"marker":true}})"})
    {
        BlobInfo info;
        ASSERT_TRUE(info.deserialize(text)) << text;
        EXPECT_NE(info.serialize(-1).find(R"("rtpHeader":null)"), std::string::npos) << text;
    }
}

TEST(BlobInfoTest, ConversionTable)
{
    struct Case
    {
        const char* text;
        uint64_t size;
        uint32_t payloadType;
        int32_t pt;
        bool marker;
        uint16_t seq;
        int32_t txnTimeoutSecs;
    };
    // Conversion depends on the field. A boolean becomes 1 in size and pt but 0 in payloadType,
    // and marker accepts only a real boolean, so 1 reads as false. Fractions are cut (2.7 to 2,
    // 30.9 to 30), strings are not parsed ("30" gives 0), and oversized numbers wrap: 70000 -
    // 65536 = 4464 in seq.
    const Case cases[] = {
        {R"({"size":true,"payloadType":true})", 1, 0, -1, false, 0, 0},
        {R"({"size":-1,"payloadType":-1})", UINT64_MAX, UINT32_MAX, -1, false, 0, 0},
        {R"({"payloadType":2.7,"txnTimeoutSecs":"30"})", 0, 2, -1, false, 0, 0},
        {R"({"rtpHeader":{"pt":-5,"marker":1,"seq":70000}})", 0, 0, -5, false, 4464, 0},
        {R"({"rtpHeader":{"pt":true,"marker":true},"txnTimeoutSecs":30.9})", 0, 0, 1, true, 0, 30},
    };
    for (const Case& c : cases)
    {
        BlobInfo info;
        ASSERT_TRUE(info.deserialize(c.text)) << c.text;
        EXPECT_EQ(info.size, c.size) << c.text;
        EXPECT_EQ(info.payloadType, c.payloadType) << c.text;
        EXPECT_EQ(info.rtpHeader.pt, c.pt) << c.text;
        EXPECT_EQ(info.rtpHeader.marker, c.marker) << c.text;
        EXPECT_EQ(info.rtpHeader.seq, c.seq) << c.text;
        EXPECT_EQ(info.txnTimeoutSecs, c.txnTimeoutSecs) << c.text;
    }
}

// Only the exact value -1 means no header, so a test for pt < 0 in the writer would lose this one.
TEST(BlobInfoTest, NegativePayloadTypeOtherThanMinusOneIsWrittenBack)
{
    BlobInfo info;
    ASSERT_TRUE(info.deserialize(R"({"rtpHeader":{"pt":-5}})"));
    EXPECT_NE(info.serialize(-1).find(R"("pt":-5)"), std::string::npos);
}

TEST(BlobInfoTest, RefusedTextLeavesObjectUntouched)
{
    BlobInfo info;
    info.source = "kept";
    info.rtpHeader.pt = 9;
    // One object goes through all four refusals, so the text has to be parsed completely before
    // the first member is assigned. The third text is refused for its comment, the last because it
    // stops before the value.
    for (const char* text : {static_cast<const char*>(nullptr), "", "{\"size\":1 /* c */}", "{\"size\":"})
    {
        EXPECT_FALSE(info.deserialize(text));
        EXPECT_EQ(info.source, "kept");
        EXPECT_EQ(info.rtpHeader.pt, 9);
    }
}

TEST(BlobInfoTest, NonObjectTextReadsAllDefaults)
{
    // Valid JSON that is not an object counts as a successful read with every key missing, so old
    // contents are cleared instead of kept.
    for (const char* text : {"{}", "[1,2]", "7"})
    {
        BlobInfo info;
        info.target = "x";
        ASSERT_TRUE(info.deserialize(text)) << text;
        EXPECT_EQ(info.target, "");
        EXPECT_EQ(info.rtpHeader.pt, -1);

        RtpHeader header;
        header.seq = 5;
        ASSERT_TRUE(header.deserialize(text)) << text;
        EXPECT_EQ(header.seq, 0);
    }
}

TEST(BlobInfoTest, InvalidUtf8GivesEmptyObjectText)
{
    BlobInfo info;
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte. One such string
    // replaces the whole text with an empty object, so the other members are lost too.
    info.source = "\xC3\x28";
    EXPECT_EQ(info.serialize(-1), "{}");
}

TEST(BlobInfoTest, DocumentingFormFillsOnlyTheHeader)
{
    BlobInfo info;
    info.size = 9;
    info.initForDocumenting();
    // The earlier size of 9 is gone, and pt is 0 instead of -1 so that the sample header is
    // written out and not as null.
    EXPECT_EQ(info.serialize(-1),
              R"({"payloadType":0,"rtpHeader":{"marker":false,"pt":0,"seq":123,"ssrc":12345678,"ts":87654321},)"
              R"("size":0,"source":"","target":"","txnId":"","txnTimeoutSecs":0})");
    EXPECT_FALSE(info.isDocumenting());
}

TEST(BlobInfoTest, RoundTripKeepsEveryMember)
{
    BlobInfo info;
    // 2^40 does not fit in 32 bits, so a narrowed size would show up here.
    info.size = 1ull << 40;
    info.source = "{a}";
    info.target = "{b}";
    info.payloadType = 42;
    info.rtpHeader = RtpHeader();
    info.rtpHeader.pt = 66;
    info.rtpHeader.marker = true;
    info.rtpHeader.seq = 65535;
    info.rtpHeader.ssrc = UINT32_MAX;
    info.rtpHeader.ts = 7;
    info.txnId = "t";
    info.txnTimeoutSecs = -3;

    const std::string text = info.serialize(-1);
    BlobInfo back;
    ASSERT_TRUE(back.deserialize(text.c_str()));
    // Comparing texts covers the header fields as well, because pt is 66 and the header is
    // therefore not null.
    EXPECT_EQ(back.serialize(-1), text);
}

// The compact text is written without a document; it must stay the document's text.
TEST(BlobInfoTest, CompactTextIsTheDocumentsText)
{
    // Builds the reference text through a Json tree. The order of the initializers does not
    // matter, since the object sorts its keys, and to_json supplies the null for a header without
    // pt.
    const auto documentText = [](const BlobInfo& info) {
        Json header;
        to_json(header, info.rtpHeader);
        const Json j{{"size", info.size},
                     {"source", info.source},
                     {"target", info.target},
                     {"payloadType", info.payloadType},
                     {"rtpHeader", header},
                     {"txnId", info.txnId},
                     {"txnTimeoutSecs", info.txnTimeoutSecs}};
        return Rules::dump(j, -1);
    };
    // The first element stays at its defaults; the others carry numeric limits, characters that
    // need escaping, valid multi-byte text and broken UTF-8.
    std::vector<BlobInfo> infos(6);
    infos[1].size = UINT64_MAX;
    infos[1].payloadType = UINT32_MAX;
    infos[1].txnTimeoutSecs = INT32_MIN;
    infos[1].rtpHeader.pt = INT32_MAX;
    infos[1].rtpHeader.marker = true;
    infos[1].rtpHeader.seq = UINT16_MAX;
    infos[1].rtpHeader.ssrc = UINT32_MAX;
    infos[1].rtpHeader.ts = UINT32_MAX;
    infos[2].source = "{0b6a5f0e-quote\"back\\slash}";
    // The space after \x07 ends the hex escape; without it the letters d and e would be read as
    // further digits.
    static constexpr char kControls[] = "tab\tnl\ncr\rnul\0bell\x07 del\x7F";
    // The explicit length keeps the embedded NUL and what follows it. Built from the pointer
    // alone, the string would end after the carriage return.
    infos[2].target = std::string(kControls, sizeof(kControls) - 1);
    infos[2].rtpHeader.pt = -5;
    infos[3].txnId = "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC";
    infos[4].target = "\xED\xA0\x80"; // a surrogate: the strict writer refuses it
    // The bytes E2 82 start a three-byte character whose last byte is missing, so both routes have
    // to handle a sequence cut off by the end of the string.
    infos[5].txnId = "cut\xE2\x82";
    for (const BlobInfo& info : infos)
    {
        EXPECT_EQ(info.serialize(-1), documentText(info));
    }
}

namespace
{
    // The document reader's result, and the plain reader's when it takes the text.
    struct Readings
    {
        // Stays empty when the document reader refuses the text, which is how a disagreement about
        // validity shows in a comparison.
        std::optional<std::string> document;
        std::optional<std::string> plain;
    };

    // Runs the text through both readers and turns each result back into text. PlainBlobInfo::read
    // decides whether the one-pass reader takes it; the value itself then comes from the public
    // deserialize, which has to succeed for such a text.
    Readings readBoth(const std::string& text)
    {
        Readings readings;
        BlobInfo byDocument;
        if (byDocument.deserializeDocument(text.c_str()))
            readings.document = byDocument.serialize(-1);
        if (PlainBlobInfo::read(text))
        {
            BlobInfo byPlain;
            EXPECT_TRUE(byPlain.deserialize(text.c_str()));
            readings.plain = byPlain.serialize(-1);
        }
        return readings;
    }
}

// The engine's own texts take the one-pass reader, and read as the document reader reads them.
TEST(BlobInfoTest, PlainTextsReadInOnePassAsTheDocumentReaderReadsThem)
{
    // Numbers sit at the ends of their ranges, where an overflow check that is off by one would
    // refuse them or change them.
    BlobInfo full;
    full.size = UINT64_MAX;
    full.source = "{0b6a5f0e-caf\xC3\xA9}";
    full.target = "{t}";
    full.payloadType = UINT32_MAX;
    full.rtpHeader.pt = INT32_MIN;
    full.rtpHeader.marker = true;
    full.rtpHeader.seq = UINT16_MAX;
    full.rtpHeader.ssrc = UINT32_MAX;
    full.rtpHeader.ts = 1;
    full.txnId = "x";
    full.txnTimeoutSecs = INT32_MIN;
    const std::string texts[] = {
        BlobInfo().serialize(-1),
        full.serialize(-1),
        R"({"payloadType":2,"rtpHeader":{"pt":66}})",
        " {\n\t\"size\" : 3 ,\r\"rtpHeader\" : null } ",
        R"({"rtpHeader":{"seq":9,"ssrc":4}})",
        "{}",
    };
    for (const std::string& text : texts)
    {
        const Readings readings = readBoth(text);
        // Without this check two empty results would compare equal and a text refused by both
        // readers would pass.
        ASSERT_TRUE(readings.plain.has_value()) << text;
        EXPECT_EQ(readings.plain, readings.document) << text;
    }
}

// Texts built from the pieces where the two readers could part: every text the one-pass reader
// takes must read as the document reader reads it.
TEST(BlobInfoTest, OnePassReaderAgreesWithTheDocumentReaderOnWhatItTakes)
{
    // Header keys may land at the top level and outer keys inside no header at all; "Size" differs
    // from a real key only in case.
    const std::vector<std::string> keys = {"size",           "source", "target", "payloadType", "txnId", "rtpHeader",
                                           "txnTimeoutSecs", "pt",     "marker", "seq",         "ssrc",  "ts",
                                           "Size",           "other"};
    // Many numbers come in pairs around a limit, such as 65535 and 65536 for 16 bits or 4294967295
    // and 4294967296 for 32. Others are malformed (01, nul, truex), hold a raw tab or broken
    // UTF-8, or repeat pt within one header.
    const std::vector<std::string> values = {"0",
                                             "01",
                                             "-0",
                                             "-1",
                                             "7",
                                             "65535",
                                             "65536",
                                             "2147483647",
                                             "2147483648",
                                             "-2147483648",
                                             "-2147483649",
                                             "4294967295",
                                             "4294967296",
                                             "18446744073709551615",
                                             "18446744073709551616",
                                             "1.5",
                                             "1e3",
                                             "2E0",
                                             "true",
                                             "false",
                                             "null",
                                             "nul",
                                             "truex",
                                             "\"s\"",
                                             "\"caf\xC3\xA9\"",
                                             "\"bad\xC3\"",
                                             "\"esc\\n\"",
                                             "\"\t\"",
                                             "\"\"",
                                             "[]",
                                             "{}",
                                             "{\"pt\":66}",
                                             "{\"pt\":1,\"marker\":true,\"seq\":2,\"ssrc\":3,\"ts\":4}",
                                             "{\"marker\":1}",
                                             "{\"pt\":66,\"pt\":67}"};
    const std::vector<std::string> gaps = {"", " ", "\n", "\t\r"};
    // A fixed seed gives the same numbers on each run, so a failure can be repeated.
    std::mt19937 random(11);
    const auto pick = [&random](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    int taken = 0;
    for (int i = 0; i < 6000; ++i)
    {
        std::string text = pick(gaps) + "{";
        // Zero to three members; with several, the same key can occur twice, which tests that both
        // readers settle duplicates alike.
        const int members = static_cast<int>(random() % 4);
        for (int m = 0; m < members; ++m)
        {
            // About one comma in sixteen is left out, and likewise the closing brace below, to mix
            // broken texts with valid ones.
            if (m > 0)
                text += random() % 16 == 0 ? "" : ",";
            text += pick(gaps) + "\"" + pick(keys) + "\"" + pick(gaps) + ":" + pick(gaps) + pick(values) + pick(gaps);
        }
        text += random() % 16 == 0 ? "" : "}";
        text += pick(gaps);
        const Readings readings = readBoth(text);
        // The rule holds in one direction only: the one-pass reader may decline valid text, but if
        // it takes text that the document reader refuses, the comparison fails against an empty
        // value.
        if (readings.plain)
        {
            ++taken;
            EXPECT_EQ(readings.plain, readings.document) << testing::PrintToString(text);
        }
    }
    // Enough of them took the one-pass path for the comparison to mean something.
    EXPECT_GT(taken, 600);
}
