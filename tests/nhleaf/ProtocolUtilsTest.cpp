/*
 * Checks both directions of the link's framing and the transaction ids that go with it. Outbound
 * messages are sent into a queue that keeps them and read back as bytes; inbound payloads are
 * wrapped in a frame, parsed and read by key. A frame is a ten-byte header (version, reserved
 * byte, op, transaction id, length) followed by the payload, hence the offset 10 throughout.
 * Queued frames still have their header in host order and are read without conversion, while the
 * stream id at the head of a payload is already big-endian.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "nhleaf/IReferencedBufferQueue.h"
#include "nhleaf/InboundFrames.h"
#include "nhleaf/ProtocolUtils.h"
#include "nhleaf/TransactionManager.h"
#include "shared/LoggerTestSupport.h"
#include "shared/memory/BufferPool.h"

namespace
{

    // Keeps what it is given, as a transport queue does.
    class CapturingQueue : public IReferencedBufferQueue
    {
    public:
        // The reference held in the vector keeps the buffer readable after send has returned.
        void enqueue(ReferencedBuffer* buffer) override { buffers.emplace_back(buffer); }
        bool isQueueEmpty() override { return buffers.empty(); }
        // Copies header and payload together. The index is not checked, so the tests assert the
        // number of buffers first.
        std::vector<uint8_t> bytes(size_t i) const
        {
            return std::vector<uint8_t>(buffers[i]->payload.data,
                                        buffers[i]->payload.data + buffers[i]->payload.length);
        }
        std::vector<ReferencePtr<ReferencedBuffer>> buffers;
    };

    // Ten bytes as they arrive from the network, op 9 and transaction id 0, with the length high
    // byte first: 31744 is 0x7C00 and becomes 0x7C, 0x00.
    std::vector<uint8_t> header(uint8_t version, uint8_t reserved, uint16_t length)
    {
        return {version, reserved, 0, 9, 0, 0, 0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    }

    TEST(ProtocolUtilsTest, ReceivedHeaderChecks)
    {
        struct Case
        {
            std::vector<uint8_t> header;
            const char* error;
        };
        // Pins both sides of the size limit, 31744 and 31745. 0xFFFF would pass as -1 if the
        // length were read as signed. Versions on both sides of 1 are refused, but a nonzero
        // reserved byte is let through on receipt.
        const Case cases[] = {
            {header(1, 0, 31744), nullptr},
            {header(1, 0x7F, 0), nullptr},
            {header(1, 0, 31745), "invalid payload size"},
            {header(1, 0, 0xFFFF), "invalid payload size"},
            {header(2, 0, 10), "invalid protocol version"},
            {header(0, 0, 10), "invalid protocol version"},
        };
        for (const Case& c : cases)
        {
            const char* error = ProtocolUtils::checkReceivedHeader(c.header.data());
            // Null means the header is accepted; it is mapped to an empty string so that one
            // comparison serves both outcomes.
            EXPECT_STREQ(error == nullptr ? "" : error, c.error == nullptr ? "" : c.error);
        }
    }

    TEST(ProtocolUtilsTest, HeaderByteOrderRoundTrips)
    {
        // The bytes within each field differ, so a missed swap shows: on a little-endian host the
        // op would read 0x3412.
        uint8_t frame[10] = {1, 0, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x05};
        ProtocolUtils::headerToHostOrder(frame);
        const ProtocolUtils::FrameHeader host = ProtocolUtils::readHostHeader(frame);
        EXPECT_EQ(host.op, 0x1234);
        EXPECT_EQ(host.transactionId, 0xDEADBEEFu);
        EXPECT_EQ(host.length, 5);
        // Converts in place. The bytes checked below are one from each multi-byte field: op,
        // transaction id and length.
        ProtocolUtils::headerToNetworkOrder(frame);
        EXPECT_EQ(frame[2], 0x12);
        EXPECT_EQ(frame[7], 0xEF);
        EXPECT_EQ(frame[9], 0x05);
    }

    TEST(ProtocolUtilsTest, OutboundFrames)
    {
        BufferPool pool;
        CapturingQueue queue;

        ProtocolUtils::OutboundMessage stream(&pool, ProtocolUtils::opForwardStreamMessage, &queue);
        const uint8_t packet[] = {0xAA, 0xBB, 0xCC};
        // The arguments are transaction id, data, size and stream id. The stream id goes in front
        // of the data, so the length is 2 + 3 = 5.
        ASSERT_TRUE(stream.send(0, packet, sizeof(packet), 0x1234));

        ProtocolUtils::OutboundMessage json(&pool, ProtocolUtils::opRegisterStream, &queue);
        // Set in descending order on purpose: the payload comes out with sorted keys and no
        // spacing, and only the space inside the value survives.
        json.set("zeta", 1);
        json.set("alpha", "a b");
        ASSERT_TRUE(json.send(77));

        // With no value set the message is a bare header, ten bytes and length 0, rather than an
        // empty JSON object.
        ProtocolUtils::OutboundMessage bare(&pool, ProtocolUtils::opEnableUdpStreaming, &queue);
        ASSERT_TRUE(bare.send(0));

        ASSERT_EQ(queue.buffers.size(), 3u);
        std::vector<uint8_t> frame = queue.bytes(0);
        ProtocolUtils::FrameHeader h = ProtocolUtils::readHostHeader(frame.data());
        EXPECT_EQ(h.version, 1);
        EXPECT_EQ(h.op, 9);
        EXPECT_EQ(h.length, 5);
        EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 10, frame.end()),
                  (std::vector<uint8_t>{0x12, 0x34, 0xAA, 0xBB, 0xCC}));

        frame = queue.bytes(1);
        h = ProtocolUtils::readHostHeader(frame.data());
        EXPECT_EQ(h.transactionId, 77u);
        const std::string text(frame.begin() + 10, frame.end());
        EXPECT_EQ(text, R"({"alpha":"a b","zeta":1})");
        EXPECT_EQ(h.length, text.size());

        EXPECT_EQ(queue.bytes(2).size(), 10u);
        EXPECT_EQ(ProtocolUtils::readHostHeader(queue.bytes(2).data()).length, 0);
    }

    // An empty blob (a pool hands out no storage for it) still goes out naming its stream.
    TEST(ProtocolUtilsTest, AnEmptyStreamBlobStillCarriesItsStreamId)
    {
        BufferPool pool;
        CapturingQueue queue;
        const ReferencePtr<ReferencedBuffer> empty = pool.allocate(nullptr, 0);
        ProtocolUtils::OutboundMessage stream(&pool, ProtocolUtils::opForwardStreamMessage, &queue);
        // The pool may return no buffer for size 0, so send may get a null pointer here and still
        // has to succeed.
        ASSERT_TRUE(stream.send(0, empty ? empty->payload.data : nullptr, 0, 0x0007));
        ASSERT_EQ(queue.buffers.size(), 1u);
        const std::vector<uint8_t> frame = queue.bytes(0);
        // The two bytes are the stream id alone.
        EXPECT_EQ(ProtocolUtils::readHostHeader(frame.data()).length, 2);
        EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 10, frame.end()), (std::vector<uint8_t>{0x00, 0x07}));
    }

    TEST(ProtocolUtilsTest, PayloadOverTheFrameLimitIsNotSent)
    {
        // Created before the sends, so that it sees the message logged for the refused one.
        TestLogger log;
        BufferPool pool;
        CapturingQueue queue;
        // The stream id takes two bytes of the payload, so this blob fills the frame exactly to
        // the limit.
        const std::vector<uint8_t> largest(ProtocolUtils::kMaxPayload - 2, 0x55);
        ProtocolUtils::OutboundMessage fits(&pool, ProtocolUtils::opForwardStreamMessage, &queue);
        EXPECT_TRUE(fits.send(0, largest.data(), largest.size(), 1));
        ProtocolUtils::OutboundMessage over(&pool, ProtocolUtils::opForwardStreamMessage, &queue);
        // One byte more, with the stream id, makes kMaxPayload + 1: send returns false and nothing
        // is queued, so the count below stays at 1.
        EXPECT_FALSE(over.send(0, largest.data(), largest.size() + 1, 1));
        ASSERT_EQ(queue.buffers.size(), 1u);
        EXPECT_EQ(ProtocolUtils::readHostHeader(queue.bytes(0).data()).length, ProtocolUtils::kMaxPayload);
        EXPECT_TRUE(log.contains("exceeds the frame limit"));
    }

    using RelayTest::inboundFrame;

    TEST(ProtocolUtilsTest, InboundMessageReadsTypedValues)
    {
        BufferPool pool;
        const ReferencePtr<ReferencedBuffer> frame =
            inboundFrame(pool, R"({"clientToken":65537,"result":"OK","flag":true,"big":18446744073709551615,"n":-1,)"
                               R"("over32":4294967296,"max32":4294967295})");
        ProtocolUtils::InboundMessage message(frame.get());
        ASSERT_TRUE(message.parse());
        // 65537 is no 16-bit value: refused, not wrapped to 1.
        uint16_t token = 9;
        EXPECT_FALSE(message.get("clientToken", token));
        // A failed get leaves the output as it was, so a caller can preset a default and read over
        // it.
        EXPECT_EQ(token, 9);
        int64_t negative = 0;
        EXPECT_TRUE(message.get("n", negative));
        EXPECT_EQ(negative, -1);
        // get turns true into 1 for an integer; getUnsigned, tested below, refuses it.
        uint32_t flag = 0;
        EXPECT_TRUE(message.get("flag", flag));
        EXPECT_EQ(flag, 1u);
        // Nor is a 32-bit value wrapped: 2^32 and -1 are refused.
        uint32_t narrow = 7;
        // One value just past the top of the range, one below zero and one far above it; max32
        // then shows that the top value itself is accepted.
        for (const char* key : {"over32", "n", "big"})
            EXPECT_FALSE(message.get(key, narrow)) << key;
        EXPECT_EQ(narrow, 7u);
        EXPECT_TRUE(message.get("max32", narrow));
        EXPECT_EQ(narrow, UINT32_MAX);
        uint64_t big = 0;
        EXPECT_TRUE(message.get("big", big));
        EXPECT_EQ(big, UINT64_MAX);
        std::string text = "unchanged";
        // Types are not converted either way: a number is not given out as text, nor the text "OK"
        // as a number. A missing key fails in the same manner.
        EXPECT_FALSE(message.get("clientToken", text));
        EXPECT_EQ(text, "unchanged");
        token = 9;
        EXPECT_FALSE(message.get("result", token));
        EXPECT_FALSE(message.get("missing", token));
        EXPECT_EQ(token, 9);
    }

    // A stamp the link sent comes back as it went: a whole number that fits 64 bits, nothing narrowed.
    TEST(ProtocolUtilsTest, UnsignedValuesAreTakenOnlyAsSent)
    {
        BufferPool pool;
        const ReferencePtr<ReferencedBuffer> frame = inboundFrame(
            pool, R"({"zero":0,"max":18446744073709551615,"over":18446744073709551616,"negative":-1,"fraction":1.5,)"
                  R"("huge":1e300,"whole":5.0,"flag":true,"text":"7"})");
        ProtocolUtils::InboundMessage message(frame.get());
        ASSERT_TRUE(message.parse());
        // A marker that is not in the payload, so an output written by mistake is noticed.
        uint64_t value = 42;
        EXPECT_TRUE(message.getUnsigned("zero", value));
        EXPECT_EQ(value, 0u);
        EXPECT_TRUE(message.getUnsigned("max", value));
        EXPECT_EQ(value, UINT64_MAX);
        // "over" is 2^64, one past the largest value. "whole" is refused although 5.0 is integral,
        // because it was not written as an integer.
        for (const char* key : {"over", "negative", "fraction", "huge", "whole", "flag", "text", "missing"})
        {
            value = 42;
            EXPECT_FALSE(message.getUnsigned(key, value)) << key;
            EXPECT_EQ(value, 42u) << key;
        }
    }

    // A value is named as its sender wrote it, not as the parser holds it: 2^64 is a double there.
    TEST(ProtocolUtilsTest, ValueTextIsTheValueAsSent)
    {
        struct Case
        {
            const char* payload;
            const char* text;
        };
        // The rows cover numbers kept as spelled, escapes left alone in values but decoded in
        // keys, and a newline shown as a space. A nested "port", or one inside a string, is not
        // taken for the outer key, and of two equal keys the last counts. With no such key, or an
        // array at the top, the text is empty.
        const Case cases[] = {
            {R"({"port":18446744073709551616})", "18446744073709551616"},
            {R"({"port":99999999999999999999999})", "99999999999999999999999"},
            {R"({"port":1E3})", "1E3"},
            {R"({"port":9000.0})", "9000.0"},
            {R"({"port":-0})", "-0"},
            {R"({"port":"\u0039000"})", R"("\u0039000")"},
            {R"( { "a" : {"port":1,"b":"}]"} , "port" :	true } )", "true"},
            {R"({"a":"\"port\":5","port":[1, {"x":"]"}]})", R"([1, {"x":"]"}])"},
            {"{\"port\":[1,\n2]}", "[1, 2]"},
            {R"({"p\u006frt":7})", "7"},
            {R"({"port":1,"port":2})", "2"},
            {"\xEF\xBB\xBF{\"port\":null}", "null"},
            {R"({"ports":1,"por":2})", ""},
            {R"([{"port":1}])", ""},
            {R"({"port":"0123456789012345678901234567890123456789"})", R"("012345678901234567890123456789012345678)"},
        };
        BufferPool pool;
        for (const Case& c : cases)
        {
            const ReferencePtr<ReferencedBuffer> frame = inboundFrame(pool, c.payload);
            ProtocolUtils::InboundMessage message(frame.get());
            ASSERT_TRUE(message.parse()) << c.payload;
            // 40 is the most characters returned. The last row's value has 42 with its quotes, so
            // the opening quote and 39 digits remain.
            EXPECT_EQ(message.valueText("port", 40), c.text) << c.payload;
        }
    }

    TEST(ProtocolUtilsTest, InboundMessageRefusesWhatIsNotJson)
    {
        BufferPool pool;
        // Nothing, an unclosed object, text after the object, and a comment, which JSON does not
        // allow.
        for (const char* payload : {"", "{", "{\"a\":1} trailing", "/*c*/{}"})
        {
            const ReferencePtr<ReferencedBuffer> frame = inboundFrame(pool, payload);
            ProtocolUtils::InboundMessage message(frame.get());
            EXPECT_FALSE(message.parse()) << payload;
        }
        // An array is valid JSON, so parse succeeds; looking up a key in it then fails like a
        // missing key.
        const ReferencePtr<ReferencedBuffer> frame = inboundFrame(pool, "[1,2]");
        ProtocolUtils::InboundMessage array(frame.get());
        ASSERT_TRUE(array.parse());
        uint16_t value = 0;
        EXPECT_FALSE(array.get("a", value));
    }

    struct Expiries
    {
        std::vector<uint32_t> ids;
        // A static function can be given as the plain callback; user carries the Expiries, which
        // must live as long as the manager may call back.
        static void record(uint32_t id, void* user) { static_cast<Expiries*>(user)->ids.push_back(id); }
    };

    TEST(TransactionManagerTest, IdsAndExpiry)
    {
        TransactionManager manager;
        Expiries expiries;
        // A timeout of 0 is due at the first housekeeping, one of 60000 is not, so a single pass
        // separates the two kinds without sleeping.
        const uint32_t first = manager.beginTracking(&Expiries::record, &expiries, 0);
        const uint32_t second = manager.beginTracking(&Expiries::record, &expiries, 0);
        const uint32_t later = manager.beginTracking(&Expiries::record, &expiries, 60000);
        EXPECT_EQ(first, 1u);
        EXPECT_EQ(second, 2u);
        manager.cancelTracking(999); // unknown: nothing changes
        manager.performHousekeeping();
        EXPECT_EQ(expiries.ids, (std::vector<uint32_t>{1, 2}));
        // Expired entries have been dropped as well as reported; only the long one is left.
        EXPECT_EQ(manager.getTrackedCount(), 1u);
        manager.cancelTracking(later);
        EXPECT_EQ(manager.getTrackedCount(), 0u);
    }

    TEST(TransactionManagerTest, WrapSkipsZero)
    {
        // The argument is the id before the first one given out: 0xFFFFFFFE yields 0xFFFFFFFF, and
        // the next step passes over 0 to 1. Zero has to stay free because it marks a frame without
        // a transaction.
        TransactionManager manager(0xFFFFFFFEu);
        Expiries expiries;
        EXPECT_EQ(manager.beginTracking(&Expiries::record, &expiries, 60000), 0xFFFFFFFFu);
        EXPECT_EQ(manager.beginTracking(&Expiries::record, &expiries, 60000), 1u);
        manager.cancelAllTracking();
        // At the latest possible time any entry still tracked would be due, so the empty list
        // shows that cancelling removed them all without calling back.
        manager.performHousekeeping(INT64_MAX);
        EXPECT_TRUE(expiries.ids.empty());
    }

}
