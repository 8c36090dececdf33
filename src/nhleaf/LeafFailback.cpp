/*
 * Probes the relays that rank above the current one and reports the first that completes its
 * handshake. startFailbackCycle() launches one helper thread, which walks the trackers from index
 * 0 and gives each a TLS or a QUIC probe; both resolve the host and then try its addresses one by
 * one. The thread hands its result back through _failbackCycleResult and _failbackCycleDone, and
 * has to be joined by collectFailbackCycle() or abandonFailbackCycle() before another starts. The
 * waits end early once probeContinues() turns false, on a stop, a lost network or an abandoned
 * cycle.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nhleaf/AddressFamilies.h"
#include "nhleaf/LeafReaderState.h"
#include "nhleaf/QuicConnection.h"
#include "nhleaf/QuicNh.h"
#include "nhleaf/WebSocketUpgrade.h"
#include "shared/base/Logger.h"
#include "shared/base/Platform.h"
#include "shared/crypto/Crypto.h"
#include "shared/crypto/CryptoThreadEnd.h"
#include "shared/runtime/TimerManager.h"
#include "shared/util/UtilsHttp.h"
#include "shared/util/UtilsNetwork.h"

// Failback to preferred relays. While the link runs on a lower-priority relay of a failback
// cluster, a helper thread completes, with each preferred relay in turn, the handshake a real
// connection would make, and closes it again without a frame. The reader goes on reading the live
// connection meanwhile and collects the result at its next check, so a slow or stalled preferred
// relay never starves the live connection of reads (its round trips would time out and drop it).
namespace
{
    constexpr const char* TAG = "Leaf";

    constexpr int64_t kFailbackResolvePollMs = 100;
    constexpr int64_t kFailbackWaitStepMs = 100;

    // A probe's own connection: TLS shutdown without waiting, then the socket goes.
    struct ProbeConnection
    {
        int fd = -1;
        SslPtr ssl;

        ProbeConnection() = default;
        ProbeConnection(const ProbeConnection&) = delete;
        ProbeConnection& operator=(const ProbeConnection&) = delete;
        ~ProbeConnection()
        {
            if (ssl != nullptr)
            {
                // The TLS close still writes to the socket, so it runs before the descriptor is
                // closed. SSL_set_fd() leaves ownership of the descriptor with this object, hence
                // the explicit close below.
                SSL_shutdown(ssl.get());
                ssl.reset();
            }
            if (fd >= 0)
            {
                shutdown(fd, SHUT_RDWR);
                close(fd);
            }
        }
    };

    int64_t elapsedMs(int64_t startMs) { return TimerManager::getNowMs() - startMs; }

    // Cuts a wait to between 1 and 100 ms: 250 gives 100, 40 gives 40, and 0 or less gives 1. A
    // negative poll timeout would wait without end, and a caller that reads the clock twice can
    // arrive here with a negative rest.
    int failbackWaitSlice(int64_t remainingMs) { return static_cast<int>(std::clamp<int64_t>(remainingMs, 1, kFailbackWaitStepMs)); }

    // The steps of one TLS probe connection. Each wait is bounded by the relay's connection timeout
    // and checks `continues` at least every 100 ms.
    struct ProbeSteps
    {
        const void* link;
        std::function<bool()> continues;
        // Applies to each step separately, since every step starts its own clock: at 5000 ms one
        // address may take up to about 15000 ms for connect, handshake and upgrade.
        int64_t timeoutMs;

        bool tcpConnect(int fd, const sockaddr_storage& address, const ConfigurationObjects::Nexhub& entry) const;
        bool handshake(SSL* ssl, int fd, const char* name, int port) const;
        bool upgrade(SSL* ssl, int fd, const Leaf::NhTracker::_HostInfo_t& host) const;
    };
}

// ---- One probe connection -----------------------------------------------------------------------

bool ProbeSteps::tcpConnect(int fd, const sockaddr_storage& address, const ConfigurationObjects::Nexhub& entry) const
{
    Utils::setSocketTransmitTtl(fd, entry.tcpTxOptions.ttl);
    Utils::setSocketTransmitPriority(fd, entry.tcpTxOptions.priority, 0, 0, 0);
    Utils::setSocketReuseAddr(fd, true);
    Utils::setSigNoPipe(fd);
    // Must precede connect(), which then returns at once with EINPROGRESS. The later TLS calls
    // rely on it too: they report WANT_READ or WANT_WRITE instead of blocking past the timeout.
    Utils::setSocketBlockingEnabled(fd, false);
    const socklen_t length = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0)
    {
        return true;
    }
    if (errno != EINPROGRESS)
    {
        return false;
    }
    const int64_t startMs = TimerManager::getNowMs();
    while (continues())
    {
        const int64_t remaining = timeoutMs - elapsedMs(startMs);
        if (remaining <= 0)
        {
            return false;
        }
        if (waitForSocket(fd, POLLOUT, failbackWaitSlice(remaining)) > 0)
        {
            // A refused connect shows up as writable with an error pending.
            int error = 0;
            socklen_t size = sizeof(error);
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
            return error == 0;
        }
    }
    return false;
}

bool ProbeSteps::handshake(SSL* ssl, int fd, const char* name, int port) const
{
    const int64_t startMs = TimerManager::getNowMs();
    while (continues())
    {
        // SSL_get_error() also looks at this thread's OpenSSL error queue, so a leftover from an
        // earlier call could turn a plain WANT_READ into a failure.
        ERR_clear_error();
        const int rc = SSL_connect(ssl);
        if (rc == 1)
        {
            return true;
        }
        const int error = SSL_get_error(ssl, rc);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
        {
            const OpenSslErrorTail tail;
            TAVRIC_LOGD(TAG, "{%p} failback TLS probe: SSL_connect failed for %s:%d (rc=%d, sslErr=%d%s%s)", link, name,
                        port, rc, error, tail.label(), tail.errors.c_str());
            return false;
        }
        // Checked after the attempt, so a handshake that completes late still counts, and once the
        // loop is entered SSL_connect() runs at least once even with a timeout of 0.
        const int64_t remaining = timeoutMs - elapsedMs(startMs);
        if (remaining <= 0)
        {
            const OpenSslErrorTail tail;
            TAVRIC_LOGD(TAG, "{%p} failback TLS probe: SSL_connect timeout for %s:%d after %llums, sslErr=%d%s%s", link,
                        name, port, static_cast<unsigned long long>(elapsedMs(startMs)), error, tail.label(),
                        tail.errors.c_str());
            return false;
        }
        waitForSocket(fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, failbackWaitSlice(remaining));
    }
    return false;
}

bool ProbeSteps::upgrade(SSL* ssl, int fd, const Leaf::NhTracker::_HostInfo_t& host) const
{
    const char* name = host.host.c_str();
    const int port = host.port;
    // Sixteen random bytes give a 24-character key. It is fresh for each upgrade and kept, because
    // evaluateAnswer() needs it to judge the answer.
    uint8_t raw[16] = {};
    Crypto::randomBytes(raw, sizeof(raw));
    const std::string key = Utils::base64Encode(raw, sizeof(raw));
    const std::string request =
        WebSocketUpgrade::buildRequest(host.path, host.host, host.port, key, host.additionalProtocols);
    const int64_t startMs = TimerManager::getNowMs();
    // The request and the answer share one limit: a relay that stalls costs no more than it.
    auto waitFor = [&](int error) {
        // True means the same call may be repeated. Time used up, an abandoned probe and any error
        // other than WANT_READ or WANT_WRITE all end the upgrade.
        const int64_t remaining = timeoutMs - elapsedMs(startMs);
        if (remaining <= 0 || !continues() || (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE))
        {
            return false;
        }
        waitForSocket(fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, failbackWaitSlice(remaining));
        return true;
    };

    size_t written = 0;
    while (written < request.size())
    {
        ERR_clear_error();
        // On a retry OpenSSL expects the same buffer and length. written moves only after success,
        // so a repeated call passes identical arguments.
        const int rc = SSL_write(ssl, request.data() + written, static_cast<int>(request.size() - written));
        if (rc > 0)
        {
            written += static_cast<size_t>(rc);
        }
        else if (!waitFor(SSL_get_error(ssl, rc)))
        {
            TAVRIC_LOGD(TAG, "{%p} failback TLS probe: websocket upgrade write failed for %s:%d", link, name, port);
            return false;
        }
    }

    std::string answer;
    char chunk[WebSocketUpgrade::kMaxAnswerBytes];
    while (Utils::findEndOfHeaders(answer) == std::string::npos)
    {
        ERR_clear_error();
        // The read is cut to the room left, so an answer 10 bytes short of the limit takes 10 more
        // at most. When it is full without an end of headers nothing is read, and SSL_ERROR_SSL is
        // passed to waitFor() below to make it fail.
        const int rc = answer.size() < WebSocketUpgrade::kMaxAnswerBytes
                           ? SSL_read(ssl, chunk, static_cast<int>(WebSocketUpgrade::kMaxAnswerBytes - answer.size()))
                           : 0;
        if (rc > 0)
        {
            answer.append(chunk, static_cast<size_t>(rc));
        }
        else if (!waitFor(rc == 0 && answer.size() >= WebSocketUpgrade::kMaxAnswerBytes ? SSL_ERROR_SSL
                                                                                        : SSL_get_error(ssl, rc)))
        {
            TAVRIC_LOGD(TAG, "{%p} failback TLS probe: websocket upgrade read failed for %s:%d", link, name, port);
            return false;
        }
    }
    // One read can bring bytes that follow the headers; they are cut off so that only the headers
    // are parsed.
    answer.resize(Utils::findEndOfHeaders(answer));
    const Utils::HttpResponse response = Utils::HttpResponse::parseHttpResponse(answer);
    const WebSocketUpgrade::Outcome outcome = WebSocketUpgrade::evaluateAnswer(response, key, host.host);
    if (outcome.kind != WebSocketUpgrade::Outcome::accepted)
    {
        TAVRIC_LOGD(TAG, "{%p} failback TLS probe: websocket upgrade invalid for %s:%d (%s)", link, name, port,
                    outcome.kind == WebSocketUpgrade::Outcome::redirect ? "redirect" : outcome.error.c_str());
        return false;
    }
    return true;
}

// ---- The cycle, on the reader thread ----------------------------------------------------------------

bool Leaf::probeContinues() const { return keepReading() && !_failbackAbandoned.load(); }

// Needs the previous thread to be joined, since assigning to a joinable std::thread ends the
// process; probeForFailback() sees to it by collecting first. Both result fields are reset before
// the thread exists, so a poll can't pick up values of the last cycle.
void Leaf::startFailbackCycle(size_t currentIndex)
{
    _failbackCycleDone = false;
    _failbackCycleResult = -1;
    _failbackThread = std::thread([this, currentIndex] {
        const CryptoThreadEnd cryptoThreadEnd;
        PlatformSetThreadName("leafProbe");
        _failbackCycleResult = tryFailbackLowerIndexConnection(currentIndex);
        // Set last, so the join in collectFailbackCycle() waits only for the thread to exit and
        // not for a probe.
        _failbackCycleDone = true;
    });
}

// Gives nothing while no cycle exists or one is still running, -1 when a cycle reached no relay,
// and otherwise the index reached.
std::optional<int64_t> Leaf::collectFailbackCycle()
{
    if (!_failbackThread.joinable() || !_failbackCycleDone.load())
    {
        return std::nullopt;
    }
    _failbackThread.join();
    return _failbackCycleResult.load();
}

// Blocks until the helper thread has ended and discards its result, so an index found in the
// meantime is not acted on.
void Leaf::abandonFailbackCycle()
{
    if (!_failbackThread.joinable())
    {
        return;
    }
    // Every wait of a probe checks the flag at least every 100 ms.
    _failbackAbandoned = true;
    _failbackThread.join();
    // Lowered only after the join; if it stayed up, the next cycle's probes would stop at once.
    _failbackAbandoned = false;
}

// ---- The probes, on the helper thread ------------------------------------------------------------

int64_t Leaf::tryFailbackLowerIndexConnection(size_t count)
{
    // count is the index in use, so only indices below it are probed: with 2 in use, 0 and then 1.
    // At 0 nothing ranks higher.
    if (count == 0 || !probeContinues())
    {
        return -1;
    }
    // Lowest index first, and the first success ends the search, so the most preferred relay that
    // answers wins. The loop reads _trackers on the helper thread, so the list must not change
    // until the cycle is joined.
    for (size_t index = 0; index < count && index < _trackers.size() && probeContinues(); ++index)
    {
        NhTracker* tracker = _trackers[index].get();
        const NhTracker::_HostInfo_t host = tracker->current();
        TAVRIC_LOGD(TAG, "{%p} failback probe trying higher-priority cluster index %zd (%s://%s:%d)", this,
                    static_cast<ssize_t>(index), NhTracker::protocolName(host.protocol).c_str(), host.host.c_str(),
                    host.port);
        const bool reached = host.protocol == ConfigurationObjects::Nexhub::nhpQuic
                                 ? tryFailbackQuicHandshakeProbe(tracker)
                                 : tryFailbackTlsHandshakeProbe(tracker);
        if (reached)
        {
            return static_cast<int64_t>(index);
        }
    }
    return -1;
}

// Polls the resolver every 100 ms until it settles or the probe must stop. An empty result covers
// failure and abandonment alike; resolveState tells them apart in the caller's log line.
std::vector<sockaddr_storage> Leaf::resolveForProbe(const std::string& host, int& resolveState)
{
    const std::vector<int> families = LeafAddressing::familiesOf(_addressResolutionPolicy);
    AsyncAddressResolver* resolver = AsyncAddressResolver::resolve(host.c_str(), &families);
    std::vector<sockaddr_storage> addresses;
    resolveState = AsyncAddressResolver::resolving;
    while (probeContinues())
    {
        {
            // Held only to read the state and copy the results; the sleep lies outside this block
            // so the resolver is not kept waiting.
            std::lock_guard<std::recursive_mutex> guard(resolver->lock);
            resolveState = resolver->state;
            if (resolveState == AsyncAddressResolver::resolved)
            {
                addresses = resolver->results;
            }
            if (resolveState != AsyncAddressResolver::resolving)
            {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kFailbackResolvePollMs));
    }
    // Reached from every way out of the loop, also with the lookup still running. The results were
    // copied earlier because the resolver may be gone after this.
    resolver->releaseRef();
    return addresses;
}

// Tries the addresses in order and succeeds with the first one that connects, completes TLS and
// passes the last step of its protocol. A failed connection leads to the next address.
bool Leaf::tryFailbackTlsHandshakeProbe(NhTracker* tracker)
{
    if (tracker == nullptr || !probeContinues())
    {
        return false;
    }
    const NhTracker::_HostInfo_t host = tracker->current();
    const ConfigurationObjects::Nexhub& entry = tracker->entry();
    const char* name = host.host.c_str();
    const int port = host.port;
    // The probed relay's own certificate, CA list and verify mode, as a connection to it would use.
    const SslContextPtr context = makeTlsContext(*tracker, name, port);
    if (context == nullptr)
    {
        TAVRIC_LOGD(TAG, "{%p} failback TLS probe skipped for %s:%d: TLS context is null", this, name, port);
        return false;
    }
    int resolveState = 0;
    std::vector<sockaddr_storage> addresses = resolveForProbe(host.host, resolveState);
    if (addresses.empty())
    {
        TAVRIC_LOGD(TAG, "{%p} failback TLS probe: host resolve failed or aborted for %s:%d (resolveState=%d)", this,
                    name, port, resolveState);
        return false;
    }
    const ProbeSteps steps{this, [this] { return probeContinues(); },
                           static_cast<int64_t>(entry.connectionTimeoutSecs) * 1000};
    for (sockaddr_storage& address : addresses)
    {
        if (!probeContinues())
        {
            break;
        }
        if (!Utils::setAddressPort(address, port))
        {
            break;
        }
        // Lives for one pass of the loop, so each continue and return below closes the TLS session
        // and the socket.
        ProbeConnection connection;
        connection.fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connection.fd < 0)
        {
            continue;
        }
        if (!steps.tcpConnect(connection.fd, address, entry))
        {
            TAVRIC_LOGD(TAG, "{%p} failback TLS probe: TCP connect did not establish for %s:%d within timeout", this,
                        name, port);
            continue;
        }
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof(peer);
        if (getpeername(connection.fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        {
            TAVRIC_LOGD(TAG, "{%p} failback TLS probe: getpeername failed for %s:%d", this, name, port);
            continue;
        }
        connection.ssl.reset(SSL_new(context.get()));
        if (connection.ssl == nullptr || !prepareTlsClient(connection.ssl.get(), entry, host.host, name, port) ||
            SSL_set_fd(connection.ssl.get(), connection.fd) != 1)
        {
            continue;
        }
        if (!steps.handshake(connection.ssl.get(), connection.fd, name, port))
        {
            continue;
        }
        // For WebSocket a finished TLS handshake is not enough; the relay must also accept the
        // upgrade. The other protocols need the export of keying material to succeed instead.
        if (host.protocol == ConfigurationObjects::Nexhub::nhpWebSocket)
        {
            if (steps.upgrade(connection.ssl.get(), connection.fd, host))
            {
                TAVRIC_LOGD(TAG, "{%p} failback TLS probe websocket upgrade OK for %s://%s:%d", this,
                            NhTracker::protocolName(host.protocol).c_str(), name, port);
                return true;
            }
            continue;
        }
        // Into a buffer of its own: the live connection's material stays as it is.
        std::array<uint8_t, ProtocolUtils::kKeyingMaterialSize> material{};
        // A result other than 1 is a failure. The bytes are not used afterwards; only whether the
        // export works matters.
        if (SSL_export_keying_material(connection.ssl.get(), material.data(), material.size(),
                                       ProtocolUtils::kExporterLabel, std::strlen(ProtocolUtils::kExporterLabel),
                                       nullptr, 0, 0) != 1)
        {
            TAVRIC_LOGD(TAG, "{%p} failback TLS probe: SSL_export_keying_material failed for %s:%d", this, name, port);
            continue;
        }
        TAVRIC_LOGD(TAG, "{%p} failback TLS probe handshake OK for %s://%s:%d", this,
                    NhTracker::protocolName(host.protocol).c_str(), name, port);
        return true;
    }
    TAVRIC_LOGD(TAG, "{%p} failback TLS probe: exhausted resolved addresses for %s:%d without handshake success", this,
                name, port);
    return false;
}

// Drives each address's handshake in a loop of its own under a single clock, so with a 5 s timeout
// two silent addresses take about 10 s.
bool Leaf::tryFailbackQuicHandshakeProbe(NhTracker* tracker)
{
    if (tracker == nullptr || !probeContinues())
    {
        return false;
    }
    if (!QuicNh::isAvailable())
    {
        TAVRIC_LOGD(TAG, "{%p} failback QUIC probe skipped: QUIC is not available in this build", this);
        return false;
    }
    const NhTracker::_HostInfo_t host = tracker->current();
    const ConfigurationObjects::Nexhub& entry = tracker->entry();
    const char* name = host.host.c_str();
    const int port = host.port;
    // The probed relay's own certificate, CA list, verify mode and name, as a connection to it would use.
    const QuicCredentials context = makeQuicContext(*tracker, name, port, "failback QUIC probe: ");
    if (context == nullptr)
    {
        return false;
    }
    int resolveState = 0;
    std::vector<sockaddr_storage> addresses = resolveForProbe(host.host, resolveState);
    if (addresses.empty())
    {
        TAVRIC_LOGD(TAG, "{%p} failback QUIC probe: host resolve failed or aborted for %s:%d (resolveState=%d)", this,
                    name, port, resolveState);
        return false;
    }
    const int64_t timeoutMs = static_cast<int64_t>(entry.connectionTimeoutSecs) * 1000;
    for (sockaddr_storage& address : addresses)
    {
        if (!probeContinues())
        {
            break;
        }
        if (!Utils::setAddressPort(address, port))
        {
            break;
        }
        // This function keeps the descriptor, so every path below has to close it itself.
        const int fd = QuicNh::createUdpSocket(address.ss_family);
        if (fd < 0)
        {
            continue;
        }
        QuicNh::applySocketTtl(fd, entry.tcpTxOptions.ttl);
        Utils::setSocketTransmitPriority(fd, entry.tcpTxOptions.priority, 0, 0, 0);
        // Connecting a UDP socket only fixes the peer and gets no answer from it, so success here
        // says nothing about reachability.
        if (!QuicNh::udpConnect(fd, &address))
        {
            TAVRIC_LOGD(TAG, "{%p} failback QUIC probe: UDP connect failed for %s:%d", this, name, port);
            close(fd);
            continue;
        }
        std::string error;
        std::unique_ptr<QuicConnection> connection =
            QuicConnection::connect(fd, quicClientOptions(context.get(), entry, host.host), error);
        const int64_t startMs = TimerManager::getNowMs();
        bool reached = false;
        while (connection != nullptr && probeContinues())
        {
            // Arrived packets are taken in first, then due timers run, and flush() comes last so
            // that what both produced is sent before the wait.
            connection->receiveAvailable();
            connection->handleExpiry();
            connection->flush();
            // Tested before completion, so a connection that has already ended counts as a failure
            // even if its handshake had finished.
            if (connection->isOver())
            {
                error = connection->failure();
                break;
            }
            if (connection->handshakeCompleted())
            {
                std::array<uint8_t, ProtocolUtils::kKeyingMaterialSize> material{};
                reached =
                    connection->exportKeyingMaterial(ProtocolUtils::kExporterLabel, material.data(), material.size());
                if (!reached)
                {
                    TAVRIC_LOGD(TAG, "{%p} failback QUIC probe: SSL_export_keying_material failed for %s:%d", this,
                                name, port);
                }
                break;
            }
            if (elapsedMs(startMs) >= timeoutMs)
            {
                TAVRIC_LOGD(TAG, "{%p} failback QUIC probe: SSL_connect timeout for %s:%d after %llums", this, name,
                            port, static_cast<unsigned long long>(elapsedMs(startMs)));
                break;
            }
            // Waits at most 50 ms and less near the limit: at 4980 of 5000 ms the slice is 20. The
            // clock is read again after the check above, so the difference may be 0 or less, which
            // becomes 1 ms.
            QuicNh::waitForIo(connection.get(), failbackWaitSlice(std::min<int64_t>(50, timeoutMs - elapsedMs(startMs))));
        }
        if (connection == nullptr || (!reached && !error.empty()))
        {
            TAVRIC_LOGD(TAG, "{%p} failback QUIC probe: SSL_connect failed for %s:%d (%s)", this, name, port,
                        error.c_str());
        }
        if (connection != nullptr)
        {
            // No frame, no stream: the relay sees a handshake and a close.
            connection->close();
        }
        // The connection works on fd, so it is destroyed before the descriptor is closed.
        connection.reset();
        close(fd);
        if (reached)
        {
            TAVRIC_LOGD(TAG, "{%p} failback QUIC probe handshake OK for %s://%s:%d", this,
                        NhTracker::protocolName(host.protocol).c_str(), name, port);
            return true;
        }
    }
    TAVRIC_LOGD(TAG, "{%p} failback QUIC probe: exhausted resolved addresses for %s:%d without handshake success", this,
                name, port);
    return false;
}
