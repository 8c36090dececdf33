#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "configuration/policy/Tls.h"
#include "shared/base/LogRateLimiter.h"
#include "shared/base/Logger.h"
#include "shared/runtime/TavricSemaphore.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_st X509;
typedef struct x509_store_ctx_st X509_STORE_CTX;

// Fetches one document over HTTP/1.1, plain or over TLS, on a thread of its own ("urlRetriever")
// within a time budget, and reports the end of every fetch to its completion callback.
class UrlRetriever
{
public:
    enum class FailureReason : int
    {
        none = 0,
        setup_failure = 1,
        connect_timeout = 2,
        connect_failure = 3,
        tls_handshake_timeout = 4,
        tls_handshake_failure = 5,
        write_timeout = 6,
        write_failure = 7,
        read_timeout = 8,
        read_failure = 9,
        parse_failure = 10,
        internal_failure = 11
    };

    using CompletionCb = std::function<void(UrlRetriever*)>;

    static constexpr uint32_t kDefaultMaxOperationTimeMs = 5000;
    // A device cannot make us buffer more than this unless the owner raises it.
    static constexpr size_t kDefaultMaxBodyBytes = 1024 * 1024;

    UrlRetriever();
    virtual ~UrlRetriever();
    UrlRetriever(const UrlRetriever&) = delete;
    UrlRetriever& operator=(const UrlRetriever&) = delete;

    void setHost(const char* host) { _host = host != nullptr ? host : ""; }
    void setPort(int port) { _port = port; }
    void setUri(const char* uri) { _uri = uri != nullptr ? uri : ""; }
    void setUseTls(bool useTls) { _useTls = useTls; }
    void setTlsConfiguration(const ConfigurationObjects::Tls* tls);
    void setTlsCertificateAndKeyPem(const char* certificate, const char* key);
    void setHttpMethod(const char* method);
    void setPostEntityBody(const std::string& body) { _entityBody = body; }
    void appendRequestHeader(const std::string& line);
    void clearExtraRequestHeaders() { _extraHeaders.clear(); }
    void setMaxOperationTimeMs(uint32_t ms) { _maxOperationTimeMs = ms; }
    void setMaxBodyBytes(size_t bytes) { _maxBodyBytes = bytes; }
    // Every line of a fetch at warning level or above then goes through this limiter: an owner
    // that fetches what peers name hands all its fetches one.
    void setLogLimiter(std::shared_ptr<SharedLogRateLimiter> limiter) { _logLimiter = std::move(limiter); }
    void setCompletionCb(CompletionCb callback) { _completionCb = std::move(callback); }
    void setApplicationCtx(void* context) { _applicationCtx = context; }
    void* getApplicationCtx() const { return _applicationCtx; }

    int getHttpStatus() const { return _httpStatus; }
    const char* getBody() const { return _body.c_str(); }
    size_t getBodySize() const { return _body.size(); }
    // Moves the body out, for a completion that keeps it while the fetch waits to be deleted.
    std::string takeBody()
    {
        std::string body;
        body.swap(_body);
        return body;
    }
    FailureReason getLastFailureReason() const { return _failureReason; }
    static const char* failureReasonToString(FailureReason reason);
    const std::string& getHost() const { return _host; }
    int getPort() const { return _port; }
    const std::string& getUri() const { return _uri; }
    bool getUseTls() const { return _useTls; }

    void clearCaCertificates();

    // False, with no thread and no callback, when the target is unsafe, TLS cannot be prepared or
    // no thread can be made.
    bool beginFetch();
    bool fetchSynchronously();
    // Stops a fetch and waits for its thread; returns at once when none runs.
    void cancel();

private:
    static int cb_certificateVerifier(int preverified, X509_STORE_CTX* context);
    bool certificateVerifier(int preverified, X509_STORE_CTX* context);

    void resolveTarget();
    bool requestTargetIsSafe() const;
    bool prepareTlsClient();
    bool loadCaCertificates();
    void fetchThread();
    bool connectOnce();
    bool connectSocket();
    bool startTls();
    bool handshake();
    bool sendRequest();
    bool readResponse();
    bool waitForHandshake();
    std::string requestText() const;
    bool absorbHeaderBlock(const std::string& received, bool& complete, size_t& headerLength, size_t& contentLength);

    bool withinBudget() const;
    int remainingMs() const;
    // poll() for the events within the rest of the budget; true when ready.
    bool waitForSocket(short events) const;
    void fail(FailureReason reason) { _failureReason = reason; }
    // Writes the line unless the limiter holds it back (then its count grows); true when written.
    bool fetchLog(ILogger::Level level, const char* format, ...) const TAVRIC_PRINTF_FORMAT(3, 4);
    void closeConnection();
    void releaseTls();

    std::string _host;
    int _port = 0;
    std::string _uri;
    bool _useTls = false;
    ConfigurationObjects::Tls _tls;
    std::string _certificatePem;
    std::string _keyPem;
    std::vector<X509*> _caCertificates;
    std::string _httpMethod = "GET";
    std::string _entityBody;
    std::vector<std::string> _extraHeaders;
    uint32_t _maxOperationTimeMs = kDefaultMaxOperationTimeMs;
    size_t _maxBodyBytes = kDefaultMaxBodyBytes;
    std::shared_ptr<SharedLogRateLimiter> _logLimiter;
    CompletionCb _completionCb;
    void* _applicationCtx = nullptr;

    int _httpStatus = 0;
    std::string _body;
    FailureReason _failureReason = FailureReason::none;

    std::atomic<bool> _running{false};
    int64_t _startMs = 0;
    // The socket is closed by the fetch thread; cancel only shuts it down, under this lock.
    std::mutex _socketLock;
    int _socket = -1;
    SSL_CTX* _sslCtx = nullptr;
    SSL* _ssl = nullptr;
    std::thread _thread;
    TavricSemaphore _ended;
};
