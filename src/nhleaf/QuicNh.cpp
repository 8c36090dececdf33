/*
 * Gives the QUIC link its TLS and socket groundwork: the ALPN word, GnuTLS credentials, peer
 * addresses, UDP sockets and the wait for the next datagram or timer. Client and server sessions
 * take their word from one static list in wire form, and the server also checks the raw client
 * hello against it through selectAlpn. Both credential builders ask isAvailable first, so they
 * yield null when Crypto reports FIPS 140 validation. Waiting runs in two steps: prepareIoWait
 * turns the connection's state into plain values, then performIoWait blocks on those alone.
 */
#include "nhleaf/QuicNh.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "nhleaf/ProtocolUtils.h"
#include "nhleaf/QuicConnection.h"
#include "shared/base/Logger.h"
#include "shared/crypto/Crypto.h"
#include "shared/util/UtilsNetwork.h"

namespace
{
    constexpr const char* TAG = "QuicNh";
    constexpr int kDefaultTtl = 64;

    // The subprotocol word in ALPN wire form, one length byte and then the word without a
    // terminator: "abc" becomes 03 61 62 63 with length 4. The buffer limits the word to 63 bytes;
    // the copy does not check this.
    struct AlpnList
    {
        AlpnList()
        {
            const size_t word = std::strlen(ProtocolUtils::kSubprotocol);
            bytes[0] = static_cast<unsigned char>(word);
            std::memcpy(bytes + 1, ProtocolUtils::kSubprotocol, word);
            length = static_cast<unsigned>(word + 1);
        }
        unsigned char bytes[64] = {};
        unsigned length = 0;
    };

    // Built on first use and kept until the process ends, so pointers handed out by alpnWire and
    // ourWord stay valid.
    const AlpnList& alpnList()
    {
        static const AlpnList list;
        return list;
    }

    // GnuTLS wants the bare word and writes the length byte itself, so the first byte is skipped
    // here. The cast is there only because the datum's field is not const.
    gnutls_datum_t ourWord()
    {
        const AlpnList& list = alpnList();
        return gnutls_datum_t{const_cast<unsigned char*>(list.bytes + 1), list.length - 1};
    }

    constexpr unsigned kAlpnExtension = 16;

    // Refuses, before any answer, a client hello whose ALPN list lacks our word.
    int checkOfferedAlpn(void* refused, unsigned type, const unsigned char* data, unsigned length)
    {
        if (type != kAlpnExtension)
        {
            return 0;
        }
        const unsigned char* selected = nullptr;
        unsigned char selectedLength = 0;
        // The extension body starts with a two-byte list length, which is skipped; selectAlpn then
        // walks the length-prefixed names.
        const bool listed = length >= 2 && QuicNh::selectAlpn(data + 2, length - 2, &selected, &selectedLength) == 0;
        *static_cast<bool*>(refused) = !listed;
        // Zero even for a refusal: the verdict travels through refused, and a negative value would
        // read as a parse error.
        return 0;
    }

    int onClientHello(gnutls_session_t, unsigned, unsigned, unsigned, const gnutls_datum_t* message)
    {
        bool refused = true; // no ALPN at all is refused too
        if (gnutls_ext_raw_parse(&refused, checkOfferedAlpn, message, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO) < 0)
        {
            return GNUTLS_E_NO_APPLICATION_PROTOCOL;
        }
        return refused ? GNUTLS_E_NO_APPLICATION_PROTOCOL : 0;
    }
}

namespace QuicNh
{
    bool isAvailable() { return !Crypto::isFips140Validated(); }

    const unsigned char* alpnWire(unsigned* length)
    {
        const AlpnList& list = alpnList();
        if (length != nullptr)
        {
            *length = list.length;
        }
        return list.bytes;
    }

    bool setClientAlpn(gnutls_session_t session)
    {
        if (session == nullptr)
        {
            return false;
        }
        gnutls_datum_t word = ourWord();
        return gnutls_alpn_set_protocols(session, &word, 1, GNUTLS_ALPN_MANDATORY) == GNUTLS_E_SUCCESS;
    }

    // Walks the offered names for an exact match. With our word "abc" and the offer 02 68 33 03 61
    // 62 63, the first name does not match, at moves from 0 to 3, and the second is found. On
    // success selected points into the offered buffer, so it lives no longer than that buffer;
    // otherwise the outputs stay untouched and 2 is returned.
    int selectAlpn(const unsigned char* offered, unsigned offeredLength, const unsigned char** selected,
                   unsigned char* selectedLength)
    {
        const AlpnList& list = alpnList();
        unsigned at = 0;
        while (offered != nullptr && at < offeredLength)
        {
            const unsigned word = offered[at];
            // An empty name, or one running past the end, ends the walk, so the comparison below
            // never reads beyond offeredLength.
            if (word == 0 || at + 1 + word > offeredLength)
            {
                break;
            }
            if (word == list.length - 1 && std::memcmp(offered + at + 1, list.bytes + 1, word) == 0)
            {
                if (selected != nullptr)
                {
                    *selected = offered + at + 1;
                }
                if (selectedLength != nullptr)
                {
                    *selectedLength = static_cast<unsigned char>(word);
                }
                return 0;
            }
            at += 1 + word;
        }
        return 2;
    }

    bool setServerAlpn(gnutls_session_t session)
    {
        if (session == nullptr)
        {
            return false;
        }
        gnutls_datum_t word = ourWord();
        if (gnutls_alpn_set_protocols(session, &word, 1, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE) !=
            GNUTLS_E_SUCCESS)
        {
            return false;
        }
        // PRE runs the check before GnuTLS processes the hello. A session holds one such hook, so
        // setting another later would replace this one.
        gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE, onClientHello);
        return true;
    }

    QuicCredentials createClientCtx()
    {
        gnutls_certificate_credentials_t credentials = nullptr;
        if (!isAvailable() || gnutls_certificate_allocate_credentials(&credentials) != GNUTLS_E_SUCCESS)
        {
            TAVRIC_LOGE(TAG, "QUIC client credentials are not available");
            return nullptr;
        }
        return QuicCredentials(credentials);
    }

    QuicCredentials createServerCtx(const std::string& certificatePem, const std::string& keyPem)
    {
        gnutls_certificate_credentials_t raw = nullptr;
        if (!isAvailable() || gnutls_certificate_allocate_credentials(&raw) != GNUTLS_E_SUCCESS)
        {
            TAVRIC_LOGE(TAG, "QUIC server credentials are not available");
            return nullptr;
        }
        QuicCredentials credentials(raw);
        std::string error;
        if (!loadCertificate(raw, certificatePem, keyPem, error))
        {
            TAVRIC_LOGE(TAG, "%s", error.c_str());
            return nullptr;
        }
        return credentials;
    }

    bool loadCertificate(gnutls_certificate_credentials_t credentials, const std::string& certificatePem,
                         const std::string& keyPem, std::string& error)
    {
        // Only both empty counts as no certificate; if just one is missing, GnuTLS gets the pair
        // and its error is reported.
        if (certificatePem.empty() && keyPem.empty())
        {
            return true; // a relay that asks for none gets none
        }
        const gnutls_datum_t certificate{reinterpret_cast<unsigned char*>(const_cast<char*>(certificatePem.data())),
                                         static_cast<unsigned>(certificatePem.size())};
        const gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(keyPem.data())),
                                 static_cast<unsigned>(keyPem.size())};
        const int rc =
            gnutls_certificate_set_x509_key_mem2(credentials, &certificate, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
        if (rc < 0)
        {
            error = std::string("cannot load the client certificate and key: ") + gnutls_strerror(rc);
            return false;
        }
        return true;
    }

    // A certificate that fails makes the result false but does not stop the rest. The system store
    // and the cached CA certificates are added as well, and their outcome does not affect the
    // result. The X509 objects stay with the caller.
    bool addTrustedCertificates(gnutls_certificate_credentials_t credentials, const std::vector<X509*>& certificates)
    {
        bool ok = true;
        for (X509* certificate : certificates)
        {
            unsigned char* der = nullptr;
            // With der null, OpenSSL allocates the output buffer, hence the OPENSSL_free once
            // GnuTLS has taken its copy.
            const int length = i2d_X509(certificate, &der);
            if (length <= 0)
            {
                ok = false;
                continue;
            }
            const gnutls_datum_t datum{der, static_cast<unsigned>(length)};
            // The call stands left of && so that it still runs after an earlier failure.
            ok = gnutls_certificate_set_x509_trust_mem(credentials, &datum, GNUTLS_X509_FMT_DER) >= 0 && ok;
            OPENSSL_free(der);
        }
        gnutls_certificate_set_x509_system_trust(credentials);
        std::string cached;
        Crypto::appendCachedCaCertificatesAsPem(cached);
        if (!cached.empty())
        {
            const gnutls_datum_t datum{reinterpret_cast<unsigned char*>(cached.data()),
                                       static_cast<unsigned>(cached.size())};
            gnutls_certificate_set_x509_trust_mem(credentials, &datum, GNUTLS_X509_FMT_PEM);
        }
        return ok;
    }

    // Copies nothing: out points at the caller's address, which must outlive it.
    bool makePeerAddr(const sockaddr_storage* address, ngtcp2_addr* out)
    {
        if (address == nullptr || out == nullptr)
        {
            return false;
        }
        if (address->ss_family != AF_INET && address->ss_family != AF_INET6)
        {
            return false;
        }
        out->addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(address));
        // The length must fit the family, not the larger sockaddr_storage.
        out->addrlen = address->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        return true;
    }

    int createUdpSocket(int family)
    {
        const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
        {
            return -1;
        }
        Utils::setSocketReuseAddr(fd, true);
        Utils::setSigNoPipe(fd);
        return fd;
    }

    // Connecting a UDP socket sends nothing; it fixes the peer, so the kernel drops datagrams from
    // other addresses.
    bool udpConnect(int fd, const sockaddr_storage* address)
    {
        if (address == nullptr || fd < 0)
        {
            return false;
        }
        const socklen_t length = address->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        return connect(fd, reinterpret_cast<const sockaddr*>(address), length) == 0;
    }

    int applySocketTtl(int fd, int ttl) { return Utils::setSocketTransmitTtl(fd, ttl <= 0 ? kDefaultTtl : ttl); }

    // Touches the connection only here, so an owner that serialises calls with a lock can release
    // it before performIoWait. A null connection leaves fd at -1, which turns the wait into a
    // plain sleep.
    void prepareIoWait(const QuicConnection* connection, int maxMs, int& fd, int& waitMs, bool& wantRead,
                       bool& wantWrite)
    {
        waitMs = std::max(0, maxMs);
        fd = -1;
        wantRead = true;
        wantWrite = false;
        if (connection == nullptr)
        {
            return;
        }
        const int64_t untilTimer = connection->msUntilExpiry();
        if (untilTimer >= 0)
        {
            // The earlier of timer and limit wins: with maxMs 100, a timer due in 30 gives 30 and
            // one due in 250 gives 100. No timer (-1) keeps the limit.
            waitMs = static_cast<int>(std::min<int64_t>(untilTimer, waitMs));
        }
        fd = connection->fd();
    }

    void performIoWait(int fd, int waitMs, bool wantRead, bool wantWrite)
    {
        if (waitMs <= 0)
        {
            return;
        }
        if (fd < 0)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
            return;
        }
        pollfd entry{fd, static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0};
        // The result is dropped, so readiness, timeout and an interrupting signal look alike; the
        // caller has to try reading and check the timers afterwards.
        poll(&entry, 1, waitMs);
    }

    // False means only that there was no connection; true does not say that anything arrived.
    bool waitForIo(const QuicConnection* connection, int maxMs)
    {
        if (connection == nullptr)
        {
            return false;
        }
        int fd = -1;
        int waitMs = 0;
        bool wantRead = false;
        bool wantWrite = false;
        prepareIoWait(connection, maxMs, fd, waitMs, wantRead, wantWrite);
        performIoWait(fd, waitMs, wantRead, wantWrite);
        return true;
    }
}
