/*
 * The constructor creates both ends and carries them through the handshake by pumping server and
 * client in turn, until both report completion or ten seconds have passed. No thread works in the
 * background: afterwards the caller has to keep calling both pumps, with waitForEither in between,
 * or neither data nor timers move. If a step of the setup fails the constructor just returns
 * early, so connected() must be checked before either end is used.
 */
#pragma once

// A QUIC client as a link makes it and a server as a relay answers, on two loopback UDP sockets of
// this process, driven by the caller's threads: for tests and fuzz targets of the link's QUIC
// stack without a relay around it.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nhleaf/QuicConnection.h"
#include "nhleaf/QuicNh.h"

namespace RelayTest
{

    class QuicPair
    {
    public:
        QuicPair(const std::string& certificatePem, const std::string& keyPem)
            : _serverCredentials(QuicNh::createServerCtx(certificatePem, keyPem)),
              _clientCredentials(QuicNh::createClientCtx())
        {
            // Non-blocking, because pumpServer reads until the socket has nothing more; a blocking
            // socket would hang it there.
            _serverFd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof(address);
            // The port was left 0, so bind picks a free one and getsockname stores it in
            // _serverAddress for the client to connect to. Pairs can thus run side by side.
            if (_serverFd < 0 || bind(_serverFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
                getsockname(_serverFd, reinterpret_cast<sockaddr*>(&_serverAddress), &length) != 0)
                return;
            _clientFd = QuicNh::createUdpSocket(AF_INET);
            // The credentials were made in the initializer list, where a failure could not stop
            // construction, so they are checked here.
            if (_clientFd < 0 || !QuicNh::udpConnect(_clientFd, &_serverAddress) || _serverCredentials == nullptr ||
                _clientCredentials == nullptr)
                return;
            QuicConnection::ClientOptions options;
            options.credentials = _clientCredentials.get();
            std::string error;
            _client = QuicConnection::connect(_clientFd, options, error);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // A failed connect leaves _client null and skips the loop. The 5 ms wait keeps it from
            // spinning while still letting timers run.
            while (_client != nullptr && !connected() && std::chrono::steady_clock::now() < deadline)
            {
                pumpServer();
                pumpClient();
                waitForEither(5);
            }
        }

        ~QuicPair()
        {
            // The connections go first because they work on these descriptors and on credentials
            // passed as raw pointers. A descriptor of -1 was never opened and is skipped.
            _client.reset();
            _server.reset();
            for (int fd : {_clientFd, _serverFd})
                if (fd >= 0)
                    close(fd);
        }

        QuicPair(const QuicPair&) = delete;
        QuicPair& operator=(const QuicPair&) = delete;

        bool connected() const
        {
            // Turns false again once either end is over, and also after takeClient.
            return _client != nullptr && _server != nullptr && _client->handshakeCompleted() &&
                   _server->handshakeCompleted() && !_client->isOver() && !_server->isOver();
        }

        // Null once taken.
        QuicConnection* client() { return _client.get(); }
        // Null until pumpServer has accepted a connection from a datagram.
        QuicConnection* server() { return _server.get(); }
        // The client for a session of its own; its socket stays open until the pair goes.
        std::unique_ptr<QuicConnection> takeClient() { return std::move(_client); }

        // Takes in what reached the server, runs its timers and sends what it has.
        void pumpServer()
        {
            // Larger than any UDP payload, so no datagram is cut short.
            uint8_t datagram[65536];
            while (true)
            {
                sockaddr_storage peer{};
                socklen_t peerLength = sizeof(peer);
                const ssize_t got =
                    recvfrom(_serverFd, datagram, sizeof(datagram), 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
                // An empty socket ends the loop this way, as does any other error.
                if (got < 0)
                    break;
                if (_server == nullptr)
                {
                    QuicConnection::ServerOptions options;
                    options.credentials = _serverCredentials.get();
                    std::string error;
                    // The datagram is handed to accept, so the loop goes on without passing it to
                    // receive as well. If no connection results, the next datagram is tried in the
                    // same way.
                    _server = QuicConnection::accept(_serverFd, _serverAddress, peer, datagram,
                                                     static_cast<size_t>(got), options, error);
                    continue;
                }
                _server->receive(datagram, static_cast<size_t>(got));
            }
            if (_server != nullptr)
            {
                // Timers run before the flush, so whatever they leave to be sent goes out in this
                // same call.
                _server->handleExpiry();
                _server->flush();
            }
        }

        void pumpClient()
        {
            // After takeClient this does nothing; whoever took the client has to drive it.
            if (_client == nullptr)
                return;
            _client->receiveAvailable();
            _client->handleExpiry();
            _client->flush();
        }

        // Until either socket has a datagram, at most the time given.
        void waitForEither(int maxMs)
        {
            // poll skips a negative descriptor, so once the client is taken its datagrams no
            // longer end this wait.
            pollfd entries[2] = {{_serverFd, POLLIN, 0}, {_client != nullptr ? _clientFd : -1, POLLIN, 0}};
            // The result is not needed: the pumps cope with an empty socket, and after a timeout
            // they still have timers to run.
            poll(entries, 2, maxMs);
        }

        int serverFd() const { return _serverFd; }

    private:
        // Declared before the connections, so the credentials are also destroyed after them.
        QuicCredentials _serverCredentials;
        QuicCredentials _clientCredentials;
        int _serverFd = -1;
        int _clientFd = -1;
        sockaddr_storage _serverAddress{};
        std::unique_ptr<QuicConnection> _client;
        std::unique_ptr<QuicConnection> _server;
    };

}
