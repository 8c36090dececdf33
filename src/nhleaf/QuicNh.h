#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <openssl/x509.h>
#include <sys/socket.h>

class QuicConnection;

struct QuicCredentialsDeleter
{
    void operator()(gnutls_certificate_credentials_t credentials) const
    {
        gnutls_certificate_free_credentials(credentials);
    }
};
// What a QUIC end presents and trusts (GnuTLS certificate credentials).
using QuicCredentials =
    std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, QuicCredentialsDeleter>;

// The relay link's QUIC transport helpers over ngtcp2 and GnuTLS: availability, the ALPN list,
// client and server credentials, addresses, the UDP socket, and the waits a non-blocking QUIC
// connection needs.
namespace QuicNh
{
    // False in FIPS mode: GnuTLS is outside the FIPS set-up.
    bool isAvailable();

    // The ALPN list in wire form: one length byte and "zqv-nexhub-v1".
    const unsigned char* alpnWire(unsigned* length);
    bool setClientAlpn(gnutls_session_t session);
    // 0 (use *selected) when the offered wire-form list holds our word, else 2 (a fatal alert).
    int selectAlpn(const unsigned char* offered, unsigned offeredLength, const unsigned char** selected,
                   unsigned char* selectedLength);
    // Our word, required: a client offering none of it fails its handshake.
    bool setServerAlpn(gnutls_session_t session);

    QuicCredentials createClientCtx();
    QuicCredentials createServerCtx(const std::string& certificatePem, const std::string& keyPem);
    // A certificate and key in PEM; false with the reason in error.
    bool loadCertificate(gnutls_certificate_credentials_t credentials, const std::string& certificatePem,
                         const std::string& keyPem, std::string& error);
    // The given CA certificates, the system's anchors and the cached trusted roots.
    bool addTrustedCertificates(gnutls_certificate_credentials_t credentials, const std::vector<X509*>& certificates);

    // An IPv4 or IPv6 address as ngtcp2 takes it (pointing into the address); false otherwise.
    bool makePeerAddr(const sockaddr_storage* address, ngtcp2_addr* out);

    int createUdpSocket(int family);
    bool udpConnect(int fd, const sockaddr_storage* address);
    // A ttl of 0 or below becomes 64.
    int applySocketTtl(int fd, int ttl);

    // What to wait for and how long: bounded by the connection's next timer and by maxMs.
    void prepareIoWait(const QuicConnection* connection, int maxMs, int& fd, int& waitMs, bool& wantRead,
                       bool& wantWrite);
    void performIoWait(int fd, int waitMs, bool wantRead, bool wantWrite);
    bool waitForIo(const QuicConnection* connection, int maxMs);
}
