#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

#include "configuration/policy/TxPriority.h"
#include "nhleaf/IReferencedBufferQueue.h"
#include "nhleaf/StreamDatagramReader.h"
#include "shared/base/LogRateLimiter.h"
#include "shared/base/ReferencePtr.h"
#include "shared/base/SmartBuffer.h"
#include "shared/crypto/Crypto.h"
#include "shared/memory/BufferPool.h"
#include "shared/net/IDatagramSocketConnection.h"
#include "shared/runtime/TavricSemaphore.h"

// The relay link's optional UDP path: keyed datagrams to and from the relay's streaming port,
// carrying link frames (op 0), keepalive probes (op 1) and the relay's answers to them (op 2).
// Its reader "skus" receives, checks and hands frames to the receiver; its sender
// "udpSocketSender" sends what is queued. The link configures it on "leafQ", then starts it.
class SharedKeyUdpStreamer : public IReferencedBufferQueue
{
public:
    static constexpr size_t kReceiveBufferSize = 4096;
    static constexpr size_t kMaxQueued = 1024;
    static constexpr size_t kPlainHeaderSize = StreamDatagramReader::kPlainHeaderSize;
    static constexpr size_t kHeaderSize = StreamDatagramReader::kHeaderSize;
    static constexpr size_t kSourceAddressBlockSize = 128;
    static constexpr size_t kKeepalivePayloadSize = 8;
    static constexpr int kProbesPerCycle = 5;

    enum Op : uint8_t
    {
        opData = 0,
        opKeepaliveProbe = 1,
        opKeepaliveResponse = 2
    };

    SharedKeyUdpStreamer(const char* name, IPacketReceiver* receiver, unsigned long receiverId);
    ~SharedKeyUdpStreamer() override;
    SharedKeyUdpStreamer(const SharedKeyUdpStreamer&) = delete;
    SharedKeyUdpStreamer& operator=(const SharedKeyUdpStreamer&) = delete;

    // ---- Configuration, before start ------------------------------------------------------------
    uint64_t sessionId = 0;
    // 1 or 2: AES-256-CBC; 3 or 4: ChaCha20. Checked only with a password.
    uint16_t cryptoType = 0;
    // Hex text; empty sends and expects plain datagrams.
    std::string streamingPassword;
    // 0: a random 16-byte IV per datagram; else an IV pool of half this many bytes (at least 16).
    uint16_t ivFieldBytes = 0;
    int localPort = -1;
    std::string destinationAddress;
    int addressFamilyPreference = 0;
    int destinationPort = -1;
    ConfigurationObjects::TxPriority_t txPriority = ConfigurationObjects::priVoice;
    int ttl = -1;
    // 0 disables probing.
    unsigned keepaliveIntervalSecs = 15;
    // The last counter sent; the next datagram carries the one after it (never 0).
    void setTransmitCounter(uint32_t last) { _txPacketCtr = last; }
    // Every time the streamer takes; tests give their own.
    void setClock(int64_t (*clock)()) { _clock = clock; }

    bool start();
    bool stop();

    // A data datagram carrying a copy of the frame, whose link header (host order) goes out
    // big-endian. Does nothing while not running.
    void enqueue(ReferencedBuffer* frame) override;
    // With a header (15 bytes encrypted, 11 plain) the datagram uses it as given, and the frame's
    // bytes unchanged (a null frame sends the header alone).
    void enqueue(ReferencedBuffer* frame, const uint8_t* header);
    bool isQueueEmpty() override;

    // On "leafQ": probes when nothing arrived for a keepalive interval, and clears liveness after
    // 1.25 intervals.
    void performHouseKeeping();
    void sendKeepAlive();

    bool isAlive() const { return _alive.load(); }
    // When the last datagram was accepted (0 before the first of a connection cycle).
    int64_t lastRxTs() const { return _lastRxTs.load(); }
    const std::string& logTag() const { return _logTag; }

private:
    // ---- Reader "skus" --------------------------------------------------------------------------
    void readerThread();
    bool setupSocket();
    void sendCycleProbes();
    // Returns the pause before the next cycle.
    int64_t readLoop();
    int64_t randomPause() const;
    void handleDatagram(size_t length, const sockaddr_storage& source);
    bool isFromDestination(const sockaddr_storage& source) const;
    void endCycle();

    // ---- Sender "udpSocketSender" -----------------------------------------------------------------
    void startSendThread();
    void stopSenderThread();
    void senderThread();
    void clearSender();
    bool internalSend(ReferencedBuffer* datagram);
    void enqueueDatagram(uint8_t op, const uint8_t* header, const uint8_t* bytes, size_t length);
    void push(ReferencePtr<ReferencedBuffer> datagram);

    bool setupCrypto(std::string& reason);
    void clearCrypto();
    void closeWakeup();
    uint32_t nextTransmitCounter();
    void writeHeader(uint8_t* header, uint8_t op, bool withCounter);

    const std::string _name;
    const std::string _logTag;
    IPacketReceiver* const _receiver;
    const unsigned long _receiverId;
    const bool _debugSwitch;
    int64_t (*_clock)();

    std::atomic<uint32_t> _txPacketCtr{0};
    std::atomic<bool> _running{false};
    std::atomic<bool> _senderRunning{false};
    std::atomic<bool> _alive{false};
    std::atomic<int64_t> _lastRxTs{0};
    std::atomic<int64_t> _lastKeepaliveSent{0};

    // Set by start, read by the threads it starts.
    sockaddr_storage _destination{};
    socklen_t _destinationLength = 0;
    std::unique_ptr<Crypto::Transformer> _encryptor;
    std::unique_ptr<Crypto::Transformer> _decryptor;
    std::unique_ptr<uint8_t[]> _ivPool;
    int _wakeupSocket = -1;
    sockaddr_in _wakeupAddress{};

    bool _encrypted = false;

    // Reader only (the sender sends on the socket while the reader keeps it open).
    int _socket = -1;
    std::unique_ptr<uint8_t[]> _receiveBuffer;
    StreamDatagramReader _datagramReader;
    struct
    {
        LogRateLimiter truncated;
        LogRateLimiter allocationFailed;
        LogRateLimiter invalidOp;
    } _readerWarnings;

    // Both "leafQ" and the reader build datagrams: one at a time, so no two share a counter or
    // the scratch buffer.
    std::mutex _encryptLock;
    SmartBuffer<unsigned char> _encryptScratch;

    // Outbound datagrams; the pool outlives the queue that holds its buffers.
    BufferPool _pool;
    std::mutex _queueLock;
    std::deque<ReferencePtr<ReferencedBuffer>> _queue;

    std::thread _reader;
    std::thread _sender;
    TavricSemaphore _readerStarted;
    TavricSemaphore _readerEnded;
    TavricSemaphore _senderWakeup;
    TavricSemaphore _senderStarted;
    TavricSemaphore _senderEnded;
};
