/*
 * Offers open links a UDP stream, answers their probes and feeds the link frames they upload into
 * the same handleFrame path. An offer installs a session and announces it in an op 16 frame; the
 * session can send only after readUdp has learned the link's address from a datagram. Outgoing
 * stream frames use UDP while the link reports its stream enabled, and otherwise the connection.
 * Settings are changed through runOnRelay, while the probe count and recorded frames are guarded
 * by _recordLock.
 */
#include "LinkFrameRules.h"
#include "TestRelay.h"
#include "TestRelayConnection.h"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "shared/crypto/Crypto.h"
#include "shared/util/Utils.h"

// The test relay's end of the shared-key UDP stream: one socket for every link, a session per
// connection it offered the stream to. Datagrams are keyed with the project's own transformer.
namespace RelayTest
{

    namespace
    {
        // Most significant byte first, the reverse of the loop in UdpKeys::header; bytes
        // 0,0,0,0,0,0,1,2 give 258. The caller must have checked that 8 bytes are there.
        uint64_t readBigEndian64(const uint8_t* at)
        {
            uint64_t value = 0;
            for (int i = 0; i < 8; ++i)
                value = value << 8 | at[i];
            return value;
        }
    }

    // The port stays 0 in the bind, so the kernel picks a free one; offers without a port of their
    // own advertise it.
    bool TestRelay::openUdp()
    {
        _udpSocket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(_udpSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            getsockname(_udpSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        {
            return false;
        }
        _udpPort = ntohs(address.sin_port);
        return true;
    }

    // The offer is captured by value, so the task does not depend on the caller's reference.
    void TestRelay::offerUdpStream(const UdpOffer& offer)
    {
        runOnRelay([this, offer] {
            for (const auto& connection : _connections)
            {
                if (connection->phase != Connection::Phase::open || connection->closed)
                    continue;
                auto session = std::make_unique<UdpSession>();
                // The links share one password, so their keys cannot tell them apart; the id does.
                // With an offered id of 1000, connection 3 gets 1003.
                session->sessionId = offer.sessionId + static_cast<uint64_t>(connection->id);
                session->keys = std::make_unique<UdpKeys>(offer.password, offer.cryptoType, offer.bytesInIvField);
                // Replaces the session of an earlier offer, including its counter and learned
                // peer. It is in place before the offer goes out, so the link's first datagram
                // finds it.
                connection->udp = std::move(session);
                // A negative port stands for the relay's own socket; zero or above is sent as
                // given, so a test can point links elsewhere.
                const nlohmann::json json{{"address", offer.address},
                                          {"bytesInIvField", offer.bytesInIvField},
                                          {"cryptoType", offer.cryptoType},
                                          {"keepaliveIntervalSecs", offer.keepaliveIntervalSecs},
                                          {"lastCtr", offer.lastCtr},
                                          {"port", offer.port >= 0 ? offer.port : _udpPort},
                                          {"sessionId", connection->udp->sessionId},
                                          {"streamingPwd", offer.password}};
                sendLinkFrame(*connection, frameBytes(16, 0, json.dump()));
            }
        });
    }

    // Blocks both directions: readUdp throws away what arrives and sendUdp reports failure. Both
    // read the flag without a lock, hence the change through runOnRelay.
    void TestRelay::setUdpBlocked(bool blocked)
    {
        runOnRelay([this, blocked] { _udpBlocked = blocked; });
    }

    // Decides whether noteLinkUdpSwitch answers a link's enabling with an op 17 frame.
    void TestRelay::setUdpAutoEnable(bool on)
    {
        runOnRelay([this, on] { _udpAutoEnable = on; });
    }

    size_t TestRelay::udpProbes()
    {
        std::lock_guard<std::mutex> guard(_recordLock);
        return _udpProbes;
    }

    void TestRelay::readUdp()
    {
        uint8_t buffer[4096];
        while (true)
        {
            sockaddr_storage from{};
            socklen_t fromLength = sizeof(from);
            const ssize_t received =
                recvfrom(_udpSocket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (received <= 0)
                return;
            // Checked after the receive, so blocked datagrams are lost rather than queued until
            // UDP is unblocked, and they do not update a session's peer.
            if (_udpBlocked)
                continue;
            for (const auto& connection : _connections)
            {
                UdpSession* session = connection->udp.get();
                if (session == nullptr || connection->closed)
                    continue;
                const std::vector<uint8_t> plain = session->keys->open(buffer, static_cast<size_t>(received));
                // Opening with a session's keys does not prove ownership, since sessions of one
                // offer share a password. The datagram must also hold the full 15-byte header,
                // start with 1 and carry this session's id at offset 3.
                if (plain.size() < 15 || plain[0] != 1 || readBigEndian64(plain.data() + 3) != session->sessionId)
                    continue;
                // Taken from each matching datagram, so replies follow a link whose address
                // changes.
                session->peer = from;
                session->peerLength = fromLength;
                const std::vector<uint8_t> payload(plain.begin() + 15, plain.end());
                // A probe is counted, then echoed with its payload under op 2. The inner scope
                // releases _recordLock before the send.
                if (plain[2] == 1)
                {
                    {
                        std::lock_guard<std::mutex> guard(_recordLock);
                        ++_udpProbes;
                        _recorded.notify_all();
                    }
                    sendUdp(*connection, 2, payload);
                }
                else if (plain[2] == 0)
                {
                    // A frame that breaks the link rules is reported, and is neither recorded nor
                    // handled.
                    const std::string violation = linkFrameViolation(payload.data(), payload.size());
                    if (!violation.empty())
                    {
                        reportViolation("over UDP, " + violation);
                        break;
                    }
                    Frame frame;
                    frame.connection = connection->id;
                    frame.udp = true;
                    // Big-endian fields at fixed offsets: bytes 2 and 3 hold the op (0x00, 0x09
                    // gives 9), bytes 4 to 7 the transaction id, and the payload starts at 10.
                    // These reads need at least 10 bytes, so the rule check has to come first.
                    frame.op = static_cast<uint16_t>(payload[2] << 8 | payload[3]);
                    frame.transactionId = static_cast<uint32_t>(payload[4]) << 24 |
                                          static_cast<uint32_t>(payload[5]) << 16 |
                                          static_cast<uint32_t>(payload[6]) << 8 | payload[7];
                    frame.payload.assign(payload.begin() + 10, payload.end());
                    {
                        // Recorded before it is handled, so a test that sees the relay's reaction
                        // also finds the frame in the record.
                        std::lock_guard<std::mutex> guard(_recordLock);
                        _frames.push_back(frame);
                        _recorded.notify_all();
                    }
                    handleFrame(*connection, frame);
                }
                // The owner is found, so no other session is tried. Datagrams with other ops end
                // here too, having only updated the peer.
                break;
            }
        }
    }

    // False means the datagram did not go out whole: no session, no known peer, UDP blocked or a
    // failed sendto. sendStreamFrame relies on this to fall back.
    bool TestRelay::sendUdp(Connection& connection, uint8_t op, const std::vector<uint8_t>& payload)
    {
        UdpSession* session = connection.udp.get();
        if (session == nullptr || session->peerLength == 0 || _udpBlocked)
            return false;
        // The counter advances before each send and is not taken back on failure, so a session
        // does not reuse a value for a later datagram.
        std::vector<uint8_t> plain = UdpKeys::header(op, session->sessionId, ++session->counter);
        plain.insert(plain.end(), payload.begin(), payload.end());
        const std::vector<uint8_t> datagram = session->keys->seal(plain);
        return sendto(_udpSocket, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&session->peer),
                      session->peerLength) == static_cast<ssize_t>(datagram.size());
    }

    // Stream frames go to a link over UDP once it said its stream is up, like a relay's would.
    void TestRelay::sendStreamFrame(Connection& connection, const std::vector<uint8_t>& frame)
    {
        // sendUdp comes last in the condition because it does the sending; if it fails, the frame
        // still goes over the connection.
        if (connection.udp != nullptr && connection.udp->linkEnabled && sendUdp(connection, 0, frame))
            return;
        sendLinkFrame(connection, frame);
    }

    // A switch from a link that was never offered a stream is ignored.
    void TestRelay::noteLinkUdpSwitch(Connection& connection, bool enabled)
    {
        if (connection.udp == nullptr)
            return;
        connection.udp->linkEnabled = enabled;
        if (enabled && _udpAutoEnable)
            sendLinkFrame(connection, frameBytes(17, 0, ""));
    }

}
