// The TLS side of a fetch: the client context with its credentials and trust anchors, the
// verification of the device's certificate, and the handshake.

#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "shared/base/Logger.h"
#include "shared/crypto/Crypto.h"
#include "shared/discovery/UrlRetriever.h"

namespace
{
    // The log tag for lines written directly through the logging macros, which the fetch's limiter
    // does not hold back by itself.
    constexpr const char* TAG = "UrlRetriever";
    constexpr int kTlsStepMs = 100;

    // Made once: every TLS connection of every retriever keeps its retriever under this index.
    int g_sslCtxIndex = -1;
    std::once_flag g_sslCtxIndexOnce;

    // Runs its body once per process, even when several retrievers prepare TLS at the same time;
    // later callers wait for a running first call and then find the index set.
    void ensureProcessSetup()
    {
        std::call_once(g_sslCtxIndexOnce, [] {
            g_sslCtxIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
            // OpenSSL writes with plain write(): a peer that goes away must not end the process.
            struct sigaction current = {};
            // Only the default action is replaced, so a SIGPIPE handler the application has
            // installed stays in place.
            if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
                std::signal(SIGPIPE, SIG_IGN);
        });
    }

    bool isIpAddress(const std::string& host)
    {
        // Sized for IPv6, the larger of the two binary forms, so either call can write its result
        // here.
        unsigned char scratch[sizeof(in6_addr)];
        return inet_pton(AF_INET, host.c_str(), scratch) == 1 || inet_pton(AF_INET6, host.c_str(), scratch) == 1;
    }

    // Takes the oldest error off this thread's OpenSSL queue, so each call yields the next one.
    // The text sits in a per-thread buffer and lasts until the same thread calls again with
    // another error queued.
    const char* openSslErrorText()
    {
        static thread_local char text[256];
        const unsigned long code = ERR_get_error();
        if (code == 0)
            return "none";
        ERR_error_string_n(code, text, sizeof(text));
        return text;
    }
}

// Keeps a copy, so the caller's object may go away afterwards; null resets to the cleared
// configuration.
void UrlRetriever::setTlsConfiguration(const ConfigurationObjects::Tls* tls)
{
    _tls.clear();
    if (tls != nullptr)
        _tls = *tls;
}

// Both old values go first, so a new certificate is never paired with an earlier key. A key is
// kept only along with a certificate: a null or empty certificate drops the key too.
void UrlRetriever::setTlsCertificateAndKeyPem(const char* certificate, const char* key)
{
    _certificatePem.clear();
    _keyPem.clear();
    if (certificate != nullptr && certificate[0] != '\0')
    {
        _certificatePem = certificate;
        if (key != nullptr && key[0] != '\0')
            _keyPem = key;
    }
}

// The vector owns one reference to each certificate, so they are freed before the pointers are
// dropped. A second call finds an empty list and does nothing.
void UrlRetriever::clearCaCertificates()
{
    for (X509* certificate : _caCertificates)
        X509_free(certificate);
    _caCertificates.clear();
}

// Fills the context's trust store from the configured PEM texts. It needs _sslCtx to exist
// already, and returns false only when no store can be created.
bool UrlRetriever::loadCaCertificates()
{
    clearCaCertificates();
    for (const std::string& pem : _tls.caCertificates)
    {
        std::unique_ptr<std::vector<X509*>> loaded(Crypto::certificateCollectionFromPem(pem.c_str()));
        if (loaded == nullptr || loaded->empty())
        {
            fetchLog(ILogger::error, "failed to load ca certificate(s) '%s' verification", pem.c_str());
            continue;
        }
        // The X509 pointers now belong to _caCertificates; the unique_ptr frees just the vector
        // that carried them.
        _caCertificates.insert(_caCertificates.end(), loaded->begin(), loaded->end());
    }
    if (_caCertificates.empty())
        Crypto::appendPlatformTrustedRootCertificatesDup(&_caCertificates);

    X509_STORE* store = X509_STORE_new();
    if (store == nullptr)
        return false;
    // The store takes its own reference to each certificate, so the ones in _caCertificates must
    // still be freed by clearCaCertificates().
    for (X509* certificate : _caCertificates)
    {
        if (X509_STORE_add_cert(store, certificate) != 1)
            fetchLog(ILogger::error, "X509_STORE_add_cert failed for ca certificate - denying access");
    }
    // Errors left by certificates that did not load or add would otherwise stay in this thread's
    // queue and be taken for those of a later call.
    ERR_clear_error();
    // The context takes ownership of the store, so it is not freed here.
    SSL_CTX_set_cert_store(_sslCtx, store);
    return true;
}

// Builds a fresh client context for a fetch, releasing any earlier one first. Each failure after
// the context is created releases it, so false leaves no half-prepared context. Plain HTTP
// succeeds at once.
bool UrlRetriever::prepareTlsClient()
{
    if (!_useTls)
        return true;
    ensureProcessSetup();
    releaseTls();
    _sslCtx = Crypto::createSslCtx(TLS_client_method());
    if (_sslCtx == nullptr)
    {
        fetchLog(ILogger::fatal, "{%p} createSslCtx() failed", static_cast<void*>(this));
        clearCaCertificates();
        return false;
    }
    std::string error;
    if (!_certificatePem.empty() &&
        !Crypto::loadTlsCtxCertificateFromBuffers(_sslCtx, _certificatePem.c_str(), _keyPem.c_str(), error))
    {
        fetchLog(ILogger::fatal, "{%p} %s", static_cast<void*>(this), error.c_str());
        releaseTls();
        clearCaCertificates();
        return false;
    }
    // Without peer verification no trust anchors are loaded and the verifier callback is not
    // installed.
    if (!_tls.verifyPeers)
    {
        SSL_CTX_set_verify(_sslCtx, SSL_VERIFY_NONE, nullptr);
        return true;
    }
    if (!loadCaCertificates())
    {
        releaseTls();
        clearCaCertificates();
        return false;
    }
    SSL_CTX_set_verify(_sslCtx, SSL_VERIFY_PEER, &UrlRetriever::cb_certificateVerifier);
    return true;
}

// OpenSSL calls this plain function during the handshake, so the object is found in two steps:
// from the store context to its SSL, then to the retriever that startTls() stored there. If either
// is missing, 0 refuses the certificate.
int UrlRetriever::cb_certificateVerifier(int preverified, X509_STORE_CTX* context)
{
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr)
    {
        TAVRIC_LOGE(TAG, "cb_clientCertificateVerifier could not get ssl object");
        return 0;
    }
    auto* retriever = static_cast<UrlRetriever*>(SSL_get_ex_data(ssl, g_sslCtxIndex));
    if (retriever == nullptr)
    {
        TAVRIC_LOGE(TAG, "cb_clientCertificateVerifier could not get UrlRetriever object");
        return 0;
    }
    return retriever->certificateVerifier(preverified, context) ? 1 : 0;
}

// Runs for certificates of the chain, not just the device's own, and possibly more than once for
// one of them. Dates and revocation are tested before OpenSSL's verdict, so a chain it accepts can
// still be refused here.
bool UrlRetriever::certificateVerifier(int preverified, X509_STORE_CTX* context)
{
    X509* certificate = X509_STORE_CTX_get_current_cert(context);
    if (certificate == nullptr)
    {
        fetchLog(ILogger::warning, "far-end did not present a certificate - denying access");
        return false;
    }
    // Tested first so that the description is built only when it will be logged.
    if (logLevelOn(ILogger::debug))
        TAVRIC_LOGD(TAG, "certificateVerifier - far-end certificate:\n%s",
                    Crypto::getCertificateDescriptor(certificate).c_str());
    switch (Crypto::checkCertificateDateValidity(certificate))
    {
    case 0: break;
    case 2: fetchLog(ILogger::error, "far-end's certificate has expired - denying access"); return false;
    case 1: fetchLog(ILogger::error, "far-end's certificate is not yet valid - denying access"); return false;
    default:
        fetchLog(ILogger::error, "far-end's certificate dates could not be verified - denying access");
        return false;
    }
    if (_tls.isSerialRevoked(Crypto::getCertificateSerial(certificate, "")))
    {
        fetchLog(ILogger::error, "far-end's certificate is on the revocation list - denying access");
        return false;
    }
    if (preverified == 1)
        return true;
    const int error = X509_STORE_CTX_get_error(context);
    const bool selfSigned =
        error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
    // The allowance covers just the two self-signed errors. Another error, such as a name
    // mismatch, comes with its own code and is still refused.
    if (selfSigned && _tls.allowSelfSignedCertificates)
        return true;
    if (selfSigned)
        fetchLog(ILogger::error, "far-end presented a self-signed certificate - denying access");
    else
        fetchLog(ILogger::error, "X509_verify_cert returned %d, errorCode=%d, msg=%s - denying access", preverified,
                 error, X509_verify_cert_error_string(error));
    return false;
}

// Drops this object's reference to the context; an SSL made from it holds its own. Clearing the
// pointer makes repeated calls harmless.
void UrlRetriever::releaseTls()
{
    if (_sslCtx != nullptr)
    {
        SSL_CTX_free(_sslCtx);
        _sslCtx = nullptr;
    }
}

// Sets up the connection's TLS object on the connected socket, then runs the handshake. The
// retriever and the expected name must be set before that, because the verifier and the name check
// use them while it runs. Failures before handshake() set no failure reason here.
bool UrlRetriever::startTls()
{
    _ssl = SSL_new(_sslCtx);
    if (_ssl == nullptr)
    {
        fetchLog(ILogger::error, "{%p} SSL_new() failed", static_cast<void*>(this));
        return false;
    }
    if (_tls.verifyPeers)
    {
        if (SSL_set_ex_data(_ssl, g_sslCtxIndex, this) != 1)
        {
            fetchLog(ILogger::error, "{%p} SSL_set_ex_data() failed err=%d", static_cast<void*>(this), g_sslCtxIndex);
            return false;
        }
        // The chain proves only that someone is trusted: the name ties it to the device asked for.
        const bool nameSet = !_tls.verifyHostName || _host.empty() ||
                             (isIpAddress(_host) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(_ssl), _host.c_str())
                                                 : SSL_set1_host(_ssl, _host.c_str())) == 1;
        // Both setters return 1 on success. The name counts as set without calling them when name
        // checking is off or no host is given.
        if (!nameSet)
        {
            fetchLog(ILogger::error, "{%p} cannot set the expected peer name '%s'", static_cast<void*>(this),
                     _host.c_str());
            return false;
        }
    }
    if (SSL_set_fd(_ssl, _socket) != 1)
    {
        fetchLog(ILogger::error, "{%p} SSL_set_fd() failed", static_cast<void*>(this));
        return false;
    }
    // Sends the host name in the handshake, so a server with several certificates can choose the
    // right one.
    if (!_host.empty() && SSL_set_tlsext_host_name(_ssl, _host.c_str()) != 1)
    {
        fetchLog(ILogger::error, "{%p} SSL_set_tlsext_host_name('%s') failed", static_cast<void*>(this), _host.c_str());
        return false;
    }
    return handshake();
}

// Repeats SSL_connect until it succeeds, fails for good, or the fetch is stopped or out of time.
// The queue is emptied first because SSL_get_error also looks at it and could misread an old
// error.
bool UrlRetriever::handshake()
{
    ERR_clear_error();
    while (_running.load() && withinBudget())
    {
        const int result = SSL_connect(_ssl);
        if (result == 1)
            return true;
        const int error = SSL_get_error(_ssl, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        {
            // The next SSL_connect call resumes where this one paused, once the socket is ready in
            // the direction it asked for.
            if (!waitForSocket(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT))
            {
                fetchLog(ILogger::warning, "{%p} SSL_connect timeout after %u ms", static_cast<void*>(this),
                         _maxOperationTimeMs);
                fail(FailureReason::tls_handshake_timeout);
                return false;
            }
            continue;
        }
        const bool written =
            fetchLog(ILogger::error, "{%p} SSL_connect() failed cret=%d ssl_err=%d host='%s' openssl_err=%s",
                     static_cast<void*>(this), result, error, _host.c_str(), openSslErrorText());
        // The rest of OpenSSL's queue belongs to that line: written with it, or dropped with it.
        for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error())
        {
            char text[256];
            ERR_error_string_n(code, text, sizeof(text));
            if (written)
                TAVRIC_LOGE(TAG, "{%p} OpenSSL: %s", static_cast<void*>(this), text);
        }
        fail(FailureReason::tls_handshake_failure);
        return false;
    }
    // Reached when the budget runs out or _running is cleared, so a stopped fetch also ends as a
    // handshake timeout.
    fetchLog(ILogger::error, "{%p} SSL_connect exceeded max operation time", static_cast<void*>(this));
    fail(FailureReason::tls_handshake_timeout);
    return false;
}

// Watches the handshake state in steps of 100 ms without advancing it. The stop flag and budget
// decide the result, so a handshake that finishes during a sleep that outlasts the budget still
// returns false.
bool UrlRetriever::waitForHandshake()
{
    while (_running.load() && withinBudget() && !SSL_is_init_finished(_ssl))
        std::this_thread::sleep_for(std::chrono::milliseconds(kTlsStepMs));
    return _running.load() && withinBudget();
}
