/*
 * Serves the QUIC clients of the test relay from one loopback UDP socket. Incoming datagrams go to
 * the connection whose peer address matches, and one from an unknown address is tried as the start
 * of a new connection. Because a single socket carries them, QUIC connections have no readiness of
 * their own: the code calls service with POLLIN itself after feeding a datagram or running a
 * timer. The poll loop's wait is bounded by quicTimeoutMs, and serviceQuicTimers then drives the
 * protocol's timers.
 */
#include "TestRelay.h"
#include "TestRelayConnection.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace RelayTest
{

    // Port 0 in _quicPort lets the kernel choose; getsockname then writes the real port back, so
    // the field is valid for clients only after this returns true.
    bool TestRelay::openQuic()
    {
        _quicSocket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(_quicPort));
        if (bind(_quicSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        {
            close(_quicSocket);
            _quicSocket = -1;
            return false;
        }
        socklen_t length = sizeof(address);
        getsockname(_quicSocket, reinterpret_cast<sockaddr*>(&address), &length);
        _quicPort = ntohs(address.sin_port);
        return true;
    }

    void TestRelay::readQuic()
    {
        sockaddr_storage local{};
        socklen_t localLength = sizeof(local);
        getsockname(_quicSocket, reinterpret_cast<sockaddr*>(&local), &localLength);
        // Large enough for the biggest UDP datagram, so recvfrom cannot cut one short.
        uint8_t datagram[65536];
        // Bounded, so a flood cannot hold the relay's other sockets.
        for (int i = 0; i < 256; ++i)
        {
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof(peer);
            const ssize_t got =
                recvfrom(_quicSocket, datagram, sizeof(datagram), 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
            // On this non-blocking socket an empty queue shows up as an error, which is the normal
            // way out.
            if (got < 0)
            {
                return;
            }
            // Each client has a port of its own here, so its address names its connection.
            const auto* from = reinterpret_cast<const sockaddr_in*>(&peer);
            Connection* owner = nullptr;
            for (const auto& connection : _connections)
            {
                // Skipping closed connections means a datagram from a closed one's address finds
                // no owner and goes on to accept.
                if (connection->quic == nullptr || connection->closed)
                {
                    continue;
                }
                const auto* known = reinterpret_cast<const sockaddr_in*>(&connection->quic->peer());
                // Both sides are in network byte order, so they compare without conversion.
                if (known->sin_port == from->sin_port && known->sin_addr.s_addr == from->sin_addr.s_addr)
                {
                    owner = connection.get();
                    break;
                }
            }
            if (owner != nullptr)
            {
                owner->quic->receive(datagram, static_cast<size_t>(got));
                service(*owner, POLLIN);
                continue;
            }
            QuicConnection::ServerOptions options;
            options.credentials = _quicCredentials.get();
            // A client certificate is demanded only if the test configured a CA to check it
            // against.
            options.requireClientCertificate = !_options.clientCaPem.empty();
            options.alpnWord = _options.quicAlpnWord;
            std::string error;
            std::unique_ptr<QuicConnection> quic =
                QuicConnection::accept(_quicSocket, local, peer, datagram, static_cast<size_t>(got), options, error);
            // A datagram that starts no connection is dropped along with its error text, and the
            // loop goes on to the next one.
            if (quic == nullptr)
            {
                continue;
            }
            auto connection = std::make_unique<Connection>();
            connection->id = _nextConnectionId++;
            connection->quic = std::move(quic);
            _connections.push_back(std::move(connection));
            service(*_connections.back(), POLLIN);
        }
    }

    void TestRelay::serviceQuicTimers()
    {
        // The loop walks _connections directly, so nothing reached through service may add or
        // remove entries.
        for (const auto& connection : _connections)
        {
            if (connection->quic != nullptr && !connection->closed)
            {
                connection->quic->handleExpiry();
                service(*connection, POLLIN);
            }
        }
    }

    int TestRelay::quicTimeoutMs() const
    {
        // Caps the wait at 100 ms even with no connections. A negative msUntilExpiry sets no
        // limit: with 250, -1 and 40 the result is 40.
        int64_t timeout = 100;
        for (const auto& connection : _connections)
        {
            if (connection->quic != nullptr && !connection->closed)
            {
                const int64_t next = connection->quic->msUntilExpiry();
                if (next >= 0)
                {
                    timeout = std::min(timeout, next);
                }
            }
        }
        return static_cast<int>(timeout);
    }

}
