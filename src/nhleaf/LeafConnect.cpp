/*
 * Carries out one connection attempt to the relay in use, on "leafReader": it builds the TLS or
 * QUIC credentials, resolves the host and tries the addresses in order until one gives a session.
 * A TCP address goes through connect, TLS handshake and, for WebSocket, the HTTP upgrade, and the
 * finished session passes to runConnectedPhase. What belongs to the attempt travels in
 * ReaderState, while the socket is published in _socketFd so that other threads can shut it down.
 * Connect, handshake and upgrade answer have separate time limits and wait in short slices, so a
 * stop or a network loss ends them early.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include "nhleaf/AddressFamilies.h"
#include "nhleaf/LeafReaderState.h"
#include "nhleaf/QuicNh.h"
#include "nhleaf/WebSocketUpgrade.h"
#include "shared/base/Logger.h"
#include "shared/crypto/Crypto.h"
#include "shared/runtime/TimerManager.h"
#include "shared/util/UtilsHttp.h"
#include "shared/util/UtilsNetwork.h"

namespace
{
    constexpr const char* TAG = "Leaf";

    // Longest single wait on a socket. The loops check keepReading between waits, so a stop or a
    // network loss is noticed after about 100 ms, however long the connection timeout is.
    constexpr int64_t kWaitStepMs = 100;
    constexpr int64_t kResolvePollMs = 10;

    // Puts the relay's port into a resolved address and writes the address as text; false for a
    // port that does not fit 16 bits.
    bool withPort(sockaddr_storage& target, int port, char (&text)[INET6_ADDRSTRLEN])
    {
        // The text is written before the port is checked, so it is filled in even when the result
        // is false. A family other than AF_INET is read as IPv6.
        if (target.ss_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&target)->sin_addr, text, sizeof(text));
        else
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&target)->sin6_addr, text, sizeof(text));
        return Utils::setAddressPort(target, port);
    }
    // On a client SSL_VERIFY_PEER is the flag that counts: it makes a bad relay certificate fail
    // the handshake. OpenSSL ignores the other two in client mode.
    constexpr int kVerifyMode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE;

    // Reason codes of onLeafDisconnected.
    constexpr int kReasonNetworkUnavailable = 1;
    constexpr int kReasonStopping = 3;
    constexpr int kReasonNoAddress = 4;
    constexpr int kReasonConnectTimeout = 5;
    constexpr int kReasonConnectFailed = 6;
    // Stands for every null from tlsHandshake, so a stop or a network loss during the handshake is
    // reported with this code too.
    constexpr int kReasonHandshakeFailed = 7;

    // Reaches zero or less once the limit has passed: with a limit of 10000 ms, 9960 ms after the
    // start gives 40 and 10005 ms after it gives -5. Callers take 0 or less as timed out.
    int64_t remainingMs(int64_t startMs, int64_t limitMs) { return limitMs - (TimerManager::getNowMs() - startMs); }

    // Cuts the remaining time to one wait: 7000 gives 100, 40 gives 40. The lower bound of 1
    // matters because a poll of 0 ms returns at once and would spin, and a negative one waits
    // without end.
    int waitSlice(int64_t remaining) { return static_cast<int>(std::clamp<int64_t>(remaining, 1, kWaitStepMs)); }
}

// ---- One attempt --------------------------------------------------------------------------------

void Leaf::runAttempt(ReaderState& state)
{
    // Tracker and host are taken once, so the whole attempt stays with one relay. A redirect
    // target that an earlier performUpgrade stored with setSecondary comes in here through
    // current().
    state.tracker = currentTracker();
    state.host = state.tracker->current();
    state.protocolText = NhTracker::protocolName(state.host.protocol);
    const ConfigurationObjects::Nexhub& entry = state.tracker->entry();
    TAVRIC_LOGD(TAG, "{%p} setting up for connection attempt to %s://%s:%d (%s:%d), SNI='%s'", this,
                state.protocolName(), state.host.host.c_str(), state.host.port, entry.host.address.c_str(),
                entry.host.port, entry.sni.c_str());
    // Failing here ends the attempt before notifyConnecting, so neither a connecting nor a
    // disconnected event is sent; _securityError records the failure for the reader.
    if (!createContexts(state))
    {
        _securityError = true;
        state.tlsContext.reset();
        state.quicContext.reset();
        return;
    }

    notifyConnecting();
    TAVRIC_LOGD(TAG, "{%p} trying nh connection to %s://%s:%d, SNI='%s'", this, state.protocolName(),
                state.host.host.c_str(), state.host.port, entry.sni.c_str());
    const std::vector<sockaddr_storage> addresses = resolveAddresses(state.host.host);
    // The list is also empty when the reader was stopped during the lookup, which is why both the
    // warning and the reason code below depend on _readerRunning.
    if (addresses.empty())
    {
        applyRandomStep();
        if (_readerRunning.load())
        {
            TAVRIC_LOGW(TAG,
                        "{%p} cannot find a suitable address for '%s' for ip resolution policy %d, pausing for %ld "
                        "milliseconds ",
                        this, state.host.host.c_str(), _addressResolutionPolicy, static_cast<long>(_pauseMs.load()));
        }
        notifyDisconnected(_readerRunning.load() ? kReasonNoAddress : kReasonStopping);
        return;
    }

    if (state.isQuic())
    {
        std::unique_ptr<RelayConnection> quic;
        for (const sockaddr_storage& address : addresses)
        {
            quic = connectQuicAddress(state, address);
            // The first address to finish its handshake wins. Without the keepReading check, a
            // stop or a network loss would still be followed by a try of each address left.
            if (quic != nullptr || !keepReading())
            {
                break;
            }
        }
        state.quicContext.reset();
        if (quic == nullptr)
        {
            closeSocket();
            applyRandomStep();
            return;
        }
        runConnectedPhase(state, std::move(quic));
        return;
    }

    std::unique_ptr<TlsSession> session;
    for (const sockaddr_storage& address : addresses)
    {
        session = connectAddress(state, address);
        if (session != nullptr || !keepReading())
        {
            break;
        }
    }
    // The upgrade runs once, on the address that connected. When it fails, the remaining addresses
    // are not tried: a redirect, for instance, names another relay, and that one is for the next
    // attempt.
    if (session != nullptr && state.isWebSocket() && !performUpgrade(state, *session))
    {
        // Order matters: the session works on the socket's descriptor, so it goes before
        // closeSocket below closes that descriptor.
        session.reset();
    }
    if (session == nullptr)
    {
        closeSocket();
        applyRandomStep();
        return;
    }
    runConnectedPhase(state, std::move(session));
}

// The TLS context is made for a QUIC relay as well, so a client certificate or key that does not
// load fails the attempt with either protocol. QUIC then needs support in the build and
// credentials of its own on top.
bool Leaf::createContexts(ReaderState& state)
{
    state.tlsContext = makeTlsContext(*state.tracker, state.host.host.c_str(), state.host.port);
    if (state.tlsContext == nullptr)
    {
        return false;
    }
    if (!state.isQuic())
    {
        return true;
    }
    if (!QuicNh::isAvailable())
    {
        TAVRIC_LOGE(TAG, "{%p} QUIC is not available in this build", this);
        return false;
    }
    state.quicContext = makeQuicContext(*state.tracker, state.host.host.c_str(), state.host.port, "QuicNh::");
    return state.quicContext != nullptr;
}

// Host and port serve the error lines only; the context itself follows from the tracker's entry,
// its CA list and _tls12Only. On a failure the null return lets owned free what was built so far.
SslContextPtr Leaf::makeTlsContext(const NhTracker& tracker, const char* host, int port) const
{
    const ConfigurationObjects::Nexhub& entry = tracker.entry();
    SslContextPtr owned(Crypto::createSslCtx(TLS_client_method()));
    SSL_CTX* context = owned.get();
    if (context == nullptr)
    {
        TAVRIC_LOGE(TAG, "{%p} createSslCtx() failed for %s:%d", this, host, port);
        return nullptr;
    }
    // With the lower and the upper bound on the same version, TLS 1.2 is the only one the
    // handshake can settle on.
    if (_tls12Only.load() && (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
                              SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION) != 1))
    {
        TAVRIC_LOGE(TAG, "{%p} createSslCtx() failed for %s:%d", this, host, port);
        return nullptr;
    }
    // Keeps OpenSSL from completing the client's chain out of the trust store. Otherwise CA
    // certificates added below to check the relay could be sent to it as part of the link's own
    // chain.
    SSL_CTX_set_mode(context, SSL_MODE_NO_AUTO_CHAIN);
    // A record's header and body in one read from the socket rather than two.
    SSL_CTX_set_read_ahead(context, 1);
    // Frames carry their own lengths, so a connection that ends without close_notify loses nothing:
    // it reads as a closed connection, not as the protocol error OpenSSL 3 makes of it.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    std::string error;
    // This is the certificate the link shows to the relay, so it is loaded whether or not
    // verifyPeer asks for a check of the relay's.
    if (!Crypto::loadTlsCtxCertificateFromBuffers(context, entry.certificate.c_str(), entry.certificateKey.c_str(),
                                                  error))
    {
        TAVRIC_LOGE(TAG, "{%p} %s for %s:%d", this, error.c_str(), host, port);
        return nullptr;
    }
    if (entry.verifyPeer)
    {
        X509_STORE* store = SSL_CTX_get_cert_store(context);
        if (store == nullptr)
        {
            TAVRIC_LOGE(TAG, "{%p} SSL_CTX_get_cert_store() failed for %s:%d", this, host, port);
            return nullptr;
        }
        // The store belongs to the context and takes its own reference to a certificate it
        // accepts, so the tracker keeps its list. The relay's CA list and the cached one end up in
        // the same store, and a chain may lead to either.
        for (X509* certificate : tracker.getCaCertificates())
        {
            X509_STORE_add_cert(store, certificate);
        }
        Crypto::appendCachedCaCertificates(store);
        SSL_CTX_set_verify(context, kVerifyMode, nullptr);
    }
    return owned;
}

// Polls a lookup that runs on another thread, so a stop is noticed within about 10 ms instead of
// when the lookup ends. There is no time limit here, and a failed lookup and a stop both give an
// empty list. The policy sets the families and their order: 46 asks for IPv4 before IPv6.
std::vector<sockaddr_storage> Leaf::resolveAddresses(const std::string& host)
{
    const std::vector<int> families = LeafAddressing::familiesOf(_addressResolutionPolicy);
    AsyncAddressResolver* resolver = AsyncAddressResolver::resolve(host.c_str(), &families);
    std::vector<sockaddr_storage> addresses;
    while (_readerRunning.load())
    {
        {
            // State and results are read under the lock the resolver shares with its thread. The
            // guard ends with the inner block, before the sleep, so that thread can get in to
            // store its result.
            std::lock_guard<std::recursive_mutex> guard(resolver->lock);
            if (resolver->state == AsyncAddressResolver::resolved)
            {
                addresses = resolver->results;
            }
            if (resolver->state != AsyncAddressResolver::resolving)
            {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kResolvePollMs));
    }
    // A resolver still running finishes on its own thread and goes with its last reference.
    resolver->releaseRef();
    return addresses;
}

// ---- One address --------------------------------------------------------------------------------

std::unique_ptr<TlsSession> Leaf::connectAddress(ReaderState& state, const sockaddr_storage& address)
{
    // There is one slot for the socket, _socketFd, so what the previous address left in it is
    // closed before tcpConnect publishes a new one.
    closeSocket();
    // Kept as resolved; the relay's port goes only into the copy in target. The family is kept
    // beside it because the UDP stream resolves in the family of the connection in use.
    _relayAddress = address;
    _relayFamily = address.ss_family;
    sockaddr_storage target = address;
    char text[INET6_ADDRSTRLEN] = {};
    const bool ipv4 = address.ss_family == AF_INET;
    if (!withPort(target, state.host.port, text))
    {
        logPortThatDoesNotFit(state);
        return nullptr;
    }
    TAVRIC_LOGD(TAG,
                ipv4 ? "{%p} trying nh ipv4 connection to %s://%s:%d" : "{%p} trying nh ipv6 connection to %s://%s:%d",
                this, state.protocolName(), text, state.host.port);

    const int result = tcpConnect(state, target, text);
    // A negative result means that no socket could be made, and it sends no event. A positive one
    // is itself the reason code that notifyDisconnected gets.
    if (result < 0)
    {
        closeSocket();
        return nullptr;
    }
    if (result > 0)
    {
        closeSocket();
        notifyDisconnected(result);
        return nullptr;
    }
    TAVRIC_LOGD(TAG,
                ipv4 ? "{%p} connected nh ipv4 connection to %s://%s:%d"
                     : "{%p} connected nh ipv6 connection to %s://%s:%d",
                this, state.protocolName(), text, state.host.port);
    int fd = -1;
    {
        // The lock is for the threads that may shut the socket down meanwhile. Only the reader
        // closes it, so the copied number stays valid on this thread after the lock is released.
        std::lock_guard<std::mutex> guard(_socketLock);
        fd = _socketFd;
    }
    std::unique_ptr<TlsSession> session = tlsHandshake(state, fd);
    if (session == nullptr)
    {
        closeSocket();
        // Waits for "leafQ" to clear the registrations, so the streams are already unregistered
        // when the disconnected event goes out. This works only because the reader is not on that
        // queue.
        resetStreams();
        applyRandomStep();
        notifyDisconnected(kReasonHandshakeFailed);
    }
    return session;
}

// Goes like connectAddress up to the port check, but makes no TCP socket: connecting and handshake
// are left to tryQuicConnect, which needs the port already in the address. A port such as 70000
// gives null, just as a failed try does, and the caller goes on to the next address.
std::unique_ptr<RelayConnection> Leaf::connectQuicAddress(ReaderState& state, const sockaddr_storage& address)
{
    _relayAddress = address;
    _relayFamily = address.ss_family;
    sockaddr_storage target = address;
    char text[INET6_ADDRSTRLEN] = {};
    if (!withPort(target, state.host.port, text))
    {
        logPortThatDoesNotFit(state);
        return nullptr;
    }
    return tryQuicConnect(state, &target, text);
}

void Leaf::logPortThatDoesNotFit(const ReaderState& state)
{
    TAVRIC_LOGE(TAG, "{%p} port %d is not a port (1..65535) for %s://%s - not connecting", this, state.host.port,
                state.protocolName(), state.host.host.c_str());
}

// 0 when connected, a disconnection reason otherwise, -1 when no socket could be made.
int Leaf::tcpConnect(ReaderState& state, const sockaddr_storage& address, const std::string& text)
{
    const ConfigurationObjects::Nexhub& entry = state.tracker->entry();
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        TAVRIC_LOGE(TAG, "{%p} socket() failed for %s://%s:%d", this, state.protocolName(), text.c_str(),
                    state.host.port);
        return -1;
    }
    // Published before connect, so that another thread can already shut the socket down while the
    // connect is waiting.
    publishSocket(fd);
    Utils::setSocketTransmitTtl(fd, entry.tcpTxOptions.ttl);
    Utils::setSocketTransmitPriority(fd, entry.tcpTxOptions.priority, 0, 0, 0);
    Utils::setSocketReuseAddr(fd, true);
    Utils::setSigNoPipe(fd);
    // Each frame is one request or answer someone waits for: send it at once, not after the ACK
    // of the one before.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

    const int64_t startMs = TimerManager::getNowMs();
    const int64_t timeoutMs = static_cast<int64_t>(entry.connectionTimeoutSecs) * 1000;
    // Must come before connect, which would otherwise block this thread past the timeout and past
    // a stop. EINPROGRESS is therefore the normal start, and any other error is a failure at once.
    Utils::setSocketBlockingEnabled(fd, false);
    const socklen_t length = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    bool failed = !connected && errno != EINPROGRESS;
    bool timedOut = false;
    while (!connected && !failed && keepReading())
    {
        const int64_t remaining = remainingMs(startMs, timeoutMs);
        if (remaining <= 0)
        {
            TAVRIC_LOGE(TAG, "{%p} connection timeout to %s://%s:%d - abandoning", this, state.protocolName(),
                        text.c_str(), state.host.port);
            timedOut = true;
            break;
        }
        if (waitForSocket(fd, POLLOUT, waitSlice(remaining)) > 0 && keepReading())
        {
            // A refused connect shows up as writable with an error pending.
            int error = 0;
            socklen_t size = sizeof(error);
            // Reading SO_ERROR also clears it, so one read has to decide both flags: 0 means
            // connected, ECONNREFUSED for instance means failed.
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
            connected = error == 0;
            failed = !connected;
        }
    }
    if (failed)
    {
        TAVRIC_LOGE(TAG, "{%p} socket exception to %s://%s:%d", this, state.protocolName(), text.c_str(),
                    state.host.port);
    }
    // Covers the TCP connect alone, without name lookup or TLS handshake, and is set for failed
    // connects as well.
    state.connectMs = static_cast<uint64_t>(TimerManager::getNowMs() - startMs);

    if (connected && isNetworkAvailable())
    {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof(peer);
        // A socket that has lost its connection since the check above no longer has a peer; the
        // call then fails and the attempt ends as a failed connect.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        {
            TAVRIC_LOGE(TAG, "{%p} getpeername() failed (errno=%d) for %s://%s:%d", this, errno, state.protocolName(),
                        text.c_str(), state.host.port);
            connected = false;
        }
    }
    if (connected && keepReading())
    {
        return 0;
    }
    // The order ranks the reasons: a stop comes before a network loss, and both before the
    // timeout, so a connect that times out while the link is stopping reports 3 and not 5. A loop
    // ended by keepReading sets neither failed nor timedOut, so the cause is looked up here.
    if (!_readerRunning.load())
    {
        return kReasonStopping;
    }
    if (!isNetworkAvailable())
    {
        return kReasonNetworkUnavailable;
    }
    return timedOut ? kReasonConnectTimeout : kReasonConnectFailed;
}

// ---- TLS ----------------------------------------------------------------------------------------

std::unique_ptr<TlsSession> Leaf::tlsHandshake(ReaderState& state, int fd)
{
    const ConfigurationObjects::Nexhub& entry = state.tracker->entry();
    const char* protocol = state.protocolName();
    const char* host = state.host.host.c_str();
    const int port = state.host.port;
    // The SSL object holds its own reference to the context, so the session does not depend on how
    // long state.tlsContext lives.
    SslPtr ssl(SSL_new(state.tlsContext.get()));
    if (ssl == nullptr)
    {
        TAVRIC_LOGE(TAG, "{%p} SSL_new() failed for %s://%s:%d", this, protocol, host, port);
        return nullptr;
    }
    // Has to run before SSL_connect: the server name leaves with the first handshake message, and
    // the name the certificate must carry is checked during the handshake.
    if (!prepareTlsClient(ssl.get(), entry, state.host.host, protocol, port))
    {
        return nullptr;
    }
    if (SSL_set_fd(ssl.get(), fd) != 1)
    {
        const OpenSslErrorTail tail;
        TAVRIC_LOGE(TAG, "{%p} SSL_set_fd() failed for %s://%s:%d, sslErr=%d%s%s", this, protocol, host, port,
                    SSL_get_error(ssl.get(), 0), tail.label(), tail.errors.c_str());
        return nullptr;
    }

    // The socket stays non-blocking, so a relay that accepts and then stalls costs the timeout only.
    const int64_t startMs = TimerManager::getNowMs();
    // The handshake gets the full timeout again, on top of the connect. With 10 seconds
    // configured, one address can take about 20 before the next is tried.
    const int64_t timeoutMs = static_cast<int64_t>(entry.connectionTimeoutSecs) * 1000;
    while (true)
    {
        if (!keepReading())
        {
            return nullptr;
        }
        // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier
        // call could turn a harmless "want read" into a fatal error.
        ERR_clear_error();
        const int rc = SSL_connect(ssl.get());
        if (rc == 1)
        {
            break;
        }
        const int error = SSL_get_error(ssl.get(), rc);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
        {
            const OpenSslErrorTail tail;
            TAVRIC_LOGE(TAG, "{%p} SSL_connect() failed for %s://%s:%d, rc=%d, sslErr=%d%s%s", this, protocol, host,
                        port, rc, error, tail.label(), tail.errors.c_str());
            return nullptr;
        }
        const int64_t remaining = remainingMs(startMs, timeoutMs);
        if (remaining <= 0)
        {
            const OpenSslErrorTail tail;
            TAVRIC_LOGE(TAG, "{%p} SSL_connect() timeout for %s://%s:%d after %llums, sslErr=%d%s%s", this, protocol,
                        host, port, static_cast<unsigned long long>(TimerManager::getNowMs() - startMs), error,
                        tail.label(), tail.errors.c_str());
            return nullptr;
        }
        // Waiting in the direction OpenSSL asked for matters: an idle socket is nearly always
        // writable, so POLLOUT while the relay's answer is due would return at once and spin. The
        // result can be ignored because the next SSL_connect finds out what happened.
        waitForSocket(fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, waitSlice(remaining));
    }

    // Done before the session is handed out, so getKeyingMaterial already answers for this
    // connection when the connected phase begins. Unlike the other handshake failures, this one
    // sets _securityError.
    if (!exportKeyingMaterial(ssl.get()))
    {
        _securityError = true;
        const OpenSslErrorTail tail;
        TAVRIC_LOGE(TAG, "{%p} SSL_export_keying_material() failed for %s://%s:%d, sslErr=%d%s%s", this, protocol, host,
                    port, SSL_get_error(ssl.get(), 0), tail.label(), tail.errors.c_str());
        return nullptr;
    }
    X509* peer = SSL_get0_peer_certificate(ssl.get());
    if (peer == nullptr)
    {
        TAVRIC_LOGE(TAG, "{%p} SSL_get0_peer_certificate() failed for %s://%s:%d", this, protocol, host, port);
    }
    else
    {
        TAVRIC_LOGD(TAG, "far-end certificate:\n%s", Crypto::getCertificateDescriptor(peer).c_str());
    }
    return std::make_unique<TlsSession>(std::move(ssl), fd);
}

bool Leaf::prepareTlsClient(SSL* ssl, const ConfigurationObjects::Nexhub& entry, const std::string& host,
                            const char* protocol, int port) const
{
    if (!entry.sni.empty())
    {
        if (SSL_set_tlsext_host_name(ssl, entry.sni.c_str()) != 1)
        {
            TAVRIC_LOGE(TAG, "{%p} SSL_set_tlsext_host_name() failed for %s://%s:%d regarding sni of [%s]", this,
                        protocol, host.c_str(), port, entry.sni.c_str());
            return false;
        }
        TAVRIC_LOGD(TAG, "{%p} SSL_set_tlsext_host_name() succeeded for %s://%s:%d regarding sni of [%s]", this,
                    protocol, host.c_str(), port, entry.sni.c_str());
    }
    if (entry.verifyPeer)
    {
        // The chain alone proves nothing about who the relay is: its certificate must name it too.
        const std::string name = entry.sni.empty() ? host : entry.sni;
        // An IP address is compared with the certificate's IP entries, a name with its DNS names,
        // hence the two calls. A configured SNI takes precedence over the host: after a redirect,
        // the new relay's certificate must still carry the SNI, and without one it must carry the
        // redirect target's host.
        const bool named = Utils::isIpAddress(name.c_str())
                               ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1
                               : SSL_set1_host(ssl, name.c_str()) == 1;
        if (!named)
        {
            TAVRIC_LOGE(TAG, "{%p} cannot require the name [%s] of %s://%s:%d", this, name.c_str(), protocol,
                        host.c_str(), port);
            return false;
        }
    }
    return true;
}

// Exports into a local array and copies it under the lock, so a reader of getKeyingMaterial sees
// either the old or the new material whole, and a failed export leaves the old one in place.
// Label, length and the absence of a context must match what the relay uses, or the two sides
// derive different bytes.
bool Leaf::exportKeyingMaterial(SSL* ssl)
{
    std::array<uint8_t, ProtocolUtils::kKeyingMaterialSize> material{};
    if (SSL_export_keying_material(ssl, material.data(), material.size(), ProtocolUtils::kExporterLabel,
                                   std::strlen(ProtocolUtils::kExporterLabel), nullptr, 0, 0) != 1)
    {
        return false;
    }
    std::lock_guard<std::mutex> guard(_keyingLock);
    _keyingMaterial = material;
    return true;
}

// ---- WebSocket upgrade --------------------------------------------------------------------------

bool Leaf::performUpgrade(ReaderState& state, TlsSession& session)
{
    TAVRIC_LOGD(TAG, "{%p} waiting for websocket handshake", this);
    uint8_t raw[16] = {};
    // The WebSocket standard asks for a fresh 16-byte random value per handshake. The encoded key,
    // 24 characters long, is kept because evaluateAnswer needs it to judge the relay's answer.
    Crypto::randomBytes(raw, sizeof(raw));
    const std::string key = Utils::base64Encode(raw, sizeof(raw));
    const std::string request = WebSocketUpgrade::buildRequest(state.host.path, state.host.host, state.host.port, key,
                                                               state.host.additionalProtocols);
    int sslError = 0;
    if (session.writeAll(reinterpret_cast<const uint8_t*>(request.data()), request.size(), _readerRunning, sslError) !=
        TlsSession::WriteStatus::written)
    {
        TAVRIC_LOGE(TAG, "{%p} SSL_write() failed for %s://%s:%d, err=%d", this, state.protocolName(),
                    state.host.host.c_str(), state.host.port, sslError);
        TAVRIC_LOGE(TAG, "{%p} error during websocket handshake", this);
        return false;
    }

    std::string answer;
    if (!readUpgradeAnswer(state, session, answer))
    {
        TAVRIC_LOGE(TAG, "{%p} error during websocket handshake", this);
        return false;
    }
    // The offset just past the blank line. If 200 bytes came in and the headers end at 180, the
    // last 20 go to wsAssembly; they have to be saved before the resize, because the session will
    // not deliver them a second time.
    const size_t end = Utils::findEndOfHeaders(answer);
    // Bytes after the blank line are the relay's first frames.
    state.wsAssembly.append(reinterpret_cast<const uint8_t*>(answer.data()) + end, answer.size() - end);
    answer.resize(end);

    const Utils::HttpResponse response = Utils::HttpResponse::parseHttpResponse(answer);
    const WebSocketUpgrade::Outcome outcome = WebSocketUpgrade::evaluateAnswer(response, key, state.host.host);
    switch (outcome.kind)
    {
    case WebSocketUpgrade::Outcome::accepted: return true;
    case WebSocketUpgrade::Outcome::redirect:
        // Drops the redirect followed so far, so an answer without a target sends the next attempt
        // to the configured relay rather than back to the old target.
        state.tracker->clearSecondary();
        if (!outcome.hasTarget)
        {
            TAVRIC_LOGE(TAG, "{%p} no location header in redirect", this);
            return false;
        }
        TAVRIC_LOGD(TAG, "{%p} redirecting to %s", this, response.headerValue("location").c_str());
        state.tracker->setSecondary(NhTracker::_HostInfo_t{
            outcome.target.host, outcome.target.port, outcome.target.path, std::string(), outcome.target.protocol});
        // False although the relay answered properly: this session is of no more use, runAttempt
        // drops it, and the next attempt finds the new target through current().
        return false;
    case WebSocketUpgrade::Outcome::failed: break;
    }
    TAVRIC_LOGE(TAG, "{%p} not a valid WebSocket upgrade response: %s", this, outcome.error.c_str());
    TAVRIC_LOGE(TAG, "{%p} error during websocket handshake", this);
    return false;
}

// Reads up to the blank line (and whatever came with it), within the connection timeout. A stop
// or a network loss meanwhile fails the upgrade.
bool Leaf::readUpgradeAnswer(ReaderState& state, TlsSession& session, std::string& answer)
{
    // The clock starts once for the whole answer and arriving bytes do not restart it, so an
    // answer that trickles in still ends at the timeout.
    const int64_t startMs = TimerManager::getNowMs();
    const int64_t timeoutMs = static_cast<int64_t>(state.tracker->entry().connectionTimeoutSecs) * 1000;
    char chunk[WebSocketUpgrade::kMaxAnswerBytes];
    while (Utils::findEndOfHeaders(answer) == std::string::npos)
    {
        // Reads below ask for no more than the room left, so the answer cannot outgrow the limit.
        // This check also keeps a full buffer from leading to a read of 0 bytes.
        if (answer.size() >= WebSocketUpgrade::kMaxAnswerBytes)
        {
            TAVRIC_LOGE(TAG, "{%p} websocket handshake answer longer than %zu bytes", this,
                        WebSocketUpgrade::kMaxAnswerBytes);
            return false;
        }
        if (!keepReading())
        {
            return false;
        }
        const int64_t remaining = remainingMs(startMs, timeoutMs);
        if (remaining <= 0)
        {
            TAVRIC_LOGE(TAG, "{%p} no websocket handshake answer within %lld ms", this,
                        static_cast<long long>(timeoutMs));
            return false;
        }
        const TlsSession::Result result =
            session.read(chunk, static_cast<int>(WebSocketUpgrade::kMaxAnswerBytes - answer.size()));
        if (result.rc > 0)
        {
            answer.append(chunk, static_cast<size_t>(result.rc));
        }
        else if (result.error == SSL_ERROR_WANT_READ || result.error == SSL_ERROR_WANT_WRITE)
        {
            // A read can need POLLOUT too, since TLS may have to send a message of its own, such
            // as a key update, before it can go on.
            waitForSocket(session.fd(), result.error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, waitSlice(remaining));
        }
        else
        {
            if (result.error == SSL_ERROR_SSL)
            {
                logSslErrors(3);
            }
            return false;
        }
    }
    return true;
}
