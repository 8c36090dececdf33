#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "nhleaf/IReferencedBufferQueue.h"
#include "shared/base/ReferencePtr.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/runtime/TavricSemaphore.h"

class RelayConnection;

// Writes a relay link's outgoing frames to its connection (TLS or QUIC) on the thread "tcpSslWriter", in the
// order they were queued. Link frames get their header turned to network order and, in WebSocket
// mode, go out as masked binary frames; the reader's Pong answers go out as WebSocket Pongs, ahead of
// the frames waiting. A relay that stops reading fills the queue up to its bound; the frame that
// would pass it is refused and the connection dropped, and the link treats that as a protocol
// violation.
class TcpSslSocketWriter : public IReferencedBufferQueue
{
public:
    // What the queue may hold: each frame counts its bytes and the pool's bookkeeping of a buffer.
    static constexpr size_t kMaxQueuedBytes = 1u << 20;

    TcpSslSocketWriter() = default;
    ~TcpSslSocketWriter() override;
    TcpSslSocketWriter(const TcpSslSocketWriter&) = delete;
    TcpSslSocketWriter& operator=(const TcpSslSocketWriter&) = delete;

    // Set before start.
    void setWebsocketMode(bool on) { _websocketMode = on; }

    // Ignored while running. The session must outlive the next stop.
    void start(RelayConnection* connection);
    // Ends the thread and releases whatever is still queued.
    void stop();
    void clear();

    // Ignored (no reference taken) while stopped.
    void enqueue(ReferencedBuffer* buffer) override;
    // At most one Pong waits: a newer one takes the place of one not yet written.
    void enqueuePong(ReferencedBuffer* buffer);
    // True while stopped; after a failed write the queue is reported until stop.
    bool isQueueEmpty() override;
    // Whether the connection was dropped because the queue reached its bound; start clears it.
    bool overflowed() const { return _overflowed.load(); }

private:
    enum class Kind
    {
        linkFrame,
        pong
    };
    struct Entry
    {
        ReferencePtr<ReferencedBuffer> buffer;
        Kind kind = Kind::linkFrame;
    };

    static size_t costOf(const ReferencedBuffer* buffer);
    void push(ReferencedBuffer* buffer, Kind kind);
    bool takeFront(Entry& entry);
    void writerThread();
    // False when the write failed; the socket is then shut down.
    bool doWrite(Entry& entry);

    RelayConnection* _session = nullptr;
    bool _websocketMode = false;
    std::atomic<bool> _writerRunning{false};
    std::atomic<bool> _overflowed{false};
    std::mutex _queueLock;
    std::deque<Entry> _queue;
    size_t _queuedBytes = 0;
    ReferencePtr<ReferencedBuffer> _pendingPong;
    std::thread _thread;
    TavricSemaphore _wakeSignal;
    TavricSemaphore _startedSignal;
    TavricSemaphore _stoppedSignal;
    std::mutex _writeMutex;
    std::vector<uint8_t> _websocketFrame; // reused; only the writer thread touches it
};
