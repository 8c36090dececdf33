/*
 * Opens a QUIC connection to a relay over a connected UDP socket and returns it wrapped as a
 * session, or null on failure. The TLS credentials are prepared beforehand and found in the reader
 * state; without them no attempt is made. The handshake is then driven by a polling loop that ends
 * in success, failure, timeout or a stop request. Before success is reported, keying material is
 * exported from the TLS session and stored under a lock.
 */
#include <algorithm>
#include <array>

#include <arpa/inet.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "nhleaf/LeafReaderState.h"
#include "nhleaf/QuicNh.h"
#include "nhleaf/QuicSession.h"
#include "shared/base/Logger.h"
#include "shared/crypto/Crypto.h"
#include "shared/runtime/TimerManager.h"
#include "shared/util/UtilsNetwork.h"

namespace
{
    constexpr const char* TAG = "Leaf";
    // Upper bound on one wait in the handshake loop, so a stop request is noticed within about
    // this time.
    constexpr int kHandshakeWaitMs = 50;
}

QuicCredentials Leaf::makeQuicContext(const NhTracker& tracker, const char* host, int port, const char* what) const
{
    const ConfigurationObjects::Nexhub& entry = tracker.entry();
    QuicCredentials credentials = QuicNh::createClientCtx();
    if (credentials == nullptr)
    {
        TAVRIC_LOGE(TAG, "{%p} %screateClientCtx failed for %s:%d", this, what, host, port);
        return nullptr;
    }
    std::string error;
    if (!QuicNh::loadCertificate(credentials.get(), entry.certificate, entry.certificateKey, error))
    {
        TAVRIC_LOGE(TAG, "{%p} %s%s for %s:%d", this, what, error.c_str(), host, port);
        return nullptr;
    }
    if (entry.verifyPeer && !QuicNh::addTrustedCertificates(credentials.get(), tracker.getCaCertificates()))
    {
        TAVRIC_LOGE(TAG, "{%p} %scannot trust the CA certificates of %s:%d", this, what, host, port);
        return nullptr;
    }
    return credentials;
}

// The options carry a bare handle. The credentials stay with the caller and must outlive the
// connection, as GnuTLS keeps using them.
QuicConnection::ClientOptions Leaf::quicClientOptions(gnutls_certificate_credentials_t credentials,
                                                      const ConfigurationObjects::Nexhub& entry,
                                                      const std::string& host)
{
    QuicConnection::ClientOptions options;
    options.credentials = credentials;
    options.serverName = entry.sni;
    options.verifyPeer = entry.verifyPeer;
    options.verifyName = entry.sni.empty() ? host : entry.sni;
    return options;
}

std::unique_ptr<RelayConnection> Leaf::tryQuicConnect(ReaderState& state, const sockaddr_storage* address,
                                                      const char* addressText)
{
    if (address == nullptr || state.quicContext == nullptr)
    {
        return nullptr;
    }
    const ConfigurationObjects::Nexhub& entry = state.tracker->entry();
    const char* protocol = state.protocolName();
    const char* host = state.host.host.c_str();
    const int port = state.host.port;
    closeSocket();

    const int fd = QuicNh::createUdpSocket(address->ss_family);
    if (fd < 0)
    {
        TAVRIC_LOGE(TAG, "{%p} QUIC UDP socket() failed for %s://%s:%d", this, protocol, host, port);
        return nullptr;
    }
    QuicNh::applySocketTtl(fd, entry.tcpTxOptions.ttl);
    Utils::setSocketTransmitPriority(fd, entry.tcpTxOptions.priority, 0, 0, 0);
    if (!QuicNh::udpConnect(fd, address))
    {
        TAVRIC_LOGE(TAG, "{%p} QUIC UDP connect() failed for %s://%s:%d", this, protocol, host, port);
        close(fd);
        return nullptr;
    }
    // Until here the descriptor is closed directly; from now on the Leaf holds it and failures go
    // through closeSocket().
    publishSocket(fd);

    std::string error;
    std::unique_ptr<QuicConnection> connection =
        QuicConnection::connect(fd, quicClientOptions(state.quicContext.get(), entry, state.host.host), error);
    if (connection == nullptr)
    {
        TAVRIC_LOGE(TAG, "{%p} QUIC set-up failed for %s://%s:%d: %s", this, protocol, host, port, error.c_str());
        closeSocket();
        return nullptr;
    }

    const int64_t startMs = TimerManager::getNowMs();
    const int64_t timeoutMs = static_cast<int64_t>(entry.connectionTimeoutSecs) * 1000;
    while (keepReading())
    {
        // Flushing comes last so that packets prompted by received data or by an expired timer
        // leave before the loop waits.
        connection->receiveAvailable();
        connection->handleExpiry();
        connection->flush();
        // isOver() is tested too, because a connection may complete its handshake and end in the
        // same round; that falls to the failure branch.
        if (connection->handshakeCompleted() && !connection->isOver())
        {
            std::array<uint8_t, ProtocolUtils::kKeyingMaterialSize> material{};
            if (!connection->exportKeyingMaterial(ProtocolUtils::kExporterLabel, material.data(), material.size()))
            {
                _securityError = true;
                TAVRIC_LOGE(TAG, "{%p} QUIC SSL_export_keying_material() failed for %s://%s:%d", this, protocol, host,
                            port);
                break;
            }
            {
                // The export went to a local first, so the lock covers just a copy and a failed
                // export leaves the stored material unchanged.
                std::lock_guard<std::mutex> guard(_keyingLock);
                _keyingMaterial = material;
            }
            const std::vector<uint8_t> der = connection->peerCertificateDer();
            // d2i_X509() moves the pointer it is given, hence a separate cursor. The certificate
            // is decoded just for the log: an empty or undecodable one leaves the connection
            // untouched.
            const unsigned char* cursor = der.data();
            X509* peer = der.empty() ? nullptr : d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
            if (peer != nullptr)
            {
                TAVRIC_LOGD(TAG, "far-end QUIC certificate:\n%s", Crypto::getCertificateDescriptor(peer).c_str());
                X509_free(peer);
            }
            TAVRIC_LOGD(TAG, "{%p} connected nh QUIC to %s://%s:%d (%s)", this, protocol, host, port,
                        addressText != nullptr ? addressText : "");
            state.connectMs = 0;
            return std::make_unique<QuicSession>(std::move(connection));
        }
        if (connection->isOver())
        {
            TAVRIC_LOGE(TAG, "{%p} QUIC SSL_connect() failed for %s://%s:%d, rc=%d, sslErr=%d, quic=%s", this, protocol,
                        host, port, -1, connection->isTlsFailure() ? SSL_ERROR_SSL : SSL_ERROR_SYSCALL,
                        connection->failure().c_str());
            break;
        }
        const int64_t elapsed = TimerManager::getNowMs() - startMs;
        if (elapsed >= timeoutMs)
        {
            TAVRIC_LOGE(TAG, "{%p} QUIC SSL_connect() timeout for %s://%s:%d after %llums", this, protocol, host, port,
                        static_cast<unsigned long long>(elapsed));
            break;
        }
        // Does not ask to wait past the deadline: with a 10000 ms timeout and 9980 ms elapsed it
        // waits 20 ms, not 50. The check above keeps the value positive.
        QuicNh::waitForIo(connection.get(), static_cast<int>(std::min<int64_t>(kHandshakeWaitMs, timeoutMs - elapsed)));
    }
    // Order matters: the connection is closed and destroyed while its descriptor is still open,
    // and the socket goes afterwards.
    connection->close();
    connection.reset();
    closeSocket();
    return nullptr;
}
