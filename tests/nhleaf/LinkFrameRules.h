/*
 * Checks the bytes a link wrote against fixed rules and reports the first one broken as text, with
 * an empty string meaning none. readLinkBytes cuts a captured connection into frames, undoing the
 * WebSocket wrapping where there is one, and passes each to linkFrameViolation. That checks the
 * binary header and hands the ops with a JSON payload to jsonViolation, which works from the table
 * in messages(). The checks run in a fixed order, and later ones rely on what earlier ones
 * established. No state is kept between calls.
 */
#pragma once

// What a relay may rely on in every frame a link sends: the header, the ops a link sends and the
// keys, types and order of their JSON. Written from the relay's side, without the link's code, so
// that the test relay and the fuzz targets refuse what a real relay would.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace RelayTest
{

    namespace LinkFrameRulesDetail
    {
        enum class Kind
        {
            text,
            flag,
            u16,
            u32,
            u64,
            texts
        };

        // Words for the end of an error message. The switch has no default, so a compiler can warn
        // when a new Kind lacks its case here.
        inline const char* describe(Kind kind)
        {
            switch (kind)
            {
            case Kind::text: return "a string";
            case Kind::flag: return "a boolean";
            case Kind::u16: return "an unsigned 16-bit number";
            case Kind::u32: return "an unsigned 32-bit number";
            case Kind::u64: return "an unsigned number";
            case Kind::texts: return "an array of strings";
            }
            return "?";
        }

        // The type is tested before the value is read, because get throws on a string or an
        // object. The parser stores 5 as unsigned but -5 as signed and 5.0 as floating point, so
        // the last two fail. For u16, 65535 passes and 65536 does not.
        inline bool holds(const nlohmann::json& value, Kind kind)
        {
            switch (kind)
            {
            case Kind::text: return value.is_string();
            case Kind::flag: return value.is_boolean();
            case Kind::u16: return value.is_number_unsigned() && value.get<uint64_t>() <= 0xFFFF;
            case Kind::u32: return value.is_number_unsigned() && value.get<uint64_t>() <= 0xFFFFFFFFu;
            case Kind::u64: return value.is_number_unsigned();
            case Kind::texts:
                if (!value.is_array())
                    return false;
                // An empty array passes; the check for op 19 is what demands particular entries.
                for (const auto& element : value)
                    if (!element.is_string())
                        return false;
                return true;
            }
            return false;
        }

        struct Key
        {
            Kind kind;
            // When false, the key may be absent, but if present it must still have the right kind.
            bool required;
        };

        // The JSON messages a link sends, key by key.
        inline const std::map<uint16_t, std::map<std::string, Key>>& messages()
        {
            // Built once, on the first call. An op listed here is also the condition for calling
            // jsonViolation, which looks the op up with at() and would throw for another.
            static const std::map<uint16_t, std::map<std::string, Key>> table = {
                {1,
                 {{"leafId", {Kind::text, true}},
                  {"deviceId", {Kind::text, true}},
                  {"nodeId", {Kind::text, true}},
                  {"missionId", {Kind::text, true}},
                  {"streamId", {Kind::text, true}},
                  {"clientToken", {Kind::u16, true}},
                  {"multicastReflectRxAddress", {Kind::text, true}},
                  {"multicastReflectRxPort", {Kind::u16, true}},
                  {"multicastReflectTxAddress", {Kind::text, true}},
                  {"multicastReflectTxPort", {Kind::u16, true}},
                  {"forwardToUnicastMesh", {Kind::flag, true}},
                  {"securityLevel", {Kind::u32, true}}}},
                {3, {{"serverToken", {Kind::u16, true}}}},
                {10,
                 {{"clientTs", {Kind::u64, true}},
                  {"skuUdpRxOk", {Kind::flag, false}},
                  {"skuUdpLastRxTs", {Kind::u64, false}}}},
                {19, {{"capabilities", {Kind::texts, true}}}},
                {25, {{"cert", {Kind::text, true}}, {"sig", {Kind::text, true}}}},
            };
            return table;
        }

        // Reads a big-endian number of up to four bytes; with more, the first ones would be
        // shifted out. The bytes 0x01 0x02 give 258.
        inline uint32_t be(const uint8_t* at, size_t width)
        {
            uint32_t value = 0;
            for (size_t i = 0; i < width; ++i)
                value = value << 8 | at[i];
            return value;
        }

        // Goes from form to content: one object, compact text, required keys and kinds, unknown
        // keys, then rules for single ops. The order matters, since the last group reads keys
        // without looking for them first, which holds only because the table marked them required
        // and their kinds were checked.
        inline std::string jsonViolation(uint16_t op, const std::string& text)
        {
            const std::string where = "op " + std::to_string(op) + ": ";
            // The last argument turns exceptions off: bad text gives a discarded value, which
            // becomes an ordinary violation instead of ending the test or fuzz run.
            const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
            if (json.is_discarded() || !json.is_object())
                return where + "payload is not one JSON object";
            // An ordered object written compactly reads back byte for byte: this catches spaces,
            // keys out of ascending order and keys given twice.
            if (json.dump() != text)
                return where + "JSON is not compact with its keys in ascending order: " + text;
            const auto& keys = messages().at(op);
            for (const auto& [name, key] : keys)
            {
                const auto found = json.find(name);
                if (found == json.end())
                {
                    if (key.required)
                        return where + "key " + name + " missing";
                    continue;
                }
                if (!holds(*found, key.kind))
                    return where + "key " + name + " is not " + describe(key.kind) + ": " + found->dump();
            }
            // The loop above goes through the table and cannot see extra keys; this one goes
            // through the message.
            for (const auto& item : json.items())
                if (keys.count(item.key()) == 0)
                    return where + "key " + item.key() + " is not one of the message's";
            if (op == 1 && json["clientToken"].get<uint64_t>() == 0)
                return where + "clientToken 0 names no stream";
            if (op == 3 && json["serverToken"].get<uint64_t>() == 0)
                return where + "serverToken 0 names no stream";
            // The two keys come together or not at all. A lone key fails the first comparison, and
            // a pair with false fails the second; a message with neither passes. The value is read
            // only after contains has confirmed it.
            if (op == 10 && (json.contains("skuUdpRxOk") != json.contains("skuUdpLastRxTs") ||
                             (json.contains("skuUdpRxOk") && !json["skuUdpRxOk"].get<bool>())))
                return where + "skuUdpRxOk must come as true, with skuUdpLastRxTs";
            // JSON arrays compare element by element, so a changed order is a violation just like
            // a missing or added name.
            if (op == 19 && json["capabilities"] != nlohmann::json({"udpStreaming", "sharedKeyAes256FullIv",
                                                                    "sharedKeyAes256IdxIv", "sharedKeyChaCha20FullIv",
                                                                    "sharedKeyChaCha20IdxIv", "noMessageSigning"}))
                return where + "capabilities are not the link's list: " + json["capabilities"].dump();
            if (op == 25)
            {
                const std::string sig = json["sig"].get<std::string>();
                // Two digits make a byte, so an odd count cannot be whole bytes.
                if (sig.empty() || sig.size() % 2 != 0 ||
                    sig.find_first_not_of("0123456789ABCDEF") != std::string::npos)
                    return where + "sig is not upper-case hex";
                // Looks only for the opening marker; the certificate itself is not parsed.
                if (json["cert"].get<std::string>().find("-----BEGIN CERTIFICATE-----") == std::string::npos)
                    return where + "cert is not PEM";
            }
            return "";
        }
    }

    // "" when one whole link frame (header big-endian, as on the wire) keeps every rule of a frame
    // a link sends; otherwise the first rule it breaks.
    inline std::string linkFrameViolation(const uint8_t* frame, size_t size)
    {
        using namespace LinkFrameRulesDetail;
        // The ten header bytes are version, reserved byte, op (2), transaction id (4) and payload
        // length (2). For instance 1, 0, 0 3, 0 0 0 7, 0 17 opens op 3 in transaction 7, and the
        // 17 bytes {"serverToken":5} follow. This test comes first because the reads and the
        // subtraction of 10 below need a whole header.
        if (size < 10)
            return "frame of " + std::to_string(size) + " bytes has no whole header";
        const uint16_t op = static_cast<uint16_t>(be(frame + 2, 2));
        const uint32_t transactionId = be(frame + 4, 4);
        const size_t length = be(frame + 8, 2);
        const std::string where = "op " + std::to_string(op) + ": ";
        if (frame[0] != 1)
            return where + "version " + std::to_string(frame[0]);
        if (frame[1] != 0)
            return where + "reserved byte " + std::to_string(frame[1]);
        if (length != size - 10)
            return where + "header length " + std::to_string(length) + " for " + std::to_string(size - 10) +
                   " payload bytes";
        // The two-byte length field could express up to 65535, so this limit needs its own check;
        // exactly 31744 passes.
        if (length > 31744)
            return where + "payload of " + std::to_string(length) + " bytes";
        // Ops that must carry a transaction id, against those that must carry 0. A new op belongs
        // in one of the two lists, or it is refused as one a link does not send.
        const bool tracked = op == 1 || op == 3 || op == 10 || op == 25;
        const bool untracked = op == 9 || op == 17 || op == 18 || op == 19;
        if (!tracked && !untracked)
            return where + "not an op a link sends";
        if (tracked && transactionId == 0)
            return where + "a request without a transaction id";
        if (untracked && transactionId != 0)
            return where + "transaction id " + std::to_string(transactionId) + " on a frame that opens none";
        const uint8_t* payload = frame + 10;
        if (op == 9)
        {
            // The payload starts with a two-byte stream id and the blob follows. A length of
            // exactly 2 is an empty blob and passes.
            if (length < 2)
                return where + "no stream id";
            if (be(payload, 2) == 0)
                return where + "stream id 0";
            return "";
        }
        if (op == 17 || op == 18)
            return length == 0 ? "" : where + "payload on a frame that has none";
        // Ops 1, 3, 10, 19 and 25 get this far, the same five that messages() lists. An op added
        // above needs a table entry or a return before this line.
        return jsonViolation(op, std::string(reinterpret_cast<const char*>(payload), length));
    }

    // Splits the bytes a link wrote on one connection into its link frames (and, over WebSocket,
    // the payloads of its Pongs), checking each: "" or the first rule broken. Bytes of a frame not
    // yet complete at the end are left alone.
    inline std::string readLinkBytes(const std::vector<uint8_t>& bytes, bool websocket,
                                     std::vector<std::vector<uint8_t>>& frames,
                                     std::vector<std::vector<uint8_t>>& pongs)
    {
        using LinkFrameRulesDetail::be;
        // Start of the next unread frame. It moves by whole frames only, so an incomplete tail
        // ends the loop with the frames before it already delivered.
        size_t at = 0;
        while (at < bytes.size())
        {
            const uint8_t* cursor = bytes.data() + at;
            const size_t rest = bytes.size() - at;
            std::vector<uint8_t> frame;
            if (!websocket)
            {
                // The first comparison must stay first: it makes sure that the length field at
                // bytes 8 and 9 is there before be reads it.
                if (rest < 10 || rest < 10 + be(cursor + 8, 2))
                    return "";
                frame.assign(cursor, cursor + 10 + be(cursor + 8, 2));
                at += frame.size();
            }
            else
            {
                if (rest < 2)
                    return "";
                const uint8_t opcode = cursor[0] & 0x0F;
                // Demands the final bit with the three RSV bits clear. A message split over
                // several frames is therefore refused at its first piece.
                if ((cursor[0] & 0xF0) != 0x80)
                    return "a WebSocket frame from a link that is not one final frame without RSV bits";
                // WebSocket requires a client to mask its frames, and the link is the client.
                if ((cursor[1] & 0x80) == 0)
                    return "an unmasked WebSocket frame from a link";
                size_t header = 2;
                uint64_t length = cursor[1] & 0x7F;
                // The values 126 and 127 are markers: the real length follows in 2 or 8 bytes.
                // With 126, 0x01, 0x2C the length is 300, the header grows to 4 bytes and the
                // frame with its masking key takes 308.
                if (length >= 126)
                {
                    const size_t extra = length == 126 ? 2 : 8;
                    if (rest < 2 + extra)
                        return "";
                    length = 0;
                    for (size_t i = 0; i < extra; ++i)
                        length = length << 8 | cursor[2 + i];
                    header += extra;
                }
                if (rest < header + 4 + length)
                    return "";
                const uint8_t* key = cursor + header;
                std::vector<uint8_t> payload(cursor + header + 4, cursor + header + 4 + length);
                // Undoes the mask: the four key bytes repeat over the payload, and a second XOR
                // restores the original.
                for (size_t i = 0; i < payload.size(); ++i)
                    payload[i] ^= key[i % 4];
                // Has to happen before the Pong branch, whose continue would otherwise read the
                // same frame forever.
                at += header + 4 + length;
                if (opcode == 0xA)
                {
                    if (payload.size() > 125)
                        return "a WebSocket Pong of " + std::to_string(payload.size()) + " bytes";
                    pongs.push_back(std::move(payload));
                    continue;
                }
                if (opcode != 0x2)
                    return "WebSocket opcode " + std::to_string(opcode) + " from a link";
                // Over WebSocket a link frame travels with its bits inverted; without WebSocket it
                // is taken as it stands.
                for (uint8_t& byte : payload)
                    byte = static_cast<uint8_t>(~byte);
                frame = std::move(payload);
            }
            // A WebSocket message must hold exactly one link frame, and the length check in
            // linkFrameViolation enforces it. Without WebSocket the frame was cut by that same
            // length field, so there the check cannot fail.
            const std::string violation = linkFrameViolation(frame.data(), frame.size());
            if (!violation.empty())
                return violation;
            // Appends without clearing, so a caller that reuses its vectors collects frames over
            // several calls. The frame that breaks a rule is not added.
            frames.push_back(std::move(frame));
        }
        return "";
    }

}
