/*
 * Builds each datagram completely before queueing it, so the sender thread only has to pass bytes
 * to the socket. Both enqueue overloads and sendKeepAlive meet in enqueueDatagram, which adds the
 * header, encrypts if keyed and calls push; push wakes senderThread, which takes datagrams from
 * the front one at a time. _encryptLock is taken before _queueLock, and new code must keep that
 * order. _running must already be set when startSendThread is called, because enqueueDatagram and
 * the sender's loop both test it.
 */
#include "nhleaf/SharedKeyUdpStreamer.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>

#include "nhleaf/ProtocolUtils.h"
#include "shared/base/Logger.h"
#include "shared/base/Platform.h"
#include "shared/crypto/CryptoThreadEnd.h"

// The streamer's outbound side: datagrams built on "leafQ" (frames) and on the reader (probes),
// sent by "udpSocketSender".
namespace
{
    // Writes exactly 8 bytes, from the last to the first, taking the lowest byte each time: 0x0102
    // gives at[7] = 2, at[6] = 1 and zeros before them.
    void putBigEndian64(uint8_t* at, uint64_t value)
    {
        for (int i = 7; i >= 0; --i)
        {
            at[i] = static_cast<uint8_t>(value);
            value >>= 8;
        }
    }
}

// ---- Outbound -----------------------------------------------------------------------------------------

uint32_t SharedKeyUdpStreamer::nextTransmitCounter()
{
    // UINT32_MAX is followed by 1, so 0 is never handed out. When another thread got in first, the
    // failed exchange reloads current and next is worked out again.
    uint32_t current = _txPacketCtr.load();
    uint32_t next = 0;
    do
    {
        next = current == UINT32_MAX ? 1 : current + 1;
    } while (!_txPacketCtr.compare_exchange_weak(current, next));
    return next;
}

// Fills 11 bytes, or 15 with a counter, and the caller must provide that room. With a counter,
// call it under _encryptLock: the number is used up here, and the datagram has to be queued before
// another one takes the next.
void SharedKeyUdpStreamer::writeHeader(uint8_t* header, uint8_t op, bool withCounter)
{
    header[0] = 1;
    header[1] = 0;
    header[2] = op;
    putBigEndian64(header + 3, sessionId);
    if (withCounter)
    {
        const uint32_t counter = nextTransmitCounter();
        // Big-endian like the session: counter 258 is written as 0, 0, 1, 2.
        header[11] = static_cast<uint8_t>(counter >> 24);
        header[12] = static_cast<uint8_t>(counter >> 16);
        header[13] = static_cast<uint8_t>(counter >> 8);
        header[14] = static_cast<uint8_t>(counter);
    }
}

void SharedKeyUdpStreamer::enqueue(ReferencedBuffer* frame)
{
    if (frame != nullptr)
    {
        enqueueDatagram(opData, nullptr, frame->payload.data, frame->payload.length);
    }
}

void SharedKeyUdpStreamer::enqueue(ReferencedBuffer* frame, const uint8_t* header)
{
    // A given header carries its own counter, so _txPacketCtr does not move. It also turns off the
    // link header conversion.
    enqueueDatagram(opData, header, frame != nullptr ? frame->payload.data : nullptr,
                    frame != nullptr ? frame->payload.length : 0);
}

void SharedKeyUdpStreamer::enqueueDatagram(uint8_t op, const uint8_t* header, const uint8_t* bytes, size_t length)
{
    // A cheap way out before any copying; the test that counts is the one repeated under the lock.
    if (!_running.load())
    {
        return;
    }
    void* self = static_cast<void*>(this);
    // A link frame from the link goes out with its header big-endian, as on every transport.
    uint8_t linkHeader[ProtocolUtils::kHeaderSize];
    // Probes and payloads too short to hold a link header go out byte for byte.
    const bool convertLinkHeader = header == nullptr && op == opData && length >= ProtocolUtils::kHeaderSize;
    if (convertLinkHeader)
    {
        // Converted in a copy, so the caller's frame keeps its host order.
        std::memcpy(linkHeader, bytes, sizeof(linkHeader));
        ProtocolUtils::headerToNetworkOrder(linkHeader);
    }
    const size_t headLength = convertLinkHeader ? sizeof(linkHeader) : 0;

    // Counter, encryption and queueing under one lock: "leafQ" and the reader both send, and
    // datagrams must leave in counter order or the relay takes the later ones as replays.
    std::lock_guard<std::mutex> guard(_encryptLock);
    // The state may have changed while waiting for the lock. _encrypted alone picks the branch
    // below, so a missing encryptor has to end the call here.
    if (!_running.load() || (_encrypted && _encryptor == nullptr))
    {
        return;
    }
    ReferencePtr<ReferencedBuffer> datagram;
    if (_encrypted)
    {
        uint8_t own[kHeaderSize];
        if (header == nullptr)
        {
            writeHeader(own, op, true);
        }
        // The three pieces together make kHeaderSize + length bytes. Without conversion headLength
        // is 0, so the second piece is empty and the third covers the whole payload.
        const Crypto::Transformer::_tagEncryptionSource_t sources[] = {
            {header != nullptr ? header : own, kHeaderSize},
            {linkHeader, headLength},
            {bytes != nullptr ? bytes + headLength : nullptr, length - headLength}};
        _encryptScratch.reserve(kHeaderSize + length + Crypto::Transformer::MAX_ENCRYPT_GROWTH + 1);
        const size_t encrypted = _encryptor->encryptSources(sources, 3, _encryptScratch.data);
        // A counter taken for this datagram is not given back; the next datagram simply skips it.
        if (encrypted == 0)
        {
            TAVRIC_LOGW(_logTag.c_str(), "{%p} encryption failure - discarding a packet", self);
            return;
        }
        datagram = _pool.allocate(_encryptScratch.data, encrypted);
    }
    else
    {
        // The plain form is written straight into its buffer: a 100-byte payload makes a 111-byte
        // datagram without a counter.
        datagram = _pool.allocate(nullptr, kPlainHeaderSize + length);
        if (datagram != nullptr)
        {
            uint8_t* out = datagram->payload.data;
            if (header != nullptr)
            {
                std::memcpy(out, header, kPlainHeaderSize);
            }
            else
            {
                writeHeader(out, op, false);
            }
            if (length > 0)
            {
                std::memcpy(out + kPlainHeaderSize, bytes, length);
            }
            if (convertLinkHeader)
            {
                // Overwrites the host-order link header just copied; convertLinkHeader guarantees
                // that the payload is long enough.
                std::memcpy(out + kPlainHeaderSize, linkHeader, sizeof(linkHeader));
            }
        }
    }
    if (datagram == nullptr)
    {
        TAVRIC_LOGW(_logTag.c_str(), "{%p} outbound buffer allocation failure - discarding a packet", self);
        return;
    }
    // Still under _encryptLock, so the queue order is the counter order.
    push(std::move(datagram));
}

void SharedKeyUdpStreamer::push(ReferencePtr<ReferencedBuffer> datagram)
{
    {
        std::lock_guard<std::mutex> guard(_queueLock);
        _queue.push_back(std::move(datagram));
        // Tested after adding: the 1025th datagram pushes out the oldest, and the rest stay in
        // order.
        if (_queue.size() > kMaxQueued)
        {
            TAVRIC_LOGW(_logTag.c_str(), "{%p} queue overflowing - discarding a packet", static_cast<void*>(this));
            _queue.pop_front();
        }
    }
    // Notified after the queue lock is released, so the woken sender does not run straight into
    // it.
    _senderWakeup.notify();
}

bool SharedKeyUdpStreamer::isQueueEmpty()
{
    if (!_running.load())
    {
        return true;
    }
    // A datagram the sender has already taken out is not counted, even if its send is still under
    // way.
    std::lock_guard<std::mutex> guard(_queueLock);
    return _queue.empty();
}

void SharedKeyUdpStreamer::sendKeepAlive()
{
    if (!_senderRunning.load())
    {
        return;
    }
    const int64_t now = _clock();
    if (_debugSwitch)
    {
        TAVRIC_LOGD(_logTag.c_str(), "sending keepalive probe (ts=%llu)", static_cast<unsigned long long>(now));
    }
    // The payload is the clock value as it lies in memory, in host byte order. It is copied before
    // the call returns, so a local variable will do.
    enqueueDatagram(opKeepaliveProbe, nullptr, reinterpret_cast<const uint8_t*>(&now), kKeepalivePayloadSize);
    _lastKeepaliveSent = now;
}

void SharedKeyUdpStreamer::performHouseKeeping()
{
    if (keepaliveIntervalSecs == 0)
    {
        return;
    }
    const int64_t now = _clock();
    const int64_t lastRx = _lastRxTs.load();
    const int64_t lastKeepalive = _lastKeepaliveSent.load();
    if (_debugSwitch)
    {
        TAVRIC_LOGD(_logTag.c_str(),
                    "performHouseKeeping: now=%llu, _lastRxTs=%llu, _lastKeepaliveSent=%llu, _txPacketCtr=%u, "
                    "_rxPacketCtr=%u",
                    static_cast<unsigned long long>(now), static_cast<unsigned long long>(lastRx),
                    static_cast<unsigned long long>(lastKeepalive), _txPacketCtr.load(), _datagramReader.lastCounter());
    }
    const int64_t interval = static_cast<int64_t>(keepaliveIntervalSecs) * 1000;
    // Both times must be at least one interval old, so an unanswered probe is repeated once per
    // interval and not on each pass.
    if (now - lastRx < interval || now - lastKeepalive < interval)
    {
        return;
    }
    // Multiplied before dividing to keep the quarter: 15 s gives 18750 ms. With the last datagram
    // at 0 and no recent probe, a pass at 15000 probes and leaves liveness alone; the next one
    // due, at 30000, is beyond the grace and clears it.
    const int64_t grace = static_cast<int64_t>(keepaliveIntervalSecs) * 5000 / 4;
    if (_alive.load() && now - lastRx > grace)
    {
        TAVRIC_LOGW(_logTag.c_str(),
                    "no RX for %llu ms (>%llu ms incl. grace); clearing internal liveness, sending probe",
                    static_cast<unsigned long long>(now - lastRx), static_cast<unsigned long long>(grace));
        _alive = false;
    }
    sendKeepAlive();
}

// ---- Sender ---------------------------------------------------------------------------------------------

void SharedKeyUdpStreamer::startSendThread()
{
    // Set before the thread exists, since its loop tests the flag at once and would end. The
    // resets also come first, so that a signal left from an earlier run is not taken for this one.
    _senderRunning = true;
    _senderStarted.reset();
    _senderEnded.reset();
    _sender = std::thread(&SharedKeyUdpStreamer::senderThread, this);
    _senderStarted.wait();
    // Makes the sender look at the queue once without waiting for a push.
    _senderWakeup.notify();
}

void SharedKeyUdpStreamer::stopSenderThread()
{
    if (!_sender.joinable())
    {
        return;
    }
    // The flag goes down before the wake-up; the other way round the sender could see it still set
    // and go back to waiting.
    _senderRunning = false;
    _senderWakeup.notify();
    _senderEnded.wait();
    _sender.join();
}

void SharedKeyUdpStreamer::senderThread()
{
    const CryptoThreadEnd cryptoThreadEnd;
    PlatformSetThreadName("udpSocketSender");
    void* self = static_cast<void*>(this);
    _senderStarted.notify();
    while (_running.load() && _senderRunning.load())
    {
        // One wake-up may stand for several datagrams, so the inner loop empties the queue. A
        // wake-up that finds nothing just leads back here.
        _senderWakeup.wait();
        while (_running.load() && _senderRunning.load())
        {
            ReferencePtr<ReferencedBuffer> datagram;
            {
                std::lock_guard<std::mutex> guard(_queueLock);
                if (_queue.empty())
                {
                    break;
                }
                // Moved out so that the lock is not held during the send and push can go on.
                datagram = std::move(_queue.front());
                _queue.pop_front();
            }
            // A failed send loses that datagram only; the path is judged by what arrives.
            if (!internalSend(datagram.get()))
            {
                TAVRIC_LOGD(_logTag.c_str(), "{%p} internalSend[ReferencedBuffer-2] failed", self);
            }
        }
    }
    // Whatever is still queued at the end is released unsent.
    clearSender();
    // The log line below still uses _logTag, so the streamer must live until the join, not just
    // until this signal.
    _senderEnded.notify();
    TAVRIC_LOGD(_logTag.c_str(), "{%p} sender ended", self);
}

void SharedKeyUdpStreamer::clearSender()
{
    std::lock_guard<std::mutex> guard(_queueLock);
    _queue.clear();
}

bool SharedKeyUdpStreamer::internalSend(ReferencedBuffer* datagram)
{
    // No address is given, so the socket must be connected by now. MSG_NOSIGNAL asks for an error
    // instead of SIGPIPE.
    const ssize_t sent = send(_socket, datagram->payload.data, datagram->payload.length, MSG_NOSIGNAL);
    if (_debugSwitch)
    {
        TAVRIC_LOGD(_logTag.c_str(), "{%p} internalSend(ReferencedBuffer sizeToSend=%zd, bytesSent=%zd, err=%d)",
                    static_cast<void*>(this), static_cast<ssize_t>(datagram->payload.length), sent,
                    sent < 0 ? errno : 0);
    }
    // An error returns -1, which never equals the length, so it counts as a failure too.
    return sent == static_cast<ssize_t>(datagram->payload.length);
}
