#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/base/ReferencePtr.h"
#include "shared/memory/ReferencedBuffer.h"

class BufferPool;
class IReferencedBufferQueue;

// The relay link's frames: a 10-byte header (version, a reserved byte, op, transaction id,
// payload length; big-endian on the wire) and an empty, JSON or stream payload.
namespace ProtocolUtils
{

    constexpr size_t kHeaderSize = 10;
    constexpr uint8_t kVersion = 1;
    constexpr size_t kMaxPayload = 31744;
    constexpr size_t kMaxFrameSize = kHeaderSize + kMaxPayload;
    constexpr size_t kStreamIdSize = 2;

    // Both ends of a link export this many bytes under this label after every handshake.
    constexpr char kExporterLabel[] = "EXPORTER-zqv-nexhub-link";
    constexpr size_t kKeyingMaterialSize = 32;
    // The WebSocket subprotocol and QUIC ALPN word.
    constexpr char kSubprotocol[] = "zqv-nexhub-v1";

    enum Op : uint16_t
    {
        opRegisterStream = 1,
        opRegisterStreamResponse = 2,
        opUnregisterStream = 3,
        opUnregisterStreamResponse = 4,
        opBlockStreamResponse = 6,
        opUnblockStreamResponse = 8,
        opForwardStreamMessage = 9,
        opRoundtripRequest = 10,
        opRoundtripResponse = 11,
        opServerMediaStreamingInfo = 16,
        opEnableUdpStreaming = 17,
        opDisableUdpStreaming = 18,
        opHello = 19,
        opUdpStreamingSenderReport = 20,
        opUdpStreamingReceiverReport = 21,
        opUdpStreamingProbeRequest = 22,
        opPeerAuthRequest = 24,
        opPeerAuthResponse = 25
    };

    // The header fields of a frame whose header is in host order.
    struct FrameHeader
    {
        uint8_t version = 0;
        uint16_t op = 0;
        uint32_t transactionId = 0;
        uint16_t length = 0;
    };
    FrameHeader readHostHeader(const uint8_t* frame);

    // The checks every reader applies to a received header (network order): null when the frame is
    // accepted, else "invalid protocol version" or "invalid payload size".
    const char* checkReceivedHeader(const uint8_t* header);
    // The big-endian payload length of a received header.
    uint16_t receivedPayloadLength(const uint8_t* header);
    // Op, transaction id and length, in place.
    void headerToHostOrder(uint8_t* header);
    void headerToNetworkOrder(uint8_t* header);

    // One message, built and sent on the link's queue. Frames leave with their header in host
    // order; the transport converts it just before writing.
    class OutboundMessage
    {
    public:
        OutboundMessage(BufferPool* pool, uint16_t op, IReferencedBufferQueue* target);
        virtual ~OutboundMessage() = default;
        OutboundMessage(const OutboundMessage&) = delete;
        OutboundMessage& operator=(const OutboundMessage&) = delete;

        template <typename T>
        void set(const char* key, T&& value)
        {
            _json[key] = std::forward<T>(value);
            _hasJson = true;
        }

        // With a stream id, a stream frame (op 9) of the data for that stream, the data possibly
        // empty; without, the JSON object when a key was set, else a bare header. False when
        // nothing was handed to the target: a pool refusal (silent) or a payload over the frame
        // limit (logged).
        bool send(uint32_t transactionId, const uint8_t* data = nullptr, size_t length = 0, uint16_t streamId = 0);

    private:
        BufferPool* const _pool;
        const uint16_t _op;
        IReferencedBufferQueue* const _target;
        nlohmann::json _json;
        bool _hasJson = false;
    };

    // A received JSON message; the frame stays with the handler that made this.
    class InboundMessage
    {
    public:
        explicit InboundMessage(const ReferencedBuffer* frame);
        virtual ~InboundMessage() = default;

        // False for an empty payload and for anything that is not one JSON document.
        bool parse();
        // False, leaving the output alone, for a missing key or a value of another kind; numbers
        // (and booleans) are narrowed to the width asked for without a range check, except that
        // the 16-bit form refuses what does not fit 0 to 65535 rather than wrap it.
        bool get(const char* key, std::string& value) const;
        bool get(const char* key, uint16_t& value) const;
        bool get(const char* key, uint32_t& value) const;
        bool get(const char* key, uint64_t& value) const;
        // A whole number as sent, negative ones included (for range checks by the caller).
        bool get(const char* key, int64_t& value) const;
        // Only a whole number from 0 to 2^64 - 1, taken as it is.
        bool getUnsigned(const char* key, uint64_t& value) const;
        // The value as sent, its JSON text cut to maxLength characters, for naming it in a line;
        // empty for a missing key.
        std::string valueText(const char* key, size_t maxLength) const;

    private:
        bool number(const char* key, uint64_t& value) const;

        const ReferencedBuffer* const _frame;
        nlohmann::json _json;
        // The payload parsed, within the frame.
        std::string_view _text;
    };

}
