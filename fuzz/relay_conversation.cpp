// One relay link through a whole conversation on one connection, decided by the input. The first
// byte picks plain TLS framing or WebSocket; then each step is a selector byte and its fields:
//   0 register a stream (a byte names it), 1 unregister a token, 2 a registration answer (client
//   token, result, server token, in any order and number), 3 an unregistration answer, 4 an op-9
//   frame for any server token, 5 a Ping, 6 a Close, 7 raw bytes, 8 a round-trip answer with a stamp
//   the link never sent, 9 a stream packet sent by the link, 10 any op with any payload, 11 a round
//   trip the link asks for, answered with its own stamp or one from its future.
// The relay's bytes reach the link's own reader (the connected phase) and its handlers on "leafQ";
// each step that calls the link waits for "leafQ", so the frames before it have been handled.
// Every frame the link writes keeps the rules of link frames, a Pong answers a Ping with its payload,
// and stream packets and connections are reported only for streams registered at that moment.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "LinkTargets.h"
#include "nhleaf/LeafTestAccess.h"
#include "nhleaf/LinkFrameRules.h"
#include "nhleaf/RelayFrames.h"
#include "nhleaf/ScriptedConnection.h"
#include "shared/memory/BufferPool.h"

namespace
{
    // The streams the script has registered and not unregistered; callbacks come on "leafQ".
    class LiveStreams : public IStreamNotifications
    {
    public:
        void add(uint16_t token)
        {
            std::lock_guard<std::mutex> guard(_lock);
            _live.insert(token);
        }
        void onStreamConnected(Leaf*, uint16_t token) override { FUZZ_CHECK(isLive(token)); }
        void onStreamDisconnected(Leaf*, uint16_t token, DisconnectedReason_t reason) override
        {
            FUZZ_CHECK(isLive(token));
            if (reason == drUnregistered)
            {
                std::lock_guard<std::mutex> guard(_lock);
                _live.erase(token);
            }
        }
        void onStreamBlobReceived(Leaf*, uint16_t token, uint8_t* data, size_t length) override
        {
            FUZZ_CHECK(isLive(token));
            Fuzz::StreamPacketChecks::touchPacket(data, length);
        }
        std::vector<uint16_t> tokens()
        {
            std::lock_guard<std::mutex> guard(_lock);
            return std::vector<uint16_t>(_live.begin(), _live.end());
        }

    private:
        bool isLive(uint16_t token)
        {
            std::lock_guard<std::mutex> guard(_lock);
            return _live.count(token) != 0;
        }

        std::mutex _lock;
        std::set<uint16_t> _live;
    };

    std::vector<uint8_t> linkFrame(uint16_t op, uint32_t transactionId, const std::vector<uint8_t>& payload)
    {
        return RelayTest::linkFrameBytes(op, transactionId, std::string(payload.begin(), payload.end()));
    }

    std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

    class Conversation
    {
    public:
        Conversation(Leaf& link, RelayTest::ScriptedConnection& relay, LiveStreams& streams, bool websocket)
            : _link(link), _relay(relay), _streams(streams), _websocket(websocket)
        {}

        void script(Fuzz::InputReader& input)
        {
            while (input.restSize() > 0)
            {
                switch (input.byte() % 12)
                {
                case 11: roundtrip(input.byte() & 1); break;
                case 0: registerStream(input.byte()); break;
                case 1: unregister(tokenFrom(input)); break;
                case 2: answerRegistration(input); break;
                case 3: sendFrame(linkFrame(4, input.u32(), bytesOf("{}"))); break;
                case 4: forward(input); break;
                case 5: ping(input); break;
                case 6:
                    if (_websocket)
                        _relay.addBytes(RelayTest::webSocketServerFrame(0x88, {}));
                    break;
                case 7: raw(input); break;
                case 8: answerRoundtrip(input); break;
                case 9: sendPacket(tokenFrom(input), input.byte()); break;
                case 10: anyOp(input); break;
                }
            }
        }

        const std::vector<std::vector<uint8_t>>& pings() const { return _pings; }
        // Round-trip answers that echoed a stamp the link sent, on time.
        size_t echoed() const { return _echoed; }

    private:
        // Mostly a token the link gave out (or gave out and took back): a choice byte below 0xF0,
        // resolved when its step runs, since tokens are given out only then. Else any token, in
        // the two bytes after the choice.
        struct TokenChoice
        {
            uint8_t choice;
            uint16_t any;
        };

        static TokenChoice tokenFrom(Fuzz::InputReader& input)
        {
            const uint8_t choice = input.byte();
            return {choice, choice < 0xF0 ? uint16_t{0} : input.u16()};
        }

        uint16_t resolve(TokenChoice token) const
        {
            if (token.choice >= 0xF0)
                return token.any;
            return _given.empty() ? 0 : _given[token.choice % _given.size()];
        }

        void registerStream(uint8_t name)
        {
            _relay.addStep([this, name] {
                const uint16_t token = _link.registerStream(&_streams, "mission", ("s" + std::to_string(name)).c_str());
                if (token != 0)
                {
                    _streams.add(token);
                    _given.push_back(token);
                }
                return std::vector<uint8_t>();
            });
        }

        void unregister(TokenChoice token)
        {
            _relay.addStep([this, token] {
                _link.unregisterStream(resolve(token));
                return std::vector<uint8_t>();
            });
        }

        void sendPacket(TokenChoice token, uint8_t size)
        {
            _relay.addStep([this, token, size] {
                const std::vector<uint8_t> bytes(size, 0x5A);
                const ReferencePtr<ReferencedBuffer> packet = _packets.allocate(bytes.data(), bytes.size());
                _link.sendStreamBlob(resolve(token), packet.get(), false);
                return std::vector<uint8_t>();
            });
        }

        void answerRegistration(Fuzz::InputReader& input)
        {
            static const char* const kResults[] = {"OK", "NotAllowed", "Busy", ""};
            const TokenChoice clientToken = tokenFrom(input);
            const char* const result = kResults[input.byte() % 4];
            const uint16_t serverToken = input.u16();
            const uint32_t transactionId = input.u32();
            _relay.addStep([this, clientToken, result, serverToken, transactionId] {
                const nlohmann::json answer = {
                    {"clientToken", resolve(clientToken)}, {"result", result}, {"serverToken", serverToken}};
                const std::vector<uint8_t> frame = linkFrame(2, transactionId, bytesOf(answer.dump()));
                return _websocket ? RelayTest::webSocketLinkFrame(frame) : frame;
            });
        }

        void forward(Fuzz::InputReader& input)
        {
            const uint16_t serverToken = input.u16();
            std::vector<uint8_t> payload = {static_cast<uint8_t>(serverToken >> 8), static_cast<uint8_t>(serverToken)};
            payload.resize(2 + input.byte(), 0xA5);
            sendFrame(linkFrame(9, 0, payload));
        }

        void ping(Fuzz::InputReader& input)
        {
            if (!_websocket)
                return;
            std::vector<uint8_t> payload(input.take(input.byte() % 126));
            for (uint8_t& byte : payload)
                byte = input.byte();
            _pings.push_back(payload);
            _relay.addBytes(RelayTest::webSocketServerFrame(0x89, payload));
        }

        void raw(Fuzz::InputReader& input)
        {
            const size_t length = input.take(input.u16() % 2048);
            std::vector<uint8_t> bytes(input.rest(), input.rest() + length);
            for (size_t i = 0; i < length; ++i)
                input.byte();
            _relay.addBytes(std::move(bytes));
        }

        void answerRoundtrip(Fuzz::InputReader& input)
        {
            static const char* const kStamps[] = {"",
                                                  "\"clientTs\":1e300,",
                                                  "\"clientTs\":-5,",
                                                  "\"clientTs\":\"7\",",
                                                  "\"clientTs\":18446744073709551615,",
                                                  "\"clientTs\":0,"};
            const std::string text = std::string("{") + kStamps[input.byte() % 6] +
                                     "\"serverIoRxTsNs\":" + std::to_string(input.u32()) +
                                     ",\"serverIoTxTsNs\":" + std::to_string(input.u32()) + "}";
            sendFrame(linkFrame(11, input.u32(), bytesOf(text)));
        }

        // The link asks for a round trip and the relay echoes its stamp (or one from its future).
        void roundtrip(bool future)
        {
            _relay.addStep([this, future] {
                const size_t before = requests().size();
                _link.sendRoundtripRequest();
                std::vector<std::vector<uint8_t>> sent;
                for (int waited = 0; waited < 500 && (sent = requests()).size() == before; ++waited)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (sent.size() == before)
                    return std::vector<uint8_t>();
                const std::vector<uint8_t>& request = sent.back();
                const nlohmann::json asked =
                    nlohmann::json::parse(request.begin() + ProtocolUtils::kHeaderSize, request.end());
                const uint64_t stamp = asked.at("clientTs").get<uint64_t>() + (future ? 3600000 : 0);
                const uint32_t transactionId = static_cast<uint32_t>(request[4]) << 24 |
                                               static_cast<uint32_t>(request[5]) << 16 |
                                               static_cast<uint32_t>(request[6]) << 8 | request[7];
                _echoed += future ? 0 : 1;
                const nlohmann::json answer = {{"clientTs", stamp}, {"serverIoRxTsNs", 1000}, {"serverIoTxTsNs", 2000}};
                const std::vector<uint8_t> frame = linkFrame(11, transactionId, bytesOf(answer.dump()));
                return _websocket ? RelayTest::webSocketLinkFrame(frame) : frame;
            });
        }

        // The round-trip requests the link has written so far.
        std::vector<std::vector<uint8_t>> requests()
        {
            std::vector<std::vector<uint8_t>> frames;
            std::vector<std::vector<uint8_t>> pongs;
            RelayTest::readLinkBytes(_relay.written(), _websocket, frames, pongs);
            frames.erase(std::remove_if(frames.begin(), frames.end(),
                                        [](const std::vector<uint8_t>& frame) { return frame[3] != 10; }),
                         frames.end());
            return frames;
        }

        void anyOp(Fuzz::InputReader& input)
        {
            const uint16_t op = input.byte();
            const size_t length = input.take(input.byte());
            std::vector<uint8_t> payload(input.rest(), input.rest() + length);
            for (size_t i = 0; i < length; ++i)
                input.byte();
            sendFrame(linkFrame(op, input.u32(), payload));
        }

        void sendFrame(const std::vector<uint8_t>& frame)
        {
            _relay.addBytes(_websocket ? RelayTest::webSocketLinkFrame(frame) : frame);
        }

        Leaf& _link;
        RelayTest::ScriptedConnection& _relay;
        LiveStreams& _streams;
        const bool _websocket;
        BufferPool _packets;
        std::vector<uint16_t> _given;
        std::vector<std::vector<uint8_t>> _pings;
        size_t _echoed = 0;
    };

    ConfigurationObjects::NexhubCluster clusterFor(bool websocket)
    {
        ConfigurationObjects::Nexhub entry;
        entry.host.address = "relay.invalid";
        entry.host.port = 7443;
        entry.protocol = websocket ? ConfigurationObjects::Nexhub::nhpWebSocket : ConfigurationObjects::Nexhub::nhpTls;
        entry.transactionTimeoutMs = 60000;
        ConfigurationObjects::NexhubCluster cluster;
        cluster.nexhubs = {entry};
        return cluster;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    Fuzz::InputReader input(data, size);
    const bool websocket = (input.byte() & 1) != 0;
    Fuzz::SilentLinkEvents events;
    LiveStreams streams;
    std::vector<uint8_t> written;
    std::vector<std::vector<uint8_t>> pings;
    {
        Leaf link(&events, nullptr, "device", "node");
        const ConfigurationObjects::NexhubCluster cluster = clusterFor(websocket);
        link.configure(&cluster);
        RelayTest::ScriptedConnection relay;
        Conversation conversation(link, relay, streams, websocket);
        conversation.script(input);
        relay.endScript();
        LeafTestAccess::runConnectedPhase(link, relay.borrow());
        written = relay.written();
        pings = conversation.pings();
        // Only a stamp the link sent, echoed on time, is a round trip.
        FUZZ_CHECK(events.reports.load() <= conversation.echoed());
    }
    std::vector<std::vector<uint8_t>> frames;
    std::vector<std::vector<uint8_t>> pongs;
    const std::string violation = RelayTest::readLinkBytes(written, websocket, frames, pongs);
    if (!violation.empty())
        std::fprintf(stderr, "link broke a frame rule: %s\n", violation.c_str());
    FUZZ_CHECK(violation.empty());
    // Each Pong repeats a Ping's payload (a newer Ping may take the place of an unsent Pong).
    for (const auto& pong : pongs)
        FUZZ_CHECK(std::find(pings.begin(), pings.end(), pong) != pings.end());
    FUZZ_CHECK(pongs.size() <= pings.size());
    return 0;
}
