#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <unistd.h>

#include "TestRelay.h"

namespace RelayTest
{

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
        SSL* ssl = nullptr;
        bool websocket = false;
        Phase phase = Phase::handshake;
        bool wantWrite = false;
        bool closeAfterFlush = false;
        bool closed = false;
        std::string request;
        std::vector<uint8_t> raw;
        std::vector<uint8_t> link;
        std::vector<uint8_t> out;

        ~Connection()
        {
            SSL_free(ssl);
            if (fd >= 0)
            {
                close(fd);
            }
        }
    };

}
