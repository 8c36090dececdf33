/*
 * Runs one established relay connection from start to teardown and turns its incoming bytes into
 * link frames for the work queue. runConnectedPhase announces the connection, hands it to the TLS
 * or WebSocket loop and takes it down in a fixed order once that loop returns. Both loops read
 * through sslRead, which also watches for a stop and runs the failback probe, and pass whole,
 * checked frames to deliverFrame. The pause after the connection gathers in _pauseMs: a good frame
 * zeroes it, a violation makes it long, an ordinary end adds a random step.
 */
#include <algorithm>

#include <poll.h>

#include "nhleaf/LeafReaderState.h"
#include "shared/base/Logger.h"
#include "shared/crypto/Crypto.h"
#include "shared/runtime/TimerManager.h"
#include "shared/util/UtilsHttp.h"

namespace
{
    constexpr const char* TAG = "Leaf";

    constexpr int kReadWaitMs = 100;
    constexpr size_t kWebSocketReadSize = 1024;
    constexpr int64_t kViolationPauseMs = 15000;
    constexpr int64_t kViolationPauseSpreadMs = 30000;

    // Call sites named in "ssl error" lines.
    constexpr int kSiteTlsRead = 1;
    constexpr int kSiteWebSocketRead = 2;
}

// ---- Connected phase ----------------------------------------------------------------------------

void Leaf::runConnectedPhase(ReaderState& state, std::unique_ptr<RelayConnection> session)
{
    // The state outlives a single connection, so mode and flags are set afresh before the
    // connection is published. session is owned here, and the pointer handed out below is valid
    // only until the reset at the end.
    _writer.setWebsocketMode(state.isWebSocket());
    _securityError = false;
    state.pauseSettled = false;
    publishLiveConnection(session.get());
    connectionUp(session.get());
    if (_cluster.connectionStrategy == ConfigurationObjects::NexhubCluster::csFailback)
    {
        scheduleFailbackProbe(state);
    }
    TAVRIC_LOGD(TAG, "{%p} connected to %s://%s:%d, SNI='%s'", this, state.protocolName(), state.host.host.c_str(),
                state.host.port, state.tracker->entry().sni.c_str());
    notifyConnected(state.connectMs);

    if (state.isWebSocket())
    {
        readWebSocketFrames(state, *session);
    }
    else
    {
        readTlsFrames(state, *session);
    }

    abandonFailbackCycle();
    // An overflowed writer counts as a violation too, but only if the read loop has not settled a
    // pause already; otherwise a second random pause would replace the one that was logged.
    if (_writer.overflowed() && !state.pauseSettled)
    {
        pauseForProtocolViolation(state, "outbound queue full (relay not reading)");
    }
    state.tracker->rolloverDeadlineMs = TimerManager::getNowMs() + state.rolloverMs;
    if (keepReading() && !state.pauseSettled)
    {
        applyRandomStep();
    }
    // Down before the writer stops, so a writer waiting on a stalled relay gives up at once.
    shutdownSocket();
    connectionDown();
    _writer.stop();
    // Withdrawn before the reset, so that nobody picks up a pointer to a destroyed connection.
    publishLiveConnection(nullptr);
    session.reset();
    closeSocket();
    // Bytes of an unfinished frame must not end up in front of the next connection's first frame.
    state.wsAssembly.clear();
}

// Repeats the read until it yields data, fails or is called off. got is written only for
// ReadEnd::data and state.lastSslError only for ReadEnd::failed, so callers must look at the
// result first.
Leaf::ReadEnd Leaf::sslRead(ReaderState& state, RelayConnection& session, uint8_t* buffer, size_t length, int& got,
                            bool probing, const char* probePath)
{
    while (true)
    {
        if (!keepReading())
        {
            return ReadEnd::stopped;
        }
        if (probing && probeForFailback(state, probePath))
        {
            return ReadEnd::failback;
        }
        const RelayConnection::Result result = session.read(buffer, static_cast<int>(length));
        if (result.rc > 0)
        {
            got = result.rc;
            return ReadEnd::data;
        }
        if (result.error == SSL_ERROR_WANT_READ)
        {
            // The wait is cut short when a probe falls due earlier: with the probe 40 ms away it
            // lasts 40 ms rather than 100, and the loop then comes back to probeForFailback. A
            // negative _nextFailbackProbeMs leaves the full wait.
            int waitMs = kReadWaitMs;
            const int64_t untilProbeMs = _nextFailbackProbeMs - TimerManager::getNowMs();
            if (probing && _nextFailbackProbeMs >= 0 && untilProbeMs >= 1 && untilProbeMs < waitMs)
            {
                waitMs = static_cast<int>(untilProbeMs);
            }
            session.waitForIo(SSL_ERROR_WANT_READ, waitMs);
            continue;
        }
        if (result.error == SSL_ERROR_WANT_WRITE)
        {
            session.waitForIo(SSL_ERROR_WANT_WRITE, TlsSession::kWantWriteWaitMs);
            continue;
        }
        state.lastSslError = result.error;
        return ReadEnd::failed;
    }
}

// Hands one frame, its header already in host order, to the work queue. The place in the backlog
// travels with the task and is held until the task is gone. Without a place or a buffer the frame
// is dropped and the connection goes on.
void Leaf::deliverFrame(const uint8_t* frame, size_t length)
{
    std::optional<InboundFrameBacklog::Place> place = _inboundBacklog.enter([this] { return keepReading(); });
    if (!place)
        return;
    ReferencePtr<ReferencedBuffer> buffer = _framePool.allocate(frame, length);
    if (!buffer)
    {
        if (_readerWarnings.noBuffer.admit(TimerManager::getNowMs()))
            TAVRIC_LOGE(TAG, "{%p} failed to allocate buffer for incoming message%s", this,
                        _readerWarnings.noBuffer.suffix());
        return;
    }
    _queue.submit("readerThread", [this, owned = std::move(buffer), place = std::move(*place)]() mutable {
        processIncomingMessage(std::move(owned), false);
    });
}

// The base is 15000 ms plus a remainder below 30000, so 15000 to 44999: a random value of 100000
// leaves 10000 and gives 25000 ms, before the random step. pauseSettled then keeps
// runConnectedPhase from adding a second step.
int64_t Leaf::takeViolationPause(ReaderState& state)
{
    _pauseMs = kViolationPauseMs + static_cast<int64_t>(Crypto::random32() % kViolationPauseSpreadMs);
    // The end of the connection would add its random step and clamp the sum: taken now, the line
    // names the pause the link keeps.
    applyRandomStep();
    state.pauseSettled = true;
    return _pauseMs.load();
}

void Leaf::pauseForProtocolViolation(ReaderState& state, const char* error)
{
    const int64_t pauseMs = takeViolationPause(state);
    TAVRIC_LOGE(TAG, "{%p} %s - pausing for %ld milliseconds for %s://%s:%d", this, error, static_cast<long>(pauseMs),
                state.protocolName(), state.host.host.c_str(), state.host.port);
}

// OpenSSL keeps its error queue per thread, so this has to run on the thread whose read failed.
void Leaf::logSslErrors(int site)
{
    for (const std::string& line : Crypto::getOpenSslErrorStack())
    {
        TAVRIC_LOGE(TAG, "{%p:%d} ssl error - %s", this, site, line.c_str());
    }
}

// ---- TLS: one frame at a time -------------------------------------------------------------------

void Leaf::readTlsFrames(ReaderState& state, RelayConnection& session)
{
    // Reads one header, then exactly the payload it announces, into the same buffer. needed counts
    // the bytes still to come and position says where they go, so a short read is simply
    // continued. A header of H bytes announcing 100 makes frameSize H + 100, with the payload at
    // offset H.
    uint8_t* frame = state.frameBuffer.get();
    size_t position = 0;
    size_t needed = ProtocolUtils::kHeaderSize;
    size_t frameSize = ProtocolUtils::kHeaderSize;
    bool readingHeader = true;
    state.linkEstablished = false;
    while (isNetworkAvailable())
    {
        // Delivery sits at the top of the loop, so a frame without payload, whose needed is 0
        // right after its header, goes out without another read, which would ask for zero bytes.
        if (needed == 0)
        {
            deliverFrame(frame, frameSize);
            _pauseMs = 0;
            position = 0;
            needed = frameSize = ProtocolUtils::kHeaderSize;
            readingHeader = true;
        }
        const bool probing = state.linkEstablished && failbackProbingApplies(_cluster, state.currentIndex);
        int got = 0;
        const ReadEnd end = sslRead(state, session, frame + position, needed, got, probing, "TLS path");
        if (end == ReadEnd::stopped || end == ReadEnd::failback)
        {
            return;
        }
        if (end == ReadEnd::failed)
        {
            // Only an SSL_ERROR_SSL before the first valid header earns the long pause; a later
            // failure is an ordinary loss and gets the random step, unless the link is stopping.
            if (state.lastSslError == SSL_ERROR_SSL && !state.linkEstablished)
            {
                // Typically the relay refusing our certificate after a TLS 1.3 handshake.
                logSslErrors(kSiteTlsRead);
                const int64_t pauseMs = takeViolationPause(state);
                TAVRIC_LOGE(TAG, "{%p} ssl error - pausing for %ld milliseconds for %s://%s:%d", this,
                            static_cast<long>(pauseMs), state.protocolName(), state.host.host.c_str(), state.host.port);
            }
            else if (keepReading())
            {
                applyRandomStep();
            }
            return;
        }
        position += static_cast<size_t>(got);
        needed -= static_cast<size_t>(got);
        if (readingHeader && needed == 0)
        {
            // The check works on the header as received, so it comes before headerToHostOrder. It
            // must also come before the length is used, because that length decides how much is
            // read into the buffer next.
            if (const char* error = ProtocolUtils::checkReceivedHeader(frame))
            {
                pauseForProtocolViolation(state, error);
                return;
            }
            ProtocolUtils::headerToHostOrder(frame);
            needed = ProtocolUtils::readHostHeader(frame).length;
            frameSize += needed;
            state.linkEstablished = true;
            readingHeader = false;
        }
        if (!_readerRunning.load())
        {
            return;
        }
    }
}

// ---- WebSocket ----------------------------------------------------------------------------------

void Leaf::readWebSocketFrames(ReaderState& state, RelayConnection& session)
{
    if (failbackProbingApplies(_cluster, state.currentIndex))
    {
        TAVRIC_LOGD(TAG, "{%p} native websocket failback polling active on cluster index %zd", this,
                    static_cast<ssize_t>(state.currentIndex));
    }
    // Frames that arrived with the upgrade answer come first.
    if (!consumeWebSocketFrames(state))
    {
        return;
    }
    uint8_t* chunk = state.frameBuffer.get();
    while (true)
    {
        const bool probing = failbackProbingApplies(_cluster, state.currentIndex);
        int got = 0;
        const ReadEnd end = sslRead(state, session, chunk, kWebSocketReadSize, got, probing, "native websocket path");
        if (end == ReadEnd::stopped || end == ReadEnd::failback)
        {
            return;
        }
        if (end == ReadEnd::failed)
        {
            if (state.lastSslError == SSL_ERROR_SSL)
            {
                logSslErrors(kSiteWebSocketRead);
            }
            if (keepReading())
            {
                applyRandomStep();
            }
            return;
        }
        state.wsAssembly.append(chunk, static_cast<size_t>(got));
        // One chunk can complete several frames, and sslRead might otherwise wait for bytes while
        // a finished frame lies ready.
        if (!consumeWebSocketFrames(state))
        {
            return;
        }
    }
}

// False when the connection must end.
bool Leaf::consumeWebSocketFrames(ReaderState& state)
{
    using Status = WebSocket::FrameAssembler::Status;
    // Takes frames out until the assembler asks for more bytes, the one way to return true. Broken
    // framing and a Close end the connection with the ordinary random step, while an oversized
    // frame or a bad link frame settles the long pause. Unknown opcodes are skipped.
    while (true)
    {
        const WebSocket::FrameAssembler::Frame frame = state.wsAssembly.next();
        switch (frame.status)
        {
        case Status::needMore: return true;
        case Status::rsvBitsSet: TAVRIC_LOGE(TAG, "{%p} WebSocket frame has non-zero RSV bits", this); return false;
        case Status::fragmentedControl:
            TAVRIC_LOGE(TAG, "{%p} fragmented WebSocket control frame (opcode 0x%X)", this,
                        static_cast<unsigned>(frame.opcode));
            return false;
        case Status::controlTooLong:
            TAVRIC_LOGE(TAG, "{%p} WebSocket control frame payload length %zu exceeds 125", this, frame.length);
            return false;
        case Status::tooLong: pauseForProtocolViolation(state, "invalid payload size"); return false;
        case Status::frame: break;
        }
        switch (frame.opcode)
        {
        case WebSocket::opBinary:
            if (!acceptWebSocketLinkFrame(state, frame.payload, frame.length))
            {
                return false;
            }
            break;
        case WebSocket::opClose: TAVRIC_LOGD(TAG, "{%p} received WebSocket Close frame", this); return false;
        case WebSocket::opPing: queueWebSocketPong(frame.payload, frame.length); break;
        case WebSocket::opPong: TAVRIC_LOGD(TAG, "{%p} received WebSocket Pong (%zu bytes)", this, frame.length); break;
        default:
            if (_readerWarnings.unsupportedOpcode.admit(TimerManager::getNowMs()))
                TAVRIC_LOGW(TAG, "{%p} unsupported WebSocket opcode 0x%X (%zu byte payload)%s", this,
                            static_cast<unsigned>(frame.opcode), frame.length,
                            _readerWarnings.unsupportedOpcode.suffix());
            break;
        }
    }
}

// One binary WebSocket frame must carry exactly one link frame: a header announcing 20 bytes with
// 25 behind it is refused. The payload is transformed in place, then checked, and only then turned
// to host order, since the checks read the header as received.
bool Leaf::acceptWebSocketLinkFrame(ReaderState& state, uint8_t* payload, size_t length)
{
    Utils::transformWebsocketData(payload, length);
    const char* error =
        length < ProtocolUtils::kHeaderSize ? "invalid payload size" : ProtocolUtils::checkReceivedHeader(payload);
    // The header must describe exactly the bytes that came with it.
    if (error == nullptr && length != ProtocolUtils::kHeaderSize + ProtocolUtils::receivedPayloadLength(payload))
    {
        error = "invalid payload size";
    }
    if (error != nullptr)
    {
        pauseForProtocolViolation(state, error);
        return false;
    }
    ProtocolUtils::headerToHostOrder(payload);
    deliverFrame(payload, length);
    _pauseMs = 0;
    return true;
}

// Answers a Ping with the Ping's own payload, which may be empty. Without a buffer the Ping goes
// unanswered and the connection carries on.
void Leaf::queueWebSocketPong(const uint8_t* payload, size_t length)
{
    const ReferencePtr<ReferencedBuffer> owned = _framePool.allocate(length > 0 ? payload : nullptr, length);
    if (!owned)
    {
        if (_readerWarnings.noBuffer.admit(TimerManager::getNowMs()))
            TAVRIC_LOGE(TAG, "{%p} failed to allocate buffer for WebSocket Pong%s", this,
                        _readerWarnings.noBuffer.suffix());
        return;
    }
    _writer.enqueuePong(owned.get());
    TAVRIC_LOGD(TAG, "{%p} queued WebSocket Pong (%zu bytes)", this, length);
}
