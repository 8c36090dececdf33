#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "configuration/policy/TxPriority.h"
#include "shared/base/ReferencePtr.h"
#include "shared/memory/IPooledPacket.h"

class ReferencedBuffer;

// The callbacks of a transport's owner, all called on the transport's receiving thread. The
// context is the value the owner gave the transport, handed back unchanged.
class IPacketReceiver
{
public:
    virtual ~IPacketReceiver() = default;
    virtual void onPacketReceiverConnected(unsigned long context) = 0;
    virtual void onPacketReceiverConnectFailed(unsigned long context) = 0;
    virtual void onPacketReceiverDisconnected(unsigned long context) = 0;
    virtual void onPacketReceived(unsigned long context, ReferencePtr<ReferencedBuffer> buffer) = 0;
    // A buffer holding a copy of the datagram, or null to drop it.
    virtual ReferencePtr<ReferencedBuffer> onPacketReceiverAllocateReferencedBuffer(unsigned long context,
                                                                                    const unsigned char* data,
                                                                                    unsigned long length) = 0;
};

// A datagram transport: UDP sockets, or a network device the application supplies.
class IDatagramSocketConnection
{
public:
    // What the transmit queue carries.
    enum PacketType_t : int
    {
        ptPooledPacket = 0,
        ptReferencedBuffer = 1
    };

    struct _AdditionalTx_t
    {
        std::string address;
        int port = -1;
        sockaddr_storage destination{};
        socklen_t destinationLength = 0;
    };

    struct _AddressPortPair_t
    {
        std::string address;
        int port = -1;
    };

    // Receivers deliver at most this many bytes of a datagram: larger ones arrive cut, so senders
    // refuse them.
    static constexpr size_t kMaxDatagramSize = 4096;

    IDatagramSocketConnection(const char* name, PacketType_t packetType, IPacketReceiver* receiver,
                              unsigned long context);
    virtual ~IDatagramSocketConnection() = default;
    IDatagramSocketConnection(const IDatagramSocketConnection&) = delete;
    IDatagramSocketConnection& operator=(const IDatagramSocketConnection&) = delete;

    virtual void setInterfaceName(const char* name) { _interfaceName = textOf(name); }
    virtual void setRxAddress(const char* address) { _rxAddress = textOf(address); }
    virtual void setRxPort(int port) { _rxPort = port; }
    virtual void setTxAddress(const char* address) { _txAddress = textOf(address); }
    virtual void setTxPort(int port) { _txPort = port; }
    virtual void setTxPriority(ConfigurationObjects::TxPriority_t priority) { _txPriority = priority; }
    virtual void setTxTtl(int ttl) { _txTtl = ttl; }
    virtual void setMulticastRejoinSecs(int seconds) { _multicastRejoinSecs = seconds; }
    virtual void setReferencedBufferTxOffset(unsigned long offset) { _referencedBufferTxOffset = offset; }
    virtual void setInternalId(short id) { _internalId = id; }
    virtual short getInternalId() const { return _internalId; }
    virtual void setExternalName(const char* name) { _externalName = textOf(name); }
    // The name given with setExternalName (empty until then).
    virtual const std::string& getInternalName() const { return _externalName; }

    virtual bool start() = 0;
    virtual bool stop() = 0;
    // The packet is released after sending or when refused.
    virtual void enqueue(PooledPtr<IPooledPacket> packet) = 0;
    // Takes a reference of its own; the caller keeps and releases its reference.
    virtual void enqueue(ReferencedBuffer* buffer) = 0;
    virtual bool isQueueEmpty() = 0;
    // Polled reception; transports that deliver through IPacketReceiver give -1.
    virtual int recv(IPooledPacket* packet, int timeoutMs);

    virtual void setAllowTx(bool allow) { _allowTx = allow; }
    virtual void setAllowRx(bool allow) { _allowRx = allow; }
    // "rxAddress:rxPort/txAddress:txPort".
    virtual std::string getDescriptor() const;
    virtual int getRxSocket() const { return -1; }
    virtual int getTxSocket() const { return -1; }
    virtual void addAdditionalTx(const char* address, int port);
    virtual void getAdditionalTxVector(std::vector<_AddressPortPair_t>& out) const;
    // Exact match against the transmit address or an additional target; false for "".
    virtual bool isTxAddress(const char* address) const;

    const std::string& getName() const { return _name; }
    const std::string& getLogTag() const { return _logTag; }

protected:
    static std::string textOf(const char* text) { return text == nullptr ? std::string() : std::string(text); }

    std::string _name;
    std::string _logTag;
    const PacketType_t _packetType;
    IPacketReceiver* const _receiver;
    const unsigned long _context;
    std::string _externalName;
    std::string _interfaceName;
    std::string _rxAddress;
    std::string _txAddress;
    int _rxPort = -1;
    int _txPort = -1;
    int _multicastRejoinSecs = 30;
    ConfigurationObjects::TxPriority_t _txPriority;
    int _txTtl = -1;
    unsigned long _referencedBufferTxOffset = 0;
    short _internalId = 0;
    std::vector<_AdditionalTx_t> _additionalTx;
    bool _allowTx = true;
    bool _allowRx = true;
};

// Owns a transport: stops it before deleting it, as a running transport must not be deleted.
struct StopAndDeleteConnection
{
    void operator()(IDatagramSocketConnection* connection) const
    {
        connection->stop();
        delete connection;
    }
};
using DatagramConnectionPtr = std::unique_ptr<IDatagramSocketConnection, StopAndDeleteConnection>;
