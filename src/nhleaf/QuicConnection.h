#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

// One QUIC connection (ngtcp2 with GnuTLS) that carries a relay link's byte stream on one
// bidirectional stream: the client opens it at its first write, the server answers on it. Not
// thread-safe: its owner serialises every call. The UDP socket stays with the owner.
class QuicConnection
{
public:
    struct ClientOptions
    {
        gnutls_certificate_credentials_t credentials = nullptr;
        std::string serverName; // sent as SNI when not empty
        std::string verifyName; // the name the relay's certificate must carry; empty: no verification
        bool verifyPeer = false;
    };
    struct ServerOptions
    {
        gnutls_certificate_credentials_t credentials = nullptr;
        bool requireClientCertificate = false;
        // The ALPN word the server insists on ("" for the link's own).
        std::string alpnWord;
    };

    // A client on a connected UDP socket; the first flight is sent at once. Null with the reason
    // in error when set-up fails.
    static std::unique_ptr<QuicConnection> connect(int fd, const ClientOptions& options, std::string& error);
    // A server connection for the client whose first datagram this is; null when it is not a
    // client Initial or set-up fails.
    static std::unique_ptr<QuicConnection> accept(int fd, const sockaddr_storage& local, const sockaddr_storage& peer,
                                                  const uint8_t* datagram, size_t length, const ServerOptions& options,
                                                  std::string& error);
    ~QuicConnection();
    QuicConnection(const QuicConnection&) = delete;
    QuicConnection& operator=(const QuicConnection&) = delete;

    // Feeds one datagram from the peer. False once the connection is over.
    bool receive(const uint8_t* datagram, size_t length);
    // Reads every datagram queued on a connected socket.
    bool receiveAvailable();
    // Sends whatever ngtcp2 has to send (handshake, data, acknowledgements).
    bool flush();
    // Runs the timers that are due.
    bool handleExpiry();
    // Milliseconds until the next timer (0 when due), -1 when none is set.
    int64_t msUntilExpiry() const;

    bool handshakeCompleted() const;
    bool isOver() const { return _over; }
    // The handshake or the peer's TLS failed (as opposed to the network or a close).
    bool isTlsFailure() const { return _tlsFailure; }
    const std::string& failure() const { return _failure; }
    const sockaddr_storage& peer() const { return _remote; }
    int fd() const { return _fd; }

    size_t readable() const { return _inbound.size() - _inboundOffset; }
    // What the stream's received bytes take in memory, read ones not released yet included.
    size_t inboundFootprint() const { return _inbound.capacity(); }
    size_t read(uint8_t* buffer, size_t length);
    // Queues bytes on the stream (opening it first on a client). False when the connection is over.
    bool write(const uint8_t* data, size_t length);
    // Bytes written and not yet acknowledged by the peer.
    uint64_t unacknowledged() const { return _queuedEnd - _ackedOffset; }

    // One CONNECTION_CLOSE, sent without waiting for anything; the connection is over after it.
    void close();

    bool exportKeyingMaterial(const char* label, uint8_t* out, size_t length) const;
    // The DER of the peer's end certificate (empty when it sent none).
    std::vector<uint8_t> peerCertificateDer() const;

private:
    explicit QuicConnection(int fd);
    bool setUpTls(bool server, gnutls_certificate_credentials_t credentials);
    void fail(const std::string& why, bool tls);
    void closeWithError(int libraryError);
    bool sendDatagram(const uint8_t* data, size_t length);
    void releaseConsumed();
    size_t unsentVectors(ngtcp2_vec* vectors, size_t count) const;
    ngtcp2_path path();

    static ngtcp2_conn* connectionOf(ngtcp2_crypto_conn_ref* reference);
    static int onStreamData(ngtcp2_conn*, uint32_t flags, int64_t streamId, uint64_t offset, const uint8_t* data,
                            size_t length, void* user, void* streamUser);
    static int onAcked(ngtcp2_conn*, int64_t streamId, uint64_t offset, uint64_t length, void* user, void* streamUser);
    static int onStreamOpen(ngtcp2_conn*, int64_t streamId, void* user);
    static void onRandom(uint8_t* out, size_t length, const ngtcp2_rand_ctx*);
    static int onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void* user);
    static ngtcp2_callbacks callbacks(bool server);

    const int _fd;
    bool _server = false;
    ngtcp2_conn* _conn = nullptr;
    gnutls_session_t _tls = nullptr;
    ngtcp2_crypto_conn_ref _reference{};
    sockaddr_storage _local{};
    socklen_t _localLength = 0;
    sockaddr_storage _remote{};
    socklen_t _remoteLength = 0;
    std::string _alpnWord;
    std::string _verifyName;
    bool _over = false;
    bool _tlsFailure = false;
    std::string _failure;

    int64_t _streamId = -1;
    std::vector<uint8_t> _inbound;
    size_t _inboundOffset = 0;
    // Written bytes stay where they are until acknowledged: ngtcp2 keeps pointers into them.
    std::deque<std::vector<uint8_t>> _chunks;
    uint64_t _chunksBase = 0; // stream offset of the first chunk
    uint64_t _sentOffset = 0;
    uint64_t _ackedOffset = 0;
    uint64_t _queuedEnd = 0;
};
