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

#include "shared/net/IDatagramSocketConnection.h"
#include "shared/runtime/TavricSemaphore.h"
#include "shared/util/UtilsNetwork.h"

// The UDP datagram transport: receives on one address and port (multicast, unicast or the IPv4
// broadcast address) on its reader thread, and sends what is queued to one destination plus
// any additional ones on its sender thread. Sockets are rebuilt after failures by itself.
class UdpSocketConnection : public IDatagramSocketConnection
{
public:
    static constexpr size_t kReceiveBufferSize = kMaxDatagramSize;
    static constexpr size_t kMaxQueued = 1024;
    static constexpr size_t kSourceAddressBlockSize = 128;
    static constexpr int kSendFailureRestartLimit = 10;

    UdpSocketConnection(const char* name, PacketType_t packetType, IPacketReceiver* receiver, unsigned long context);
    // Stop first: deleting a running connection is not allowed.
    ~UdpSocketConnection() override;

    bool start() override;
    bool stop() override;
    void enqueue(PooledPtr<IPooledPacket> packet) override;
    void enqueue(ReferencedBuffer* buffer) override;
    bool isQueueEmpty() override;
    int getRxSocket() const override { return _rxSocket.fd; }
    int getTxSocket() const override { return _txSocket.fd; }

    // Datagrams longer than the receive buffer, delivered cut.
    uint64_t getTruncatedCount() const { return _truncated.load(); }
    size_t getQueuedCount();

private:
    // One of the two.
    struct _Element
    {
        PooledPtr<IPooledPacket> packet;
        ReferencePtr<ReferencedBuffer> buffer;
    };

    void readerThread();
    // Builds the sockets of one cycle; "" on success, else the failure reason.
    std::string setupSockets();
    // Fills the destination of a TX host name; a name is resolved here, on the reader, since the
    // resolver may take seconds and start() is called on the engine's watched queue.
    std::string resolveTxHostName();
    // The steps of setupSockets, each "" on success.
    std::string openSockets();
    std::string resolveInterface();
    std::string bindReceiver();
    std::string joinMulticastGroup();
    // Logs a failed setup step with errno and returns its reason.
    std::string setupFailure(const char* log, const char* reason);
    // Returns the pause before the next cycle.
    int64_t readLoop(int selectSecs);
    int64_t randomPause() const;
    bool internalJoinMcGroup();
    bool internalLeaveMcGroup();
    bool internalRejoinMcGroup();
    bool isMulticastRx() const { return _rxCastType == 2 || _rxCastType == 4; }
    bool isOwnOrForeign(const sockaddr_storage& source, const sockaddr_storage& destination);
    void deliver(const unsigned char* data, size_t length, const sockaddr_storage& source);

    void startSendThread();
    void stopSenderThread();
    void senderThread();
    void clearSender();
    bool internalSend(IPooledPacket* packet, unsigned long* error);
    bool internalSend(ReferencedBuffer* buffer, unsigned long* error);
    bool sendToAll(const unsigned char* data, size_t length, unsigned long* error);
    void pushElement(_Element element);
    void setSocketTransmitPriority();
    void closeWakeup();
    // Sends a datagram to the wake-up socket so the reader's wait returns.
    bool wakeReader(const void* data, size_t length);
    void closeSockets();

    Utils::SocketWrapper _rxSocket;
    Utils::SocketWrapper _txSocket;
    int _family = -1;
    int _rxCastType = 0;
    int _txCastType = 0;
    bool _rxBroadcast = false;
    bool _txBroadcast = false;
    std::string _interfaceAddressText;
    sockaddr_storage _interfaceAddress{};
    unsigned _interfaceIndex = 0;
    ip_mreq _membership4{};
    ipv6_mreq _membership6{};
    sockaddr_storage _groupAddress{};
    sockaddr_storage _destination{};
    socklen_t _destinationLength = 0;
    bool _txIsHostName = false;
    int _wakeupSocket = -1;
    sockaddr_in _wakeupAddress{};
    std::unique_ptr<unsigned char[]> _receiveBuffer;
    uint16_t _txLocalPort = 0;
    int64_t _lastJoinMs = 0;

    std::mutex _queueLock;
    std::deque<_Element> _queue;
    std::atomic<int> _sendFailures{0};
    std::atomic<bool> _restartRequested{false};
    std::atomic<bool> _running{false};
    std::atomic<bool> _senderRunning{false};
    std::atomic<uint64_t> _truncated{0};
    std::thread _reader;
    std::thread _sender;
    TavricSemaphore _readerStarted;
    TavricSemaphore _readerEnded;
    TavricSemaphore _senderWakeup;
    TavricSemaphore _senderStarted;
    TavricSemaphore _senderEnded;
};
