#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <unistd.h>

#include "TestRelay.h"
#include "nhleaf/QuicConnection.h"

namespace RelayTest
{

    // A connection's end of the UDP stream, once offered.
    struct UdpSession
    {
        uint64_t sessionId = 0;
        std::unique_ptr<UdpKeys> keys;
        sockaddr_storage peer{};
        socklen_t peerLength = 0;
        uint32_t counter = 0;
        bool linkEnabled = false; // the link said its stream is up
    };

    // One client of the test relay; only the relay thread touches it.
    struct TestRelay::Connection
    {
        enum class Phase
        {
            handshake,
            upgrade,
            open
        };

        int id = 0;
        int fd = -1;
        SSL* ssl = nullptr;                   // TLS connections
        std::unique_ptr<QuicConnection> quic; // QUIC connections (fd is -1: they share the listener's socket)
        bool websocket = false;
        Phase phase = Phase::handshake;
        bool wantWrite = false;
        bool closeAfterFlush = false;
        bool closed = false;
        std::string request;
        std::vector<uint8_t> raw;
        std::vector<uint8_t> link;
        std::vector<uint8_t> out;
        std::unique_ptr<UdpSession> udp;

        ~Connection()
        {
            if (quic != nullptr)
            {
                quic->close();
            }
            SSL_free(ssl);
            if (fd >= 0)
            {
                close(fd);
            }
        }
    };

}
