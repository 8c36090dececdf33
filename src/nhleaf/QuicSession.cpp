/*
 * Shares one QUIC connection between a reader and a writer behind the RelayConnection interface.
 * Both read and writeAll start with pump, which takes in datagrams, runs timers and sends, so the
 * connection moves forward on whichever thread calls. Outcomes are reported as OpenSSL error
 * codes, and waitForIo sleeps between attempts without holding the mutex.
 */
#include "nhleaf/QuicSession.h"

#include <algorithm>

#include "nhleaf/QuicNh.h"

QuicSession::QuicSession(std::unique_ptr<QuicConnection> connection) : _connection(std::move(connection)) {}

QuicSession::~QuicSession()
{
    std::lock_guard<std::mutex> guard(_lock);
    _connection->close();
}

bool QuicSession::pump()
{
    // A dropped session counts as over here, yet read still hands out bytes already received and
    // fails once those are used up.
    if (_dropped.load())
    {
        return false;
    }
    // Receiving comes before the timers so that acknowledgements already in the socket count
    // before a loss timer runs; the flush then sends what both steps produced.
    _connection->receiveAvailable();
    _connection->handleExpiry();
    _connection->flush();
    return !_connection->isOver();
}

RelayConnection::Result QuicSession::read(void* buffer, int length)
{
    std::lock_guard<std::mutex> guard(_lock);
    Result result;
    const bool alive = pump();
    // What arrived before the end is still read.
    if (_connection->readable() > 0 && length > 0)
    {
        result.rc = static_cast<int>(_connection->read(static_cast<uint8_t*>(buffer), static_cast<size_t>(length)));
        _connection->flush();
        return result;
    }
    if (alive)
    {
        result.error = SSL_ERROR_WANT_READ;
    }
    else
    {
        result.rc = -1;
        result.error = _connection->isTlsFailure() ? SSL_ERROR_SSL : SSL_ERROR_SYSCALL;
    }
    return result;
}

bool QuicSession::hasPending()
{
    std::lock_guard<std::mutex> guard(_lock);
    return _connection->readable() > 0;
}

void QuicSession::waitForIo(int, int maxMs)
{
    int fd = -1;
    int waitMs = 0;
    bool wantRead = true;
    bool wantWrite = false;
    {
        std::lock_guard<std::mutex> guard(_lock);
        QuicNh::prepareIoWait(_connection.get(), std::min(maxMs, kMaxWaitMs), fd, waitMs, wantRead, wantWrite);
    }
    if (!_dropped.load())
    {
        QuicNh::performIoWait(fd, waitMs, wantRead, wantWrite);
    }
}

RelayConnection::WriteStatus QuicSession::writeAll(const uint8_t* data, size_t length,
                                                   const std::atomic<bool>& keepGoing, int& sslError)
{
    while (true)
    {
        if (!keepGoing.load())
        {
            return WriteStatus::stopped;
        }
        {
            std::lock_guard<std::mutex> guard(_lock);
            if (!pump())
            {
                sslError = SSL_ERROR_SYSCALL;
                return WriteStatus::failed;
            }
            // A relay that stops acknowledging holds the writer here rather than growing the queue.
            if (_connection->unacknowledged() < kMaxUnacknowledged)
            {
                // The limit is tested before the write, not with it: at 4194303 unacknowledged
                // bytes a write of any length is still queued whole.
                if (!_connection->write(data, length) || !_connection->flush())
                {
                    sslError = SSL_ERROR_SYSCALL;
                    return WriteStatus::failed;
                }
                return WriteStatus::written;
            }
        }
        // Called outside the locked block because waitForIo takes the same non-recursive mutex.
        waitForIo(SSL_ERROR_WANT_WRITE, 50);
    }
}
