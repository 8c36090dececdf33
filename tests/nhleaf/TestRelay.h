#pragma once

// A relay for tests, in process: a TLS listener, a WebSocket-over-TLS listener and a QUIC
// listener on 127.0.0.1 (ports picked by the system) sharing one stream table. It registers and unregisters streams,
// forwards stream traffic between the connections registered on the same stream, answers round
// trips and records everything it receives; controls make it misbehave the ways real networks and
// relays do. Frames are built and read here on their own, not with the link's code.
//
// One thread ("testRelay") runs every socket; controls run on it too and return once applied.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <sys/socket.h>

#include "RelayFrames.h"
#include "UdpKeys.h"
#include "nhleaf/QuicNh.h"
#include "shared/crypto/Crypto.h"

namespace RelayTest
{

    constexpr char kExporterLabel[] = "EXPORTER-zqv-nexhub-link";

    class TestRelay
    {
    public:
        struct Options
        {
            std::string certificatePem;
            std::string keyPem;
            // When set, clients must present a certificate from this CA.
            std::string clientCaPem;
            bool tls12Only = false;
            bool tls13Only = false;
            // The ALPN word the QUIC listener insists on ("" for the link's own).
            std::string quicAlpnWord;
        };

        // An offer of the UDP stream (op 16); port -1 names the relay's own UDP port. Each
        // connection's session id is the given base plus its connection id.
        struct UdpOffer
        {
            std::string address = "127.0.0.1";
            int port = -1;
            uint16_t cryptoType = 1;
            uint16_t bytesInIvField = 0;
            uint16_t keepaliveIntervalSecs = 15;
            std::string password = "0123456789abcdef0123456789abcdef";
            uint64_t sessionId = 0x5000;
            uint32_t lastCtr = 0;
        };

        // A link frame the relay received (header in host order).
        struct Frame
        {
            int connection = 0;
            bool websocket = false;
            bool udp = false; // came over the UDP stream
            uint16_t op = 0;
            uint32_t transactionId = 0;
            std::vector<uint8_t> payload;
            std::string text() const { return std::string(payload.begin(), payload.end()); }
        };

        explicit TestRelay(Options options);
        ~TestRelay();
        TestRelay(const TestRelay&) = delete;
        TestRelay& operator=(const TestRelay&) = delete;

        int tlsPort() const { return _tlsPort; }
        int wssPort() const { return _wssPort; }
        int udpPort() const { return _udpPort; }
        int quicPort() const { return _quicPort; }

        // ---- Controls -------------------------------------------------------------------------
        // Closes the listeners and every connection; goUp listens again on the same ports.
        void goDown();
        void goUp();
        void dropConnections();
        // Accepts nothing: clients complete TCP in the backlog and their TLS handshake stalls.
        void setStalled(bool stalled);
        // Answers no request, and no WebSocket upgrade.
        void setSilent(bool silent);
        // The result of the next registrations and the server token the next one gets.
        void setRegistrationAnswer(const std::string& result, uint16_t nextServerToken = 0);
        // WebSocket upgrades are answered with this status and Location ("" for none), then closed.
        void setRedirect(int status, const std::string& location);
        void clearRedirect();
        // Upgrades are answered with a Sec-WebSocket-Accept of another key.
        void setWrongAccept(bool on);
        // A hello frame goes out in the same TLS record as the upgrade answer.
        void setGreetingWithUpgrade(bool on);
        // Every later write goes out one byte per TLS record.
        void setSingleByteWrites(bool on);
        // Round trips are answered with the client's stamp moved by the shift and these relay stamps.
        void setRoundtripAnswer(int64_t clientTsShiftMs, uint64_t serverIoRxTsNs, uint64_t serverIoTxTsNs);
        // Link frame bytes (header already big-endian), framed for WebSocket connections.
        void sendToAll(const std::vector<uint8_t>& frame);
        // Bytes as they are, after TLS.
        void sendRawToAll(const std::vector<uint8_t>& bytes);
        void sendKeyUpdates();
        // Offers every open connection the UDP stream. Once a link says its stream is up (op 17),
        // the relay enables it too (unless told not to) and sends that link's stream traffic over it.
        void offerUdpStream(const UdpOffer& offer);
        void setUdpAutoEnable(bool on);
        // Drops every datagram both ways, as a firewall would.
        void setUdpBlocked(bool blocked);
        // Asks every link to sign the material (op 24); their answers are checked against it.
        void sendPeerAuthRequest(const std::string& material, uint32_t transactionId = 0);
        void sendPing(size_t length);
        void sendClose();

        // ---- Observations -------------------------------------------------------------------------
        size_t connectionCount();
        std::vector<Frame> frames();
        size_t countFrames(uint16_t op);
        void clearFrames();
        std::vector<std::array<uint8_t, 32>> keyingMaterials();
        std::vector<std::string> upgradeRequests();
        std::vector<std::vector<uint8_t>> pongs();
        size_t handshakesFailed();
        // Whether each peer-authentication answer's signature verified against its certificate.
        std::vector<bool> peerAuthVerdicts();
        size_t udpProbes();
        // Every frame a link sent that breaks the rules of link frames; the relay refused each.
        std::vector<std::string> violations();
        // Waits, bounded, for the condition (checked under no lock of the relay).
        bool waitFor(const std::function<bool()>& condition, int timeoutMs = 20000);

        // A big-endian link frame.
        static std::vector<uint8_t> frameBytes(uint16_t op, uint32_t transactionId, const std::string& payload,
                                               uint8_t version = 1)
        {
            return linkFrameBytes(op, transactionId, payload, version);
        }
        static std::vector<uint8_t> streamFrameBytes(uint16_t serverToken, const std::vector<uint8_t>& packet)
        {
            return RelayTest::streamFrameBytes(serverToken, packet);
        }
        // One unmasked server frame.
        static std::vector<uint8_t> webSocketFrame(uint8_t firstByte, const std::vector<uint8_t>& payload)
        {
            return webSocketServerFrame(firstByte, payload);
        }

    private:
        struct Connection;

        void run();
        void runOnRelay(std::function<void()> work);
        bool listen(int& fd, int& port);
        void closeListeners();
        void acceptFrom(int listener, bool websocket);
        void service(Connection& connection, short revents);
        void readAvailable(Connection& connection);
        void handleUpgrade(Connection& connection);
        void handleWebSocketBytes(Connection& connection);
        void handleLinkBytes(Connection& connection, std::vector<uint8_t>& bytes);
        void handleFrame(Connection& connection, const Frame& frame);
        static bool verifyPeerAuth(const std::string& certificatePem, const std::string& signatureHex,
                                   const std::string& material);
        void answer(Connection& connection, uint16_t op, uint32_t transactionId, const std::string& json);
        void sendLinkFrame(Connection& connection, const std::vector<uint8_t>& frame);
        void queueBytes(Connection& connection, const std::vector<uint8_t>& bytes);
        void flush(Connection& connection);
        void closeConnection(Connection& connection);
        void forgetStreams(int connection);
        bool openUdp();
        bool openQuic();
        void readQuic();
        void serviceQuicTimers();
        int quicTimeoutMs() const;
        void readUdp();
        bool sendUdp(Connection& connection, uint8_t op, const std::vector<uint8_t>& payload);
        void sendStreamFrame(Connection& connection, const std::vector<uint8_t>& frame);
        void noteLinkUdpSwitch(Connection& connection, bool enabled);
        void reportViolation(const std::string& violation);

        Options _options;
        SSL_CTX* _context = nullptr;
        int _tlsListener = -1;
        int _wssListener = -1;
        int _tlsPort = 0;
        int _wssPort = 0;
        int _wakePipe[2] = {-1, -1};
        int _udpSocket = -1;
        int _udpPort = 0;
        int _quicSocket = -1;
        int _quicPort = 0;
        QuicCredentials _quicCredentials;
        std::thread _thread;
        bool _running = true; // relay thread only, but for the destructor's stop command

        // Relay thread only.
        std::vector<std::unique_ptr<Connection>> _connections;
        int _nextConnectionId = 1;
        bool _stalled = false;
        bool _silent = false;
        std::string _registrationResult = "OK";
        uint16_t _nextServerToken = 1;
        int _redirectStatus = 0;
        std::string _redirectLocation;
        bool _greetingWithUpgrade = false;
        bool _wrongAccept = false;
        bool _singleByteWrites = false;
        int64_t _roundtripShiftMs = 0;
        uint64_t _roundtripRxNs = 1000;
        uint64_t _roundtripTxNs = 2000;
        std::string _lastMaterial;
        bool _udpBlocked = false;
        bool _udpAutoEnable = true;
        struct Registration
        {
            int connection;
            std::string stream; // mission id and stream id
        };
        std::map<uint16_t, Registration> _registrations; // by server token

        std::mutex _commandLock;
        std::deque<std::function<void()>> _commands;

        std::mutex _recordLock;
        std::condition_variable _recorded;
        std::vector<Frame> _frames;
        std::vector<std::array<uint8_t, 32>> _keyingMaterials;
        std::vector<std::string> _upgradeRequests;
        std::vector<std::vector<uint8_t>> _pongs;
        size_t _connectionCount = 0;
        size_t _handshakesFailed = 0;
        std::vector<bool> _peerAuthVerdicts;
        size_t _udpProbes = 0;
        std::vector<std::string> _violations;
    };

}
