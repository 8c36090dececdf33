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
// mode, go out as masked binary frames; the reader's Pong answers go out as WebSocket Pongs.
class TcpSslSocketWriter : public IReferencedBufferQueue
{
public:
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
    void enqueuePong(ReferencedBuffer* buffer);
    // True while stopped; after a failed write the queue is reported until stop.
    bool isQueueEmpty() override;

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

    void push(ReferencedBuffer* buffer, Kind kind);
    bool takeFront(Entry& entry);
    void writerThread();
    // False when the write failed; the socket is then shut down.
    bool doWrite(Entry& entry);

    RelayConnection* _session = nullptr;
    bool _websocketMode = false;
    std::atomic<bool> _writerRunning{false};
    std::mutex _queueLock;
    std::deque<Entry> _queue;
    std::thread _thread;
    TavricSemaphore _wakeSignal;
    TavricSemaphore _startedSignal;
    TavricSemaphore _stoppedSignal;
    std::mutex _writeMutex;
    std::vector<uint8_t> _websocketFrame; // reused; only the writer thread touches it
};
