/*
 * Hands frames from the threads that queue them to a single thread that writes them to the
 * session. push adds under _queueLock and signals; writerThread then empties the queue through
 * takeFront, and doWrite does the conversion and framing. An overflow or a failed write drops the
 * session but leaves _writerRunning set, so stop must run before start has any effect again.
 */
#include "nhleaf/TcpSslSocketWriter.h"

#include <sys/socket.h>

#include "nhleaf/ProtocolUtils.h"
#include "nhleaf/RelayConnection.h"
#include "nhleaf/WebSocketCodec.h"
#include "shared/base/Logger.h"
#include "shared/base/Platform.h"
#include "shared/crypto/Crypto.h"
#include "shared/crypto/CryptoThreadEnd.h"
#include "shared/memory/BufferPool.h"

namespace
{
    constexpr const char* TAG = "Leaf";
}

// The thread uses the members and must be joined before they go; destroying a joinable std::thread
// would end the process.
TcpSslSocketWriter::~TcpSslSocketWriter() { stop(); }

void TcpSslSocketWriter::start(RelayConnection* session)
{
    if (_writerRunning.load())
    {
        return;
    }
    _session = session;
    _overflowed = false;
    // Set before the thread starts, since its loop tests the flag first. The resets discard
    // signals left over from an earlier run.
    _writerRunning = true;
    _wakeSignal.reset();
    _startedSignal.reset();
    _stoppedSignal.reset();
    _thread = std::thread(&TcpSslSocketWriter::writerThread, this);
    _startedSignal.wait();
}

void TcpSslSocketWriter::stop()
{
    {
        // With the flag lowered under the lock, a push has either queued its frame already, and
        // the clear below releases it, or it sees the flag and returns.
        std::lock_guard<std::mutex> guard(_queueLock);
        _writerRunning = false;
    }
    if (_thread.joinable())
    {
        // Wakes a writer waiting for work, which would otherwise not notice the flag.
        _wakeSignal.notify();
        _stoppedSignal.wait();
        _thread.join();
    }
    clear();
}

void TcpSslSocketWriter::clear()
{
    // Swapped into locals declared outside the locked block, so the buffers are released after the
    // lock is given up.
    std::deque<Entry> dropped;
    ReferencePtr<ReferencedBuffer> droppedPong;
    {
        std::lock_guard<std::mutex> guard(_queueLock);
        dropped.swap(_queue);
        droppedPong = std::move(_pendingPong);
        _queuedBytes = 0;
    }
}

void TcpSslSocketWriter::enqueue(ReferencedBuffer* buffer) { push(buffer, Kind::linkFrame); }

void TcpSslSocketWriter::enqueuePong(ReferencedBuffer* buffer) { push(buffer, Kind::pong); }

size_t TcpSslSocketWriter::costOf(const ReferencedBuffer* buffer)
{
    // The overhead makes even empty frames count, so their number is bounded as well. The length
    // must not change while a buffer is queued, or takeFront would subtract a different cost than
    // push added.
    return buffer->payload.length + BufferPool::kBufferOverheadBytes;
}

void TcpSslSocketWriter::push(ReferencedBuffer* buffer, Kind kind)
{
    if (buffer == nullptr)
    {
        return;
    }
    // Lets go of a replaced Pong only after the lock is released.
    ReferencePtr<ReferencedBuffer> replaced;
    {
        // Checked under the lock that stop's clear takes, so nothing queued late survives a stop.
        std::lock_guard<std::mutex> guard(_queueLock);
        if (!_writerRunning.load() || _overflowed.load())
        {
            return;
        }
        if (kind == Kind::pong)
        {
            // A Pong is not counted in _queuedBytes, so a full queue cannot keep it out.
            replaced = std::move(_pendingPong);
            _pendingPong = ReferencePtr<ReferencedBuffer>(buffer);
        }
        else if (_queuedBytes + costOf(buffer) > kMaxQueuedBytes)
        {
            // The relay has stopped reading: what it would be sent next no longer matters.
            _overflowed = true;
            // The flag is set first, so whoever reacts to the drop finds overflowed() true.
            // _queueLock is held here, so drop must not call back into this queue.
            _session->drop();
            return;
        }
        else
        {
            // A sum of exactly 1048576 still gets in; one byte more is refused.
            _queuedBytes += costOf(buffer);
            _queue.push_back(Entry{ReferencePtr<ReferencedBuffer>(buffer), kind});
        }
    }
    _wakeSignal.notify();
}

bool TcpSslSocketWriter::isQueueEmpty()
{
    std::lock_guard<std::mutex> guard(_queueLock);
    // An entry already taken by the writer is not counted, though its write may still be running.
    return !_writerRunning.load() || (_queue.empty() && !_pendingPong);
}

bool TcpSslSocketWriter::takeFront(Entry& entry)
{
    std::lock_guard<std::mutex> guard(_queueLock);
    if (_pendingPong)
    {
        // The move has to leave _pendingPong empty, or the same Pong would be taken again.
        entry = Entry{std::move(_pendingPong), Kind::pong};
        return true;
    }
    if (_queue.empty())
    {
        return false;
    }
    entry = std::move(_queue.front());
    _queue.pop_front();
    _queuedBytes -= costOf(entry.buffer.get());
    return true;
}

void TcpSslSocketWriter::writerThread()
{
    const CryptoThreadEnd cryptoThreadEnd;
    PlatformSetThreadName("tcpSslWriter");
    _startedSignal.notify();
    bool failed = false;
    while (_writerRunning.load() && !failed)
    {
        // One signal may cover several entries, so the inner loop runs until nothing is left.
        // After a failure both loops end, and the remaining entries wait for stop.
        _wakeSignal.wait();
        Entry entry;
        while (_writerRunning.load() && !failed && takeFront(entry))
        {
            failed = !doWrite(entry);
            // Releases the buffer right after its write instead of holding it until the next one
            // is taken.
            entry.buffer.reset();
        }
    }
    _stoppedSignal.notify();
}

bool TcpSslSocketWriter::doWrite(Entry& entry)
{
    std::lock_guard<std::mutex> writeGuard(_writeMutex);
    ReferencedBuffer* buffer = entry.buffer.get();
    const uint8_t* bytes = buffer->payload.data;
    size_t length = buffer->payload.length;
    if (entry.kind == Kind::linkFrame && length >= ProtocolUtils::kHeaderSize)
    {
        // Changes the queued buffer itself, so a frame must not be queued twice, nor its header
        // read in host order afterwards.
        ProtocolUtils::headerToNetworkOrder(buffer->payload.data);
    }
    if (_websocketMode || entry.kind == Kind::pong)
    {
        // A Pong is framed even when WebSocket mode is off.
        const WebSocket::Opcode opcode = entry.kind == Kind::pong ? WebSocket::opPong : WebSocket::opBinary;
        if (!WebSocket::buildClientFrame(_websocketFrame, opcode, bytes, length, Crypto::random32()))
        {
            TAVRIC_LOGE(TAG, "{%p} WebSocket Pong of %zu bytes cannot be framed - dropped", this, length);
            // Nothing was written, so the connection is still good: true lets the writer go on
            // with the next entry.
            return true;
        }
        bytes = _websocketFrame.data();
        length = _websocketFrame.size();
    }
    int sslError = 0;
    const RelayConnection::WriteStatus status = _session->writeAll(bytes, length, _writerRunning, sslError);
    // Any other status counts as done; if stop caused it, the writer's loop sees the flag and
    // ends.
    if (status == RelayConnection::WriteStatus::failed)
    {
        TAVRIC_LOGE(TAG, "{%p} SSL_write() failed, sslErr=%d - dropping connection", this, sslError);
        // The reader owns the socket and closes it; dropping the connection makes its next read fail.
        _session->drop();
        return false;
    }
    return true;
}
