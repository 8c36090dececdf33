/*
 * Runs one QUIC connection over a UDP socket with ngtcp2 and GnuTLS, as client or server, and
 * offers a single bidirectional stream as a byte pipe. After connect() or accept(), datagrams pass
 * through receive() into _inbound, where read() takes them; write() only queues chunks, and
 * flush() turns them into packets. Acknowledgements and window credit also leave through flush(),
 * so call it after receiving and reading, and call handleExpiry() once msUntilExpiry() has passed.
 * The first failure is recorded by fail(), after which receiving, writing and flushing return
 * false. Nothing here takes a lock, so calls must not overlap.
 */
#include "nhleaf/QuicConnection.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "nhleaf/QuicNh.h"

namespace
{
    // TLS 1.3 only, without the middlebox compatibility mode QUIC forbids.
    constexpr char kPriority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
    // The peer may have 1 MiB outstanding on a stream and 4 MiB on the whole connection; read()
    // gives credit back as bytes are taken.
    constexpr uint64_t kStreamWindow = 1u << 20;
    constexpr uint64_t kConnectionWindow = 4u << 20;
    constexpr ngtcp2_duration kIdleTimeout = 60 * NGTCP2_SECONDS;
    constexpr size_t kCidLength = 18;
    constexpr size_t kMaxDatagram = 1500;
    // Bounds one flush, so a peer that keeps opening the window cannot hold its caller.
    constexpr int kMaxPacketsPerFlush = 512;

    // The monotonic clock keeps a change of the wall clock from firing or stalling timers. ngtcp2
    // compares these timestamps with one another, so they must all come from here.
    ngtcp2_tstamp nowNs()
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<ngtcp2_tstamp>(now.tv_sec) * NGTCP2_SECONDS + static_cast<ngtcp2_tstamp>(now.tv_nsec);
    }

    // Socket calls want the size of the actual address family, not of sockaddr_storage. Anything
    // but AF_INET6 is taken as IPv4.
    socklen_t lengthOf(const sockaddr_storage& address)
    {
        return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    }

    void randomCid(ngtcp2_cid& cid)
    {
        std::array<uint8_t, kCidLength> bytes{};
        gnutls_rnd(GNUTLS_RND_NONCE, bytes.data(), bytes.size());
        ngtcp2_cid_init(&cid, bytes.data(), bytes.size());
    }
}

// The ngtcp2 crypto helpers find the connection through _reference, which holds this object's
// address, so the object must not move.
QuicConnection::QuicConnection(int fd) : _fd(fd)
{
    _reference.get_conn = &QuicConnection::connectionOf;
    _reference.user_data = this;
}

// The connection goes first because it holds the TLS session as its native handle. The descriptor
// is not closed here and stays with the caller.
QuicConnection::~QuicConnection()
{
    if (_conn != nullptr)
    {
        ngtcp2_conn_del(_conn);
    }
    if (_tls != nullptr)
    {
        gnutls_deinit(_tls);
    }
}

// Builds the table ngtcp2 calls back into. Its GnuTLS helpers do the handshake and packet
// protection, while the on... methods supply randomness, connection ids and the stream's
// bookkeeping. Only a client starts with its own Initial or can receive a Retry, hence the two
// branches.
ngtcp2_callbacks QuicConnection::callbacks(bool server)
{
    ngtcp2_callbacks callbacks{};
    if (server)
    {
        callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    else
    {
        callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
        callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = &QuicConnection::onRandom;
    callbacks.get_new_connection_id = &QuicConnection::onNewConnectionId;
    callbacks.recv_stream_data = &QuicConnection::onStreamData;
    callbacks.acked_stream_data_offset = &QuicConnection::onAcked;
    callbacks.stream_open = &QuicConnection::onStreamOpen;
    return callbacks;
}

// Needs a UDP socket that is already connected, as the path is read back from it. A returned
// connection has only sent its first flight: replies must be fed in until handshakeCompleted() is
// true. On failure the result is null, error is set, and the half-built objects are freed with the
// unique_ptr.
std::unique_ptr<QuicConnection> QuicConnection::connect(int fd, const ClientOptions& options, std::string& error)
{
    std::unique_ptr<QuicConnection> connection(new QuicConnection(fd));
    QuicConnection& self = *connection;
    self._localLength = sizeof(self._local);
    self._remoteLength = sizeof(self._remote);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self._local), &self._localLength) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&self._remote), &self._remoteLength) != 0)
    {
        error = "the UDP socket is not connected";
        return nullptr;
    }
    if (!self.setUpTls(false, options.credentials))
    {
        error = self._failure;
        return nullptr;
    }
    if (!QuicNh::setClientAlpn(self._tls))
    {
        error = "QUIC ALPN setup failed";
        return nullptr;
    }
    if (!options.serverName.empty() && gnutls_server_name_set(self._tls, GNUTLS_NAME_DNS, options.serverName.data(),
                                                              options.serverName.size()) != GNUTLS_E_SUCCESS)
    {
        error = "gnutls_server_name_set() failed for sni [" + options.serverName + "]";
        return nullptr;
    }
    if (options.verifyPeer)
    {
        // The chain alone proves nothing about who the relay is: its certificate must name it too.
        // GnuTLS keeps the pointer, not the text.
        self._verifyName = options.verifyName;
        gnutls_session_set_verify_cert(self._tls, self._verifyName.empty() ? nullptr : self._verifyName.c_str(), 0);
    }

    ngtcp2_cid dcid{};
    ngtcp2_cid scid{};
    // The client invents the first destination id, from which both sides derive the Initial keys;
    // the server's reply replaces it with an id of its own.
    randomCid(dcid);
    randomCid(scid);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = nowNs();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // The client opens the stream itself, so its receive window is the "local" one; accept() sets
    // the "remote" counterpart. With both stream limits at zero the relay cannot open any.
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_data = kConnectionWindow;
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = kIdleTimeout;
    const ngtcp2_callbacks table = callbacks(false);
    const ngtcp2_path initialPath = self.path();
    const int rc = ngtcp2_conn_client_new(&self._conn, &dcid, &scid, &initialPath, NGTCP2_PROTO_VER_V1, &table,
                                          &settings, &params, nullptr, &self);
    if (rc != 0)
    {
        error = std::string("ngtcp2_conn_client_new() failed: ") + ngtcp2_strerror(rc);
        return nullptr;
    }
    // This must come before flush(), because writing the first packet runs the TLS handshake
    // through this handle.
    ngtcp2_conn_set_tls_native_handle(self._conn, self._tls);
    if (!self.flush())
    {
        error = self._failure;
        return nullptr;
    }
    return connection;
}

// Builds the server side from a client's first datagram. The addresses are passed in because the
// socket is not tied to one peer, and sendDatagram() names the peer for each packet.
std::unique_ptr<QuicConnection> QuicConnection::accept(int fd, const sockaddr_storage& local,
                                                       const sockaddr_storage& peer, const uint8_t* datagram,
                                                       size_t length, const ServerOptions& options, std::string& error)
{
    ngtcp2_pkt_hd header{};
    if (ngtcp2_accept(&header, datagram, length) != 0)
    {
        error = "not a client Initial";
        return nullptr;
    }
    std::unique_ptr<QuicConnection> connection(new QuicConnection(fd));
    QuicConnection& self = *connection;
    self._server = true;
    self._local = local;
    self._localLength = lengthOf(local);
    self._remote = peer;
    self._remoteLength = lengthOf(peer);
    self._alpnWord = options.alpnWord;
    if (!self.setUpTls(true, options.credentials))
    {
        error = self._failure;
        return nullptr;
    }
    if (options.alpnWord.empty())
    {
        QuicNh::setServerAlpn(self._tls);
    }
    else
    {
        gnutls_datum_t word{reinterpret_cast<unsigned char*>(self._alpnWord.data()),
                            static_cast<unsigned>(self._alpnWord.size())};
        // Mandatory makes GnuTLS abort the handshake when the client does not offer this word.
        gnutls_alpn_set_protocols(self._tls, &word, 1, GNUTLS_ALPN_MANDATORY);
    }
    if (options.requireClientCertificate)
    {
        // The request makes a missing client certificate fatal, and the next call has the chain
        // verified against the credentials. No name is given, so none is compared.
        gnutls_certificate_server_set_request(self._tls, GNUTLS_CERT_REQUIRE);
        gnutls_session_set_verify_cert(self._tls, nullptr, 0);
    }

    ngtcp2_cid scid{};
    randomCid(scid);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = nowNs();
    settings.token = header.token;
    settings.tokenlen = header.tokenlen;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // The client compares this with the destination id it first sent and drops the connection if
    // they differ.
    params.original_dcid = header.dcid;
    params.original_dcid_present = 1;
    // The client may open four streams, but only the first to appear is used; onStreamData()
    // discards what arrives on others.
    params.initial_max_streams_bidi = 4;
    params.initial_max_streams_uni = 0;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_data = kConnectionWindow;
    params.max_idle_timeout = kIdleTimeout;
    const ngtcp2_callbacks table = callbacks(true);
    const ngtcp2_path initialPath = self.path();
    const int rc = ngtcp2_conn_server_new(&self._conn, &header.scid, &scid, &initialPath, header.version, &table,
                                          &settings, &params, nullptr, &self);
    if (rc != 0)
    {
        error = std::string("ngtcp2_conn_server_new() failed: ") + ngtcp2_strerror(rc);
        return nullptr;
    }
    ngtcp2_conn_set_tls_native_handle(self._conn, self._tls);
    // The Initial was only inspected so far and is processed here. A failure at this point is not
    // put in error: the connection is returned already over, and flush() then returns false.
    // Otherwise the reply waits for the caller's flush().
    self.receive(datagram, length);
    return connection;
}

bool QuicConnection::setUpTls(bool server, gnutls_certificate_credentials_t credentials)
{
    // QUIC has no EndOfEarlyData message, so GnuTLS is told not to use it.
    if (gnutls_init(&_tls, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA) != GNUTLS_E_SUCCESS)
    {
        // Keeps the destructor from releasing a session that was never set up.
        _tls = nullptr;
        fail("gnutls_init() failed", true);
        return false;
    }
    // This installs the hooks that pass handshake data and secrets between GnuTLS and ngtcp2.
    const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(_tls)
                                  : ngtcp2_crypto_gnutls_configure_client_session(_tls);
    if (gnutls_priority_set_direct(_tls, kPriority, nullptr) != GNUTLS_E_SUCCESS || configured != 0 ||
        credentials == nullptr || gnutls_credentials_set(_tls, GNUTLS_CRD_CERTIFICATE, credentials) != GNUTLS_E_SUCCESS)
    {
        fail("QUIC TLS session set-up failed", true);
        return false;
    }
    // Those hooks receive only the session and reach the connection through this pointer, so it
    // must be set before the handshake starts.
    gnutls_session_set_ptr(_tls, &_reference);
    return true;
}

ngtcp2_conn* QuicConnection::connectionOf(ngtcp2_crypto_conn_ref* reference)
{
    return static_cast<QuicConnection*>(reference->user_data)->_conn;
}

// The result points at the address members rather than copying them, so it must not outlive this
// object.
ngtcp2_path QuicConnection::path()
{
    ngtcp2_path result{};
    result.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&_local);
    result.local.addrlen = _localLength;
    result.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&_remote);
    result.remote.addrlen = _remoteLength;
    return result;
}

// The first reason wins: close() after "the peer closed the connection" leaves that text in place.
// Setting _over also silences closeWithError(), so a closing packet has to be sent before this
// call.
void QuicConnection::fail(const std::string& why, bool tls)
{
    if (_over)
    {
        return;
    }
    _over = true;
    _tlsFailure = tls;
    _failure = why;
}

// ---- Callbacks ----------------------------------------------------------------------------------

int QuicConnection::onStreamData(ngtcp2_conn*, uint32_t, int64_t streamId, uint64_t, const uint8_t* data, size_t length,
                                 void* user, void*)
{
    auto* self = static_cast<QuicConnection*>(user);
    // The server adopts the first stream the client uses; onStreamOpen() does the same, and the
    // negative test lets whichever runs first decide.
    if (self->_streamId < 0 && self->_server)
    {
        self->_streamId = streamId;
    }
    if (streamId != self->_streamId)
    {
        // Only the link's one stream carries frames; credit for others comes back at once.
        ngtcp2_conn_extend_max_stream_offset(self->_conn, streamId, length);
        ngtcp2_conn_extend_max_offset(self->_conn, length);
        return 0;
    }
    // Bytes already read are dropped before the buffer grows. No credit is given here; that waits
    // for read().
    self->releaseConsumed();
    self->_inbound.insert(self->_inbound.end(), data, data + length);
    return 0;
}

// ngtcp2 does not copy stream data and may need it again for a retransmission, so a chunk is freed
// only when its last byte is acknowledged. With chunks of 100 and 50 bytes from offset 0, an
// acknowledgement up to 120 frees the first and moves _chunksBase to 100; the second ends at 150
// and stays.
int QuicConnection::onAcked(ngtcp2_conn*, int64_t streamId, uint64_t offset, uint64_t length, void* user, void*)
{
    auto* self = static_cast<QuicConnection*>(user);
    if (streamId != self->_streamId)
    {
        return 0;
    }
    self->_ackedOffset = std::max(self->_ackedOffset, offset + length);
    while (!self->_chunks.empty() && self->_chunksBase + self->_chunks.front().size() <= self->_ackedOffset)
    {
        self->_chunksBase += self->_chunks.front().size();
        self->_chunks.pop_front();
    }
    return 0;
}

int QuicConnection::onStreamOpen(ngtcp2_conn*, int64_t streamId, void* user)
{
    auto* self = static_cast<QuicConnection*>(user);
    if (self->_server && self->_streamId < 0)
    {
        self->_streamId = streamId;
    }
    return 0;
}

void QuicConnection::onRandom(uint8_t* out, size_t length, const ngtcp2_rand_ctx*)
{
    gnutls_rnd(GNUTLS_RND_RANDOM, out, length);
}

// The id travels in the open, so nonce randomness does for it, while the reset token must be
// unpredictable and takes the stronger level. A failed draw makes the ngtcp2 call in progress
// fail.
int QuicConnection::onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void*)
{
    std::array<uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
    const size_t cidLength = std::min(length, bytes.size());
    if (gnutls_rnd(GNUTLS_RND_NONCE, bytes.data(), cidLength) != 0 ||
        gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
    {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    ngtcp2_cid_init(cid, bytes.data(), cidLength);
    return 0;
}

// ---- I/O ----------------------------------------------------------------------------------------

bool QuicConnection::receive(const uint8_t* datagram, size_t length)
{
    if (_over)
    {
        return false;
    }
    const ngtcp2_path current = path();
    ngtcp2_pkt_info info{};
    // The callbacks run inside this call, so on return stream data is in _inbound and acknowledged
    // chunks are gone. Nothing is sent in answer until flush().
    const int rc = ngtcp2_conn_read_pkt(_conn, &current, &info, datagram, length, nowNs());
    if (rc == 0)
    {
        return true;
    }
    // A peer that has closed must not be answered, so no closing packet is written here.
    if (rc == NGTCP2_ERR_DRAINING)
    {
        fail("the peer closed the connection", false);
        return false;
    }
    const uint8_t alert = ngtcp2_conn_get_tls_alert(_conn);
    // Either a crypto error or a pending alert marks the failure as TLS; alert 0 is taken as no
    // alert.
    const bool tls = rc == NGTCP2_ERR_CRYPTO || alert != 0;
    std::string why = std::string("QUIC read failed: ") + ngtcp2_strerror(rc);
    if (alert != 0)
    {
        why += ", TLS alert " + std::to_string(alert) + " (" +
               gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert)) + ")";
    }
    // Must precede fail(), after which closeWithError() does nothing.
    closeWithError(rc);
    fail(why, tls);
    return false;
}

bool QuicConnection::receiveAvailable()
{
    // Larger than any UDP payload, so no datagram is cut short.
    std::array<uint8_t, 65536> buffer{};
    while (!_over)
    {
        const ssize_t got = recv(_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            // On a connected UDP socket this reports an ICMP "port unreachable" caused by an
            // earlier send.
            if (errno == ECONNREFUSED)
            {
                fail("the peer's port is closed", false);
                return false;
            }
            // An empty socket is the usual way out; other errors also end the loop but leave the
            // connection running.
            break;
        }
        // The result can be ignored, because a failure sets _over and ends the loop.
        receive(buffer.data(), static_cast<size_t>(got));
    }
    return !_over;
}

bool QuicConnection::sendDatagram(const uint8_t* data, size_t length)
{
    ssize_t sent = -1;
    do
    {
        sent = _server
                   ? sendto(_fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&_remote), _remoteLength)
                   : send(_fd, data, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // A datagram the socket cannot take now is lost like any other: QUIC sends it again.
    return sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == ECONNREFUSED;
}

// Lists the queued bytes from _sentOffset on, without copying. With _chunksBase at 100, chunks of
// 50 and 30 bytes and _sentOffset at 120, the first entry skips 20 bytes and has 30, and the
// second has its full 30. Earlier chunks are still held for acknowledgement and are passed over.
size_t QuicConnection::unsentVectors(ngtcp2_vec* vectors, size_t count) const
{
    size_t used = 0;
    uint64_t start = _chunksBase;
    for (const std::vector<uint8_t>& chunk : _chunks)
    {
        const uint64_t end = start + chunk.size();
        if (end > _sentOffset && used < count)
        {
            const size_t skip = static_cast<size_t>(_sentOffset > start ? _sentOffset - start : 0);
            vectors[used].base = const_cast<uint8_t*>(chunk.data() + skip);
            vectors[used].len = chunk.size() - skip;
            ++used;
        }
        start = end;
    }
    return used;
}

bool QuicConnection::flush()
{
    if (_over)
    {
        return false;
    }
    std::array<uint8_t, kMaxDatagram> packet{};
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    const ngtcp2_tstamp now = nowNs();
    bool streamBlocked = false;
    // The limit counts rounds, including those that add data without finishing a packet.
    for (int i = 0; i < kMaxPacketsPerFlush; ++i)
    {
        std::array<ngtcp2_vec, 16> vectors{};
        // With nothing to send on the stream, the call below gets stream id -1 and still writes
        // handshake data, acknowledgements, credit and retransmissions.
        const size_t count =
            _streamId >= 0 && !streamBlocked && _sentOffset < _queuedEnd ? unsentVectors(vectors.data(), 16) : 0;
        ngtcp2_ssize consumed = -1;
        const ngtcp2_ssize written =
            ngtcp2_conn_writev_stream(_conn, &storage.path, &info, packet.data(), packet.size(), &consumed,
                                      count > 0 ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE,
                                      count > 0 ? _streamId : -1, count > 0 ? vectors.data() : nullptr, count, now);
        if (written < 0)
        {
            if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED || written == NGTCP2_ERR_STREAM_SHUT_WR)
            {
                // Only the stream is held up, so the remaining rounds leave it out and still
                // finish a started packet.
                streamBlocked = true;
                continue;
            }
            if (written == NGTCP2_ERR_WRITE_MORE)
            {
                // The packet has room left and is not finished. The offset must advance now, or
                // the next round would add the same bytes again; once no data remains, a round
                // without the stream completes the packet.
                _sentOffset += static_cast<uint64_t>(consumed);
                continue;
            }
            closeWithError(static_cast<int>(written));
            fail(std::string("QUIC write failed: ") + ngtcp2_strerror(static_cast<int>(written)), false);
            return false;
        }
        if (consumed > 0)
        {
            _sentOffset += static_cast<uint64_t>(consumed);
        }
        // Zero means nothing to send or no room in the congestion window; what is left waits for a
        // later flush().
        if (written == 0)
        {
            break;
        }
        sendDatagram(packet.data(), static_cast<size_t>(written));
    }
    // Tells ngtcp2 when this burst left, from which it paces the next one.
    ngtcp2_conn_update_pkt_tx_time(_conn, now);
    return true;
}

bool QuicConnection::handleExpiry()
{
    if (_over)
    {
        return false;
    }
    const ngtcp2_tstamp now = nowNs();
    // Calling too early does no harm: it returns true and changes nothing.
    if (ngtcp2_conn_get_expiry(_conn) > now)
    {
        return true;
    }
    const int rc = ngtcp2_conn_handle_expiry(_conn, now);
    // The failure is only recorded, with no closing packet; an idle connection ends silently in
    // QUIC.
    if (rc != 0)
    {
        fail(rc == NGTCP2_ERR_IDLE_CLOSE ? "the QUIC connection went idle"
                                         : std::string("QUIC timer failed: ") + ngtcp2_strerror(rc),
             false);
        return false;
    }
    // The expired timer has only marked what is due, such as a probe or a retransmission; flush()
    // sends it.
    return flush();
}

// Returns -1 when there is no deadline to wait for and 0 when it has passed.
int64_t QuicConnection::msUntilExpiry() const
{
    if (_conn == nullptr || _over)
    {
        return -1;
    }
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(_conn);
    if (expiry == UINT64_MAX)
    {
        return -1;
    }
    const ngtcp2_tstamp now = nowNs();
    // Rounds up, as a shorter wait would wake the caller before the deadline and make it spin:
    // 1,200,000 ns gives 2 ms.
    return expiry <= now ? 0 : static_cast<int64_t>((expiry - now + NGTCP2_MILLISECONDS - 1) / NGTCP2_MILLISECONDS);
}

bool QuicConnection::handshakeCompleted() const
{
    return _conn != nullptr && ngtcp2_conn_get_handshake_completed(_conn) != 0;
}

// Bytes read go once they are at least as many as those still unread, so moving the rest costs no
// more than was read, and the buffer holds at most twice the unread bytes the window allows.
void QuicConnection::releaseConsumed()
{
    // With 100 bytes held and 40 read, 60 are unread and nothing moves; at 60 read, the remaining
    // 40 are moved to the front.
    if (_inboundOffset == 0 || _inboundOffset < _inbound.size() - _inboundOffset)
    {
        return;
    }
    _inbound.erase(_inbound.begin(), _inbound.begin() + static_cast<std::ptrdiff_t>(_inboundOffset));
    _inboundOffset = 0;
}

// There is no test of _over, so bytes that arrived before a failure can still be taken. Returns 0
// when none are waiting.
size_t QuicConnection::read(uint8_t* buffer, size_t length)
{
    const size_t count = std::min(length, readable());
    if (count == 0)
    {
        return 0;
    }
    std::memcpy(buffer, _inbound.data() + _inboundOffset, count);
    _inboundOffset += count;
    if (_inboundOffset == _inbound.size())
    {
        _inbound.clear();
        _inboundOffset = 0;
    }
    // The credit comes back as the bytes are consumed, so a slow reader holds the relay back.
    ngtcp2_conn_extend_max_stream_offset(_conn, _streamId, count);
    // The same bytes count against both the stream and the connection window, so both are
    // extended; the peer learns of it from a later flush().
    ngtcp2_conn_extend_max_offset(_conn, count);
    return count;
}

bool QuicConnection::write(const uint8_t* data, size_t length)
{
    if (_over)
    {
        return false;
    }
    if (_streamId < 0)
    {
        if (_server)
        {
            return false; // the relay answers on the client's stream and opens none
        }
        // The client's stream opens on its first write, even an empty one. The relay's stream
        // limit is known only from the handshake, and a refusal here ends the connection, so
        // writing has to wait until then.
        const int rc = ngtcp2_conn_open_bidi_stream(_conn, &_streamId, nullptr);
        if (rc != 0)
        {
            _streamId = -1;
            fail(std::string("QUIC stream open failed: ") + ngtcp2_strerror(rc), false);
            return false;
        }
    }
    if (length == 0)
    {
        return true;
    }
    // The data is copied, so the caller may reuse its buffer at once; it leaves with the next
    // flush().
    _chunks.emplace_back(data, data + length);
    _queuedEnd += length;
    return true;
}

// Tries once to tell the peer why the connection ends, with 0 meaning an ordinary close. If ngtcp2
// yields no packet, nothing is sent and no error is reported.
void QuicConnection::closeWithError(int libraryError)
{
    if (_over || _conn == nullptr)
    {
        return;
    }
    ngtcp2_ccerr error;
    ngtcp2_ccerr_default(&error);
    if (libraryError != 0)
    {
        ngtcp2_ccerr_set_liberr(&error, libraryError, nullptr, 0);
    }
    std::array<uint8_t, kMaxDatagram> packet{};
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize written =
        ngtcp2_conn_write_connection_close(_conn, &storage.path, &info, packet.data(), packet.size(), &error, nowNs());
    if (written > 0)
    {
        sendDatagram(packet.data(), static_cast<size_t>(written));
    }
}

// Repeating this is harmless: _over stops a second packet, and the first reason is kept.
void QuicConnection::close()
{
    closeWithError(0);
    fail("closed", false);
}

// Needs a completed handshake, since the exporter secret does not exist before. Both ends get
// equal bytes for the same label and length, and out must have room for length bytes.
bool QuicConnection::exportKeyingMaterial(const char* label, uint8_t* out, size_t length) const
{
    return _tls != nullptr && handshakeCompleted() &&
           gnutls_prf_rfc5705(_tls, std::strlen(label), label, 0, nullptr, length, reinterpret_cast<char*>(out)) ==
               GNUTLS_E_SUCCESS;
}

std::vector<uint8_t> QuicConnection::peerCertificateDer() const
{
    unsigned count = 0;
    const gnutls_datum_t* chain = _tls != nullptr ? gnutls_certificate_get_peers(_tls, &count) : nullptr;
    if (chain == nullptr || count == 0)
    {
        return {};
    }
    // The peer's own certificate comes first in the chain. GnuTLS owns that memory, so the bytes
    // are copied.
    return std::vector<uint8_t>(chain[0].data, chain[0].data + chain[0].size);
}
