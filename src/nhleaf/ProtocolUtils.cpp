/*
 * Reads, checks and converts the link's frame headers, and moves JSON or stream payloads into and
 * out of frames. A received header is checked while still in network order, then converted in
 * place, and only then can InboundMessage use it. OutboundMessage works the other way: it collects
 * keys, and send() builds one host-order frame in a pool buffer and queues it on the target.
 */
#include "nhleaf/ProtocolUtils.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <arpa/inet.h>

#include "nhleaf/IReferencedBufferQueue.h"
#include "nhleaf/JsonMemberText.h"
#include "shared/base/Logger.h"
#include "shared/memory/BufferPool.h"

namespace ProtocolUtils
{

    namespace
    {

        constexpr const char* TAG = "Leaf";

        constexpr size_t kOpOffset = 2;
        constexpr size_t kTransactionOffset = 4;
        constexpr size_t kLengthOffset = 8;

        template <typename T>
        T load(const uint8_t* at)
        {
            // Header fields can sit at addresses unsuited to their type, so they are copied
            // bytewise rather than read through a cast pointer.
            T value;
            std::memcpy(&value, at, sizeof(T));
            return value;
        }

        template <typename T>
        void store(uint8_t* at, T value)
        {
            std::memcpy(at, &value, sizeof(T));
        }

        void writeHostHeader(uint8_t* frame, uint16_t op, uint32_t transactionId, uint16_t length)
        {
            frame[0] = kVersion;
            frame[1] = 0;
            store(frame + kOpOffset, op);
            store(frame + kTransactionOffset, transactionId);
            store(frame + kLengthOffset, length);
        }

    }

    FrameHeader readHostHeader(const uint8_t* frame)
    {
        FrameHeader header;
        header.version = frame[0];
        header.op = load<uint16_t>(frame + kOpOffset);
        header.transactionId = load<uint32_t>(frame + kTransactionOffset);
        header.length = load<uint16_t>(frame + kLengthOffset);
        return header;
    }

    // Valid only before headerToHostOrder(): the bytes 01 2C give 300 here, but a converted header
    // would be swapped again on a little-endian machine.
    uint16_t receivedPayloadLength(const uint8_t* header) { return ntohs(load<uint16_t>(header + kLengthOffset)); }

    // Takes the header as it came off the wire. A length of 31744 passes and 31745 is refused; the
    // result is a string literal, so nobody frees it.
    const char* checkReceivedHeader(const uint8_t* header)
    {
        if (header[0] != kVersion)
        {
            return "invalid protocol version";
        }
        if (receivedPayloadLength(header) > kMaxPayload)
        {
            return "invalid payload size";
        }
        return nullptr;
    }

    // Run once per frame: on a little-endian machine a second call swaps the fields back. The
    // version and reserved bytes are single and need no conversion.
    void headerToHostOrder(uint8_t* header)
    {
        store(header + kOpOffset, ntohs(load<uint16_t>(header + kOpOffset)));
        store(header + kTransactionOffset, ntohl(load<uint32_t>(header + kTransactionOffset)));
        store(header + kLengthOffset, ntohs(load<uint16_t>(header + kLengthOffset)));
    }

    void headerToNetworkOrder(uint8_t* header)
    {
        store(header + kOpOffset, htons(load<uint16_t>(header + kOpOffset)));
        store(header + kTransactionOffset, htonl(load<uint32_t>(header + kTransactionOffset)));
        store(header + kLengthOffset, htons(load<uint16_t>(header + kLengthOffset)));
    }

    // Pool and target are kept as plain pointers and used in send(), so both must outlive the
    // message.
    OutboundMessage::OutboundMessage(BufferPool* pool, uint16_t op, IReferencedBufferQueue* target)
        : _pool(pool), _op(op), _target(target)
    {}

    bool OutboundMessage::send(uint32_t transactionId, const uint8_t* data, size_t length, uint16_t streamId)
    {
        std::string text;
        size_t payloadLength = 0;
        // An empty blob still names its stream: a stream frame is known by its id, not its data.
        const bool streamFrame = streamId != 0;
        if (streamFrame)
        {
            payloadLength = kStreamIdSize + length;
        }
        else if (_hasJson)
        {
            // Invalid UTF-8 in a value is replaced instead of making dump() throw.
            text = _json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            payloadLength = text.size();
        }
        if (payloadLength > kMaxPayload)
        {
            TAVRIC_LOGE(TAG, "op %u payload of %zu bytes exceeds the frame limit of %zu - not sent", _op, payloadLength,
                        kMaxPayload);
            return false;
        }

        const ReferencePtr<ReferencedBuffer> frame = _pool->allocate(nullptr, kHeaderSize + payloadLength);
        if (!frame)
        {
            return false;
        }
        uint8_t* bytes = frame->payload.data;
        // The cast cannot cut the length, since the limit checked above fits 16 bits. For example,
        // 100 bytes for stream 7 give a payload of 102 and a frame of 112: header in bytes 0 to 9,
        // id in 10 and 11, data from 12.
        writeHostHeader(bytes, _op, transactionId, static_cast<uint16_t>(payloadLength));
        if (streamFrame)
        {
            // The id is part of the payload, which headerToNetworkOrder() does not touch, so it is
            // written big-endian here.
            store(bytes + kHeaderSize, htons(streamId));
            if (length > 0 && data != nullptr)
            {
                std::memcpy(bytes + kHeaderSize + kStreamIdSize, data, length);
            }
        }
        else if (!text.empty())
        {
            std::memcpy(bytes + kHeaderSize, text.data(), text.size());
        }
        // The target takes its own reference; ours ends here.
        _target->enqueue(frame.get());
        return true;
    }

    InboundMessage::InboundMessage(const ReferencedBuffer* frame) : _frame(frame) {}

    bool InboundMessage::parse()
    {
        if (_frame == nullptr || _frame->payload.length <= kHeaderSize)
        {
            return false;
        }
        const uint8_t* payload = _frame->payload.data + kHeaderSize;
        // Uses the smaller of the declared length and the bytes present, so parsing stays inside
        // the frame: 60 declared with 40 present reads 40. The header must already be in host
        // order.
        const size_t length =
            std::min<size_t>(readHostHeader(_frame->payload.data).length, _frame->payload.length - kHeaderSize);
        if (length == 0)
        {
            return false;
        }
        // Exceptions are turned off, so a syntax error comes back as a discarded value, which the
        // return below tests.
        _json = nlohmann::json::parse(payload, payload + length, nullptr, false, false);
        // This view points into the frame and valueText() reads it later, so the frame must
        // outlive the message.
        _text = std::string_view(reinterpret_cast<const char*>(payload), length);
        return !_json.is_discarded();
    }

    bool InboundMessage::get(const char* key, std::string& value) const
    {
        // parse() accepts any JSON document, so the root may be an array or a bare number, which
        // has no keys.
        if (!_json.is_object())
        {
            return false;
        }
        const auto found = _json.find(key);
        if (found == _json.end() || !found->is_string())
        {
            return false;
        }
        value = found->get<std::string>();
        return true;
    }

    bool InboundMessage::number(const char* key, uint64_t& value) const
    {
        if (!_json.is_object())
        {
            return false;
        }
        const auto found = _json.find(key);
        if (found == _json.end())
        {
            return false;
        }
        if (found->is_boolean())
        {
            value = found->get<bool>() ? 1 : 0;
        }
        else if (found->is_number_unsigned())
        {
            value = found->get<uint64_t>();
        }
        else if (found->is_number_integer())
        {
            // Numbers written with a minus sign arrive here, and -5 becomes 2^64 - 5.
            value = static_cast<uint64_t>(found->get<int64_t>());
        }
        else if (found->is_number_float() && std::fabs(found->get<double>()) < 9.2e18)
        {
            // The fraction is dropped, so 3.9 gives 3. The bound keeps the value inside the signed
            // 64-bit range, outside which the conversion is undefined.
            value = static_cast<uint64_t>(static_cast<int64_t>(found->get<double>()));
        }
        else
        {
            return false;
        }
        return true;
    }

    bool InboundMessage::get(const char* key, uint16_t& value) const
    {
        uint64_t wide = 0;
        if (!number(key, wide) || wide > UINT16_MAX)
        {
            return false;
        }
        value = static_cast<uint16_t>(wide);
        return true;
    }

    bool InboundMessage::get(const char* key, uint32_t& value) const
    {
        uint64_t wide = 0;
        // Negative numbers are refused as well, because number() has already turned them into
        // values near 2^64.
        if (!number(key, wide) || wide > UINT32_MAX)
        {
            return false;
        }
        value = static_cast<uint32_t>(wide);
        return true;
    }

    bool InboundMessage::get(const char* key, uint64_t& value) const { return number(key, value); }

    bool InboundMessage::get(const char* key, int64_t& value) const
    {
        uint64_t wide = 0;
        if (!number(key, wide))
        {
            return false;
        }
        // The cast undoes the wrap made in number(), so 2^64 - 5 is -5 again.
        value = static_cast<int64_t>(wide);
        return true;
    }

    bool InboundMessage::getUnsigned(const char* key, uint64_t& value) const
    {
        if (!_json.is_object())
        {
            return false;
        }
        const auto found = _json.find(key);
        // Unlike number(), this refuses booleans and floats, so 5.0 fails. The sign is tested
        // before the unsigned read, which would turn -1 into 2^64 - 1.
        if (found == _json.end() || !found->is_number_integer() ||
            (!found->is_number_unsigned() && found->get<int64_t>() < 0))
        {
            return false;
        }
        value = found->get<uint64_t>();
        return true;
    }

    std::string InboundMessage::valueText(const char* key, size_t maxLength) const
    {
        if (!_json.is_object())
        {
            return {};
        }
        // The cut counts bytes, and the replacement below swaps one character for one, so the
        // result stays within maxLength.
        std::string text(jsonMemberText(_text, key).substr(0, maxLength));
        // Only a nested value holds line breaks or tabs, between its elements.
        std::replace_if(
            text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
        return text;
    }

}
