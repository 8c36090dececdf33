#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/ssl.h>

#include "nhleaf/RelayConnection.h"

struct SslContextDeleter
{
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using SslContextPtr = std::unique_ptr<SSL_CTX, SslContextDeleter>;

struct SslDeleter
{
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// One TLS connection over a non-blocking socket, shared by the link's reader and writer. OpenSSL
// allows one call at a time on an SSL object (TLS 1.3 reads write too), so every call holds the
// mutex; waits for the socket happen outside it. The socket stays with its owner, who closes it
// only after every user of the session is gone.
class TlsSession : public RelayConnection
{
public:
    TlsSession(SslPtr ssl, int fd);
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // One SSL_read.
    Result read(void* buffer, int length) override;
    // Whether OpenSSL holds bytes already read from the socket.
    bool hasPending() override;
    void waitForIo(int error, int maxMs) override;
    // Waits at most kWantWriteWaitMs per retry.
    WriteStatus writeAll(const uint8_t* data, size_t length, const std::atomic<bool>& keepGoing,
                         int& sslError) override;
    // Shuts the socket down; its owner still closes it.
    void drop() override;

    // One SSL_write of all bytes without waiting, for a session not shared yet.
    Result write(const void* data, int length);

    int fd() const { return _fd; }
    SSL* ssl() const { return _ssl.get(); }

    static constexpr int kWantWriteWaitMs = 50;

private:
    std::mutex _sslMutex;
    const SslPtr _ssl;
    const int _fd;
};

// poll() for one socket: 1 ready (revents in out), 0 timed out, -1 failed.
int waitForSocket(int fd, short events, int timeoutMs, short* revents = nullptr);

// Every queued OpenSSL error of this thread, joined with " | " ("" when none).
std::string leafCollectOpenSslErrors();

// ", openssl=" and the queued errors, or two empty texts: the tail of every "sslErr=%d%s%s" line.
struct OpenSslErrorTail
{
    OpenSslErrorTail() : errors(leafCollectOpenSslErrors()) {}
    const char* label() const { return errors.empty() ? "" : ", openssl="; }
    std::string errors;
};
