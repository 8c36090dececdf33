#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <openssl/ssl.h>

// One live connection to a relay (TLS on TCP, or a QUIC stream), as the link's reader and writer
// use it. Results speak OpenSSL's error codes whatever carries the bytes, so one read loop serves
// both. Every method may be called from the reader and the writer at once, and drop from anywhere.
class RelayConnection
{
public:
    virtual ~RelayConnection() = default;

    struct Result
    {
        int rc = 0;
        int error = SSL_ERROR_NONE; // for a result of 0 or less: what the caller waits for, or why it failed
    };

    // Bytes of the relay's stream, as far as they have come.
    virtual Result read(void* buffer, int length) = 0;
    // Whether bytes already received wait for a read.
    virtual bool hasPending() = 0;
    // Waits at most maxMs for what a read or write that returned the error needs.
    virtual void waitForIo(int error, int maxMs) = 0;

    enum class WriteStatus
    {
        written,
        stopped,
        failed
    };
    // Writes every byte while keepGoing holds. On failure sslError is the last error.
    virtual WriteStatus writeAll(const uint8_t* data, size_t length, const std::atomic<bool>& keepGoing,
                                 int& sslError) = 0;
    // Ends the connection from any thread: the reader's next read fails within its wait.
    virtual void drop() = 0;
};
