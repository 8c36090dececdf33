/*
 * Moves bytes through one OpenSSL session on a non-blocking socket and turns OpenSSL's retry
 * answers into poll() waits. read and write each make a single attempt under _sslMutex and hand
 * back the error code; writeAll repeats write until all bytes are out, and a reader can pair read
 * with waitForIo. Because the waits hold no mutex, one side can use the session while the other
 * sleeps.
 */
#include "nhleaf/TlsSession.h"

#include <cerrno>

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

TlsSession::TlsSession(SslPtr ssl, int fd) : _ssl(std::move(ssl)), _fd(fd) {}

TlsSession::Result TlsSession::read(void* buffer, int length)
{
    std::lock_guard<std::mutex> guard(_sslMutex);
    // SSL_get_error also consults this thread's error queue, so an entry left by an earlier call
    // could turn a plain retry into a failure.
    ERR_clear_error();
    Result result;
    result.rc = SSL_read(_ssl.get(), buffer, length);
    if (result.rc <= 0)
    {
        result.error = SSL_get_error(_ssl.get(), result.rc);
    }
    return result;
}

bool TlsSession::hasPending()
{
    std::lock_guard<std::mutex> guard(_sslMutex);
    // Bytes already taken from the socket no longer make poll() report it readable, so a reader
    // has to ask here before waiting.
    return SSL_has_pending(_ssl.get()) != 0;
}

void TlsSession::waitForIo(int error, int maxMs)
{
    waitForSocket(_fd, error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, maxMs);
}

// Takes no mutex, so it also ends a wait in poll() on this socket.
void TlsSession::drop() { shutdown(_fd, SHUT_RDWR); }

TlsSession::Result TlsSession::write(const void* data, int length)
{
    std::lock_guard<std::mutex> guard(_sslMutex);
    ERR_clear_error();
    Result result;
    result.rc = SSL_write(_ssl.get(), data, length);
    if (result.rc <= 0)
    {
        result.error = SSL_get_error(_ssl.get(), result.rc);
    }
    return result;
}

TlsSession::WriteStatus TlsSession::writeAll(const uint8_t* data, size_t length, const std::atomic<bool>& keepGoing,
                                             int& sslError)
{
    size_t done = 0;
    while (done < length)
    {
        if (!keepGoing.load())
        {
            return WriteStatus::stopped;
        }
        // A retried SSL_write must repeat the same bytes: without partial writes the whole rest is
        // passed each time, so that holds.
        const Result result = write(data + done, static_cast<int>(length - done));
        if (result.rc > 0)
        {
            done += static_cast<size_t>(result.rc);
            continue;
        }
        // TLS may have to read before it can write, so sending can also wait for input.
        if (result.error == SSL_ERROR_WANT_WRITE || result.error == SSL_ERROR_WANT_READ)
        {
            waitForSocket(_fd, result.error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, kWantWriteWaitMs);
            continue;
        }
        sslError = result.error;
        return WriteStatus::failed;
    }
    return WriteStatus::written;
}

int waitForSocket(int fd, short events, int timeoutMs, short* revents)
{
    pollfd entry{fd, events, 0};
    int rc = 0;
    do
    {
        rc = poll(&entry, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (revents != nullptr)
    {
        *revents = entry.revents;
    }
    return rc;
}

std::string leafCollectOpenSslErrors()
{
    std::string text;
    // ERR_get_error removes what it returns, so a second collection right after this one yields
    // "".
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error())
    {
        char line[256] = {};
        ERR_error_string_n(code, line, sizeof(line));
        if (!text.empty())
        {
            text += " | ";
        }
        text += line;
    }
    return text;
}
