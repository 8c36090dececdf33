/*
 * Fetches a document over HTTP or HTTPS on a non-blocking socket, either on a thread of its own or
 * on the caller's. Both ways resolve and check the target, connect, send the request and read the
 * response, leaving status, body and failure reason in the object. One time budget, counted from
 * the start of the fetch, spans these steps, and socket waits are cut into short polls that also
 * watch the running flag. A lock guards the descriptor so that another thread can cancel; the
 * request and result fields have none here, so set them before a fetch and read them after it.
 */
#include "shared/discovery/UrlRetriever.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "shared/base/Logger.h"
#include "shared/base/Platform.h"
#include "shared/base/UtilsBasics.h"
#include "shared/crypto/Crypto.h"
#include "shared/crypto/CryptoThreadEnd.h"
#include "shared/util/UtilsHttp.h"
#include "shared/util/UtilsNetwork.h"

namespace
{
    constexpr const char* TAG = "UrlRetriever";
    constexpr int kStepMs = 100;
    constexpr int64_t kPauseStepMs = 1500;
    constexpr int64_t kPauseCapMs = 28500;
    constexpr size_t kReadChunk = 8192;
    constexpr size_t kMaxHeaders = 64;
    constexpr size_t kMaxContentLengthText = 63;

    // The text is a slice of the receive buffer with no terminator, so its length is compared
    // before the characters are.
    bool startsWithNoCase(const char* text, size_t length, const char* prefix)
    {
        const size_t prefixLength = std::strlen(prefix);
        return length >= prefixLength && strncasecmp(text, prefix, prefixLength) == 0;
    }

    // CR, LF, space or another control byte would change the request line or add headers.
    bool isSafeRequestText(const std::string& text)
    {
        // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative
        // and count as a control byte. Empty text passes.
        return std::none_of(text.begin(), text.end(),
                            [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; });
    }

    // A whole decimal below 2^32, else 0; a value of more than 63 characters counts as none.
    size_t contentLengthOf(const char* value, size_t length)
    {
        if (length == 0 || length > kMaxContentLengthText)
            return 0;
        uint64_t result = 0;
        for (size_t i = 0; i < length; ++i)
        {
            if (value[i] < '0' || value[i] > '9')
                return 0;
            // The check after each digit holds the result below 2^32, so the next multiplication
            // by ten cannot overflow 64 bits. "4294967295" is kept, "4294967296" gives 0.
            result = result * 10 + static_cast<uint64_t>(value[i] - '0');
            if (result > UINT32_MAX)
                return 0;
        }
        return static_cast<size_t>(result);
    }
}

UrlRetriever::UrlRetriever() { _tls.clear(); }

UrlRetriever::~UrlRetriever()
{
    // Comes first because the fetch thread uses the TLS state released below, and because
    // destroying a joinable std::thread ends the process.
    cancel();
    clearCaCertificates();
    releaseTls();
}

// Returns whether the limiter let the line through, which is true even when the level is switched
// off and nothing is written. The limiter is asked before the level, so suppressed levels count
// against it too. Text beyond 1023 characters is cut.
bool UrlRetriever::fetchLog(ILogger::Level level, const char* format, ...) const
{
    std::string suffix;
    if (_logLimiter != nullptr && !_logLimiter->admit(Utils::getTickMs(), &suffix))
        return false;
    if (!logLevelOn(level))
        return true;
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    TAVRIC_LOG_AT(level, TAG, "%s%s", text, suffix.c_str());
    return true;
}

const char* UrlRetriever::failureReasonToString(FailureReason reason)
{
    // Indexed by the enum's numeric value, so the names must stay in the order of FailureReason. A
    // value outside the table reads "unknown".
    static constexpr const char* kNames[] = {"none",
                                             "setup_failure",
                                             "connect_timeout",
                                             "connect_failure",
                                             "tls_handshake_timeout",
                                             "tls_handshake_failure",
                                             "write_timeout",
                                             "write_failure",
                                             "read_timeout",
                                             "read_failure",
                                             "parse_failure",
                                             "internal_failure"};
    const int index = static_cast<int>(reason);
    return index >= 0 && index < static_cast<int>(std::size(kNames)) ? kNames[index] : "unknown";
}

void UrlRetriever::setHttpMethod(const char* method)
{
    _httpMethod = method != nullptr && method[0] != '\0' ? method : "GET";
}

// Takes the line without its CR LF, which requestText adds. An empty line is ignored because it
// would end the header block early and turn later headers into body.
void UrlRetriever::appendRequestHeader(const std::string& line)
{
    if (!line.empty())
        _extraHeaders.push_back(line);
}

void UrlRetriever::resolveTarget()
{
    if ((!_host.empty() && _port > 0) || _uri.empty())
        return;
    // The parser writes into its input and its results point there, so it works on a copy that
    // must outlive the uses of url below.
    std::string text = _uri;
    yuarel url;
    if (yuarel_parse(&url, text.data()) != 0)
        return;
    if (url.host != nullptr)
        _host = url.host;
    _port = url.port;
    const bool https = url.scheme != nullptr && strcasecmp(url.scheme, "https") == 0;
    // No port in the URL, or one that parsed to 0, takes the scheme's default.
    if (_port <= 0)
    {
        if (https)
        {
            _port = 443;
            _useTls = true;
        }
        else if (url.scheme != nullptr && strcasecmp(url.scheme, "http") == 0)
        {
            _port = 80;
            _useTls = false;
        }
    }
    else if (https)
    {
        _useTls = true;
    }
    // The parser strips the leading slash, so it is put back; a URL without a path asks for "/".
    _uri = std::string("/") + (url.path != nullptr ? url.path : "");
}

bool UrlRetriever::requestTargetIsSafe() const
{
    // A port outside 16 bits would reach another port.
    if (!Utils::networkPort(_port, true))
    {
        fetchLog(ILogger::error, "{%p} refusing a request to port %d: not a port (0..65535)",
                 static_cast<const void*>(this), _port);
        return false;
    }
    if (isSafeRequestText(_host) && isSafeRequestText(_uri) && isSafeRequestText(_httpMethod))
        return true;
    fetchLog(ILogger::error, "{%p} refusing a request whose host, method or URI holds a space or control byte",
             static_cast<const void*>(this));
    return false;
}

// Starts the fetch on its own thread and returns without waiting for it. False means that no
// thread is running.
bool UrlRetriever::beginFetch()
{
    TAVRIC_LOGD(TAG, "{%p} getting", static_cast<void*>(this));
    // A finished fetch still leaves a joinable thread, and assigning a new std::thread over it
    // would end the process, so cancel joins it first.
    if (_running.load() || _thread.joinable())
        cancel();
    resolveTarget();
    if (!requestTargetIsSafe() || !prepareTlsClient())
        return false;
    // All shared state is reset before the thread exists, so it needs no lock here. With _running
    // still false the thread would leave its loop at once, and an _ended left set from an earlier
    // fetch would no longer tell cancel about this one.
    _ended.reset();
    _running = true;
    _startMs = Utils::getTickMs();
    _failureReason = FailureReason::none;
    _httpStatus = 0;
    _body.clear();
    _socket = -1;
    try
    {
        _thread = std::thread(&UrlRetriever::fetchThread, this);
    }
    catch (const std::system_error& failure)
    {
        // No thread, so no completion: the owner completes the fetch as a failed one.
        fetchLog(ILogger::error, "{%p} cannot start a fetch thread: %s", static_cast<void*>(this), failure.what());
        _running = false;
        fail(FailureReason::internal_failure);
        return false;
    }
    return true;
}

// Retries the connection with growing pauses until it succeeds, the budget runs out or the fetch
// is cancelled. The completion callback runs on this thread.
void UrlRetriever::fetchThread()
{
    const CryptoThreadEnd cryptoThreadEnd;
    PlatformSetThreadName("urlRetriever");
    int64_t pauseMs = 0;
    while (_running.load())
    {
        if (!withinBudget())
            break;
        if (pauseMs > 0)
        {
            TAVRIC_LOGD(TAG, "{%p} pause for %ld before connection", static_cast<void*>(this),
                        static_cast<long>(pauseMs));
            // Sleeps in 100 ms steps, 15 of them for a pause of 1500 ms, so that a cancel or a
            // spent budget ends the pause early.
            for (int64_t slept = 0; slept < pauseMs && _running.load() && withinBudget(); slept += kStepMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
            // The sleep may have ended for either reason, and then no new connection should be
            // started.
            if (!_running.load() || !withinBudget())
                break;
        }
        TAVRIC_LOGD(TAG, "{%p} trying connection to '%s'", static_cast<void*>(this), _host.c_str());
        if (!connectOnce())
        {
            closeConnection();
            // The pauses grow as 1500, 3000, 4500 ms and so on; capping the old value at 28500
            // before adding 1500 holds them at 30000.
            pauseMs = std::min(pauseMs, kPauseCapMs) + kPauseStepMs;
            continue;
        }
        TAVRIC_LOGD(TAG, "{%p} connected to '%s' for '%s'", static_cast<void*>(this), _host.c_str(), _uri.c_str());
        // Only connecting is retried. Once a connection stands the loop ends whatever comes of it,
        // so a request that may have reached the server is not sent twice.
        if (sendRequest())
            readResponse();
        break;
    }
    if (_failureReason == FailureReason::none && _body.empty() && _httpStatus == 0)
        fail(_running.load() ? FailureReason::connect_failure : FailureReason::connect_timeout);
    closeConnection();
    // Signalled before the callback, but cancel also joins the thread, so it returns only after
    // the callback has finished.
    _ended.notify();
    TAVRIC_LOGD(TAG, "completed");
    if (_completionCb)
        _completionCb(this);
}

// Runs the whole fetch on the calling thread with a single connection attempt. It does not stop a
// thread started by beginFetch, so none may be running: both would use the same socket and result
// fields. The callback is called on failure too, before this returns.
bool UrlRetriever::fetchSynchronously()
{
    _ended.reset();
    _failureReason = FailureReason::none;
    _httpStatus = 0;
    _body.clear();
    resolveTarget();
    bool ok = false;
    if (!requestTargetIsSafe() || !prepareTlsClient())
    {
        fail(FailureReason::setup_failure);
    }
    else
    {
        // The socket waits and the send and read loops give up at once while this is false, so it
        // must be set before connecting.
        _running = true;
        _startMs = Utils::getTickMs();
        TAVRIC_LOGD(TAG, "{%p} sync fetch to '%s'", static_cast<void*>(this), _host.c_str());
        ok = connectOnce() && sendRequest() && readResponse();
        if (!ok && _failureReason == FailureReason::none)
            fail(FailureReason::internal_failure);
    }
    closeConnection();
    releaseTls();
    clearCaCertificates();
    _running = false;
    // Method, entity body and extra headers serve one synchronous fetch and are reset for the
    // next. Status, body and failure reason stay for the caller.
    _httpMethod = "GET";
    _entityBody.clear();
    _extraHeaders.clear();
    _ended.notify();
    if (_completionCb)
        _completionCb(this);
    return ok;
}

// Stops a fetch from another thread. It must not run on the fetch thread, which cannot join
// itself. For a synchronous fetch there is no thread to join, so this returns without waiting for
// it to end.
void UrlRetriever::cancel()
{
    // Cleared before the shutdown, so that a wait woken by the shutdown finds the fetch already
    // cancelled.
    _running = false;
    {
        std::lock_guard<std::mutex> guard(_socketLock);
        // Shuts down without closing: the fetch still uses the descriptor, and closing it here
        // could let its number be reused for something else. closeConnection does the closing.
        if (_socket >= 0)
            shutdown(_socket, SHUT_RDWR);
    }
    if (!_thread.joinable())
        return;
    _ended.wait();
    _ended.reset();
    _thread.join();
    _socket = -1;
}

bool UrlRetriever::withinBudget() const { return Utils::getTickMs() - _startMs < _maxOperationTimeMs; }

// Never negative, because poll would take a negative timeout as no limit at all.
int UrlRetriever::remainingMs() const
{
    const int64_t left = static_cast<int64_t>(_maxOperationTimeMs) - (Utils::getTickMs() - _startMs);
    return left > 0 ? static_cast<int>(left) : 0;
}

// False means a cancel, a spent budget or a failed poll. True only says that poll reported
// something, which can be an error or a hang-up, so the caller learns the outcome from its next
// call on the socket.
bool UrlRetriever::waitForSocket(short events) const
{
    // In short steps, so that a cancel takes effect within about one step.
    while (_running.load())
    {
        const int left = remainingMs();
        if (left <= 0)
            return false;
        pollfd entry{_socket, events, 0};
        const int ready = poll(&entry, 1, std::min(left, kStepMs));
        // An interrupted poll is not a failure; the loop goes round again with the time that is
        // left.
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0)
            return true;
    }
    return false;
}

// May be called at any stage and more than once, since both parts are skipped when already
// released. The TLS object goes first, while its descriptor is still open.
void UrlRetriever::closeConnection()
{
    if (_ssl != nullptr)
    {
        SSL_free(_ssl);
        _ssl = nullptr;
    }
    // Closing and resetting under one lock keeps cancel from shutting down a number that has
    // already been closed.
    std::lock_guard<std::mutex> guard(_socketLock);
    if (_socket >= 0)
    {
        shutdown(_socket, SHUT_RDWR);
        close(_socket);
        _socket = -1;
    }
}

bool UrlRetriever::connectOnce() { return connectSocket() && (!_useTls || startTls()); }

// Tries the host's IPv4 and IPv6 addresses in the order the resolver gives them until one
// connects. They share the one budget, so time spent on one is gone for the next. On success
// _socket stays open for the caller; on failure it is closed.
bool UrlRetriever::connectSocket()
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(_host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    {
        fetchLog(ILogger::error, "{%p} getaddrinfo('%s') failed, errno=%d", static_cast<void*>(this), _host.c_str(),
                 errno);
        return false;
    }
    // Owns the resolver's list, so that each return below frees it.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
    for (addrinfo* entry = found; entry != nullptr && _running.load(); entry = entry->ai_next)
    {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)
            continue;
        sockaddr_storage target{};
        std::memcpy(&target, entry->ai_addr, std::min<size_t>(entry->ai_addrlen, sizeof(target)));
        // The fetch was refused before this for a port outside 16 bits.
        Utils::setAddressPort(target, _port, true);

        const int fd = socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
        {
            fetchLog(ILogger::error, "{%p} socket() failed", static_cast<void*>(this));
            continue;
        }
        {
            // Published under the lock so that cancel, on another thread, can find the socket
            // while the connect is pending.
            std::lock_guard<std::mutex> guard(_socketLock);
            _socket = fd;
        }
        const int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        {
            fetchLog(ILogger::error, "{%p} setsockopt(SO_REUSEADDR) failed", static_cast<void*>(this));
            closeConnection();
            continue;
        }
        Utils::setSigNoPipe(fd);
        // Non-blocking mode makes connect, send and recv return instead of waiting, which moves
        // the waiting into waitForSocket, where cancel and budget are checked.
        const int flags = fcntl(fd, F_GETFL, 0);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        {
            fetchLog(ILogger::error, "{%p} failed to set non-blocking mode", static_cast<void*>(this));
            closeConnection();
            continue;
        }
        if (connect(fd, reinterpret_cast<sockaddr*>(&target), entry->ai_addrlen) == 0)
            return true;
        if (errno == EINPROGRESS)
        {
            if (waitForSocket(POLLOUT))
            {
                int pending = 0;
                socklen_t length = sizeof(pending);
                // A socket also becomes writable when its connect fails, so SO_ERROR has to tell
                // the two apart; 0 means connected.
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0)
                    return true;
            }
            else
            {
                fetchLog(ILogger::warning, "connect timeout after %u ms", static_cast<unsigned>(remainingMs()));
            }
        }
        closeConnection();
    }
    // With time left and no cancel, the addresses themselves failed; otherwise the attempt was cut
    // off, and a cancel is reported as a timeout too.
    fail(_running.load() && withinBudget() ? FailureReason::connect_failure : FailureReason::connect_timeout);
    fetchLog(ILogger::error, "{%p} connect() failed/timed out after %u ms", static_cast<void*>(this),
             _maxOperationTimeMs);
    closeConnection();
    return false;
}

std::string UrlRetriever::requestText() const
{
    std::string text = _httpMethod + " " + _uri + " HTTP/1.1\r\n";
    text += "Host: " + _host + "\r\n";
    text += "User-Agent: Brennick Tavric\r\nAccept: */*\r\nCache-Control: max-age=0\r\n";
    for (const std::string& line : _extraHeaders)
        text += line + "\r\n";
    // A POST or PUT states its length even when the body is empty, as "Content-Length: 0", so the
    // server does not have to guess whether one follows.
    if (!_entityBody.empty() || strcasecmp(_httpMethod.c_str(), "POST") == 0 ||
        strcasecmp(_httpMethod.c_str(), "PUT") == 0)
        text += "Content-Length: " + std::to_string(_entityBody.size()) + "\r\n";
    text += "\r\n";
    return text + _entityBody;
}

// Sends the request in as many pieces as the socket takes, with sent marking how far it got. True
// only if everything went out within the budget and without a cancel.
bool UrlRetriever::sendRequest()
{
    if (_useTls && !waitForHandshake())
        return false;
    const std::string text = requestText();
    size_t sent = 0;
    while (sent < text.size() && _running.load() && withinBudget())
    {
        const size_t left = text.size() - sent;
        if (_useTls)
        {
            // SSL_write takes an int length, hence the cap. After a WANT result it must be
            // repeated with the same data, which holds because neither text nor sent changes
            // before the retry.
            const int written =
                SSL_write(_ssl, text.data() + sent, static_cast<int>(std::min<size_t>(left, INT32_MAX)));
            if (written > 0)
            {
                sent += static_cast<size_t>(written);
                continue;
            }
            const int error = SSL_get_error(_ssl, written);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            {
                // TLS may have to read before it can go on writing, so the direction to wait for
                // comes from the error and not from the operation.
                if (waitForSocket(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT))
                    continue;
                fetchLog(ILogger::warning, "HTTP write timeout waiting for SSL socket readiness");
                fail(FailureReason::write_timeout);
                return false;
            }
            fetchLog(ILogger::error, "HTTP write failure (ssl_error=%d)", error);
            fail(FailureReason::write_failure);
            return false;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that could end the process.
        const ssize_t written = send(_socket, text.data() + sent, left, MSG_NOSIGNAL);
        if (written > 0)
        {
            sent += static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT || errno == EINTR))
        {
            if (waitForSocket(POLLOUT))
                continue;
            fetchLog(ILogger::warning, "HTTP write timeout waiting for socket readiness");
            fail(FailureReason::write_timeout);
            return false;
        }
        fetchLog(ILogger::error, "HTTP write failure (errno=%d)", errno);
        fail(FailureReason::write_failure);
        return false;
    }
    return sent == text.size() && _running.load() && withinBudget();
}

// Tries to parse the response header from all bytes received so far. True with complete still
// false asks for more data; false means the response is given up and the reason is recorded.
// headerLength is where the body starts in received.
bool UrlRetriever::absorbHeaderBlock(const std::string& received, bool& complete, size_t& headerLength,
                                     size_t& contentLength)
{
    int minorVersion = 0;
    int status = 0;
    const char* message = nullptr;
    size_t messageLength = 0;
    // The parsed names and values point into received and go stale when it grows, so only numbers
    // leave this function. A response with more than 64 headers fails to parse.
    phr_header headers[kMaxHeaders];
    size_t headerCount = kMaxHeaders;
    const int parsed = phr_parse_response(received.data(), received.size(), &minorVersion, &status, &message,
                                          &messageLength, headers, &headerCount, 0);
    // The parser returns -2 for a header that is so far valid but incomplete, and -1 for a
    // malformed one.
    if (parsed == -2)
        return true;
    if (parsed < 0)
    {
        fetchLog(ILogger::error, "HTTP parsing failure: general failure");
        fail(FailureReason::parse_failure);
        return false;
    }
    complete = true;
    headerLength = static_cast<size_t>(parsed);
    _httpStatus = status;
    contentLength = 0;
    for (size_t i = 0; i < headerCount; ++i)
    {
        if (headers[i].name != nullptr && startsWithNoCase(headers[i].name, headers[i].name_len, "Content-Length"))
        {
            contentLength = contentLengthOf(headers[i].value, headers[i].value_len);
            break;
        }
    }
    // Checked on the declared length, so an oversized body is refused before the rest of it is
    // read.
    if (contentLength > _maxBodyBytes)
    {
        fetchLog(ILogger::error, "{%p} response body of %zu bytes exceeds the limit of %zu", static_cast<void*>(this),
                 contentLength, _maxBodyBytes);
        fail(FailureReason::parse_failure);
        return false;
    }
    return true;
}

// Reads until the header and the declared number of body bytes are in. The HTTP status is stored
// but not judged: a complete 404 response returns true as well.
bool UrlRetriever::readResponse()
{
    _body.clear();
    _httpStatus = 0;
    if (_useTls && !waitForHandshake())
        return false;
    std::string received;
    bool headerComplete = false;
    size_t headerLength = 0;
    size_t contentLength = 0;
    char chunk[kReadChunk];
    bool ok = false;
    while (_running.load() && withinBudget())
    {
        // Tested before reading, because the body may have come in the same chunk as the header
        // and another read would then wait for nothing. With a header of 120 bytes and a length of
        // 500, reading stops once 620 bytes are in.
        if (headerComplete && received.size() - headerLength >= contentLength)
        {
            ok = true;
            break;
        }
        ssize_t got = 0;
        if (_useTls)
        {
            // Reads first and waits only when told to: OpenSSL may already hold decrypted bytes
            // that a poll on the socket would not show.
            const int result = SSL_read(_ssl, chunk, sizeof(chunk));
            if (result <= 0)
            {
                const int error = SSL_get_error(_ssl, result);
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
                {
                    if (waitForSocket(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT))
                        continue;
                    fetchLog(ILogger::warning, "HTTP read timeout waiting for SSL response data");
                    fail(FailureReason::read_timeout);
                    break;
                }
                fetchLog(ILogger::error, "HTTP read failure (ssl_error=%d)", error);
                fail(FailureReason::read_failure);
                break;
            }
            got = result;
        }
        else
        {
            got = recv(_socket, chunk, sizeof(chunk), 0);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            {
                if (waitForSocket(POLLIN))
                    continue;
                fetchLog(ILogger::warning, "HTTP read timeout waiting for response data");
                fail(FailureReason::read_timeout);
                break;
            }
            // Zero means that the peer closed before the declared length arrived. That sets no
            // errno, so 0 is logged instead of a stale value.
            if (got <= 0)
            {
                fetchLog(ILogger::error, "HTTP read failure (errno=%d)", got == 0 ? 0 : errno);
                fail(FailureReason::read_failure);
                break;
            }
        }
        received.append(chunk, static_cast<size_t>(got));
        if (!headerComplete)
        {
            if (!absorbHeaderBlock(received, headerComplete, headerLength, contentLength))
                break;
            // Until the header is complete no length is known, so this keeps a header that never
            // ends from filling memory.
            if (!headerComplete && received.size() > _maxBodyBytes)
            {
                fetchLog(ILogger::error, "HTTP parsing failure: header block too large");
                fail(FailureReason::parse_failure);
                break;
            }
        }
    }
    // A body cut short, or one that came after the budget, is no document.
    if (!ok || !_running.load() || !withinBudget())
    {
        // Keeps a more exact reason recorded in the loop. The timeout stands for the cases that
        // recorded none, a cancel among them.
        if (_failureReason == FailureReason::none)
            fail(FailureReason::read_timeout);
        return false;
    }
    // Takes just the declared length, so bytes that came after the body are left out.
    _body.assign(received, headerLength, contentLength);
    return true;
}
