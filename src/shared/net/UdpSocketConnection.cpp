/*
 * Runs a UDP connection on two threads. The reader owns the connection: it sets up a receiving and
 * a sending socket, polls the first, passes datagrams to the receiver, and after a failure closes
 * both and tries again. For a configured main destination it also starts a sender, which drains a
 * bounded queue that enqueue() fills. A loopback wake-up socket, created by start() and closed by
 * stop(), interrupts the poll when the connection is to stop or the sender asks for a restart.
 * Multicast reception adds joining, rejoining and the dropping of own and foreign datagrams.
 */
#include "shared/net/UdpSocketConnection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include "shared/base/Logger.h"
#include "shared/base/Platform.h"
#include "shared/base/UtilsBasics.h"
#include "shared/crypto/Crypto.h"
#include "shared/crypto/CryptoThreadEnd.h"
#include "shared/memory/IPooledPacket.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/net/OwnTransmissionFilter.h"

namespace
{

    // Pauses are slept in steps of 100 ms, so that stop() is noticed soon. After failed setups
    // they grow by 1500 ms up to 28500 + 1500 = 30000 ms.
    constexpr int64_t kPauseStepMs = 100;
    constexpr int64_t kSetupPauseStepMs = 1500;
    constexpr int64_t kSetupPauseCeilingMs = 28500;
    // The rejoin threshold takes a remainder by half the period, so shorter periods are raised.
    constexpr int kMinimumRejoinSecs = 2;

    unsigned long lastError() { return static_cast<unsigned long>(errno); }

    bool setIntOption(int fd, int level, int name, int value)
    {
        return setsockopt(fd, level, name, &value, sizeof(value)) == 0;
    }

    // The TX socket has its port from its first send on.
    uint16_t localPort(int fd)
    {
        sockaddr_storage local{};
        socklen_t length = sizeof(local);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
            return 0;
        // Returned in network byte order, so it compares directly with the port of a received
        // source address.
        return local.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port;
    }

}

UdpSocketConnection::UdpSocketConnection(const char* name, PacketType_t packetType, IPacketReceiver* receiver,
                                         unsigned long context)
    : IDatagramSocketConnection(name, packetType, receiver, context),
      _receiveBuffer(std::make_unique_for_overwrite<unsigned char[]>(kReceiveBufferSize))
{
    _logTag = ("udp." + _name).substr(0, 255);
}

UdpSocketConnection::~UdpSocketConnection()
{
    // The reader and sender use this object: one still running is stopped and joined, where
    // destroying its std::thread would end the process.
    stop();
    clearSender();
    closeSockets();
    closeWakeup();
}

// Checks the settings and starts the reader. True means that the reader runs, not that the sockets
// are bound: setup happens on its thread, and its outcome reaches the receiver through the
// connected and connect-failed callbacks. A call while running changes nothing and returns true.
bool UdpSocketConnection::start()
{
    if (_running)
        return true;
    _restartRequested = false;
    _sendFailures = 0;
    TAVRIC_LOGD(_logTag.c_str(), "starting rx=%s:%d, tx=%s:%d", _rxAddress.c_str(), _rxPort, _txAddress.c_str(),
                _txPort);
    _running = true;
    try
    {
        _family = Utils::ipAddressFamily(_rxAddress.c_str());
        if (_family != AF_INET && _family != AF_INET6)
            throw std::runtime_error("invalid ip address family");
        // A port outside 16 bits would be cut to another one.
        if (!Utils::networkPort(_rxPort, true))
            throw std::runtime_error("invalid RX port");
        // A port below 1 means that there is no main destination; 70000 would be cut to 70000 -
        // 65536 = 4464.
        if (!_txAddress.empty() && _txPort >= 1 && !Utils::networkPort(_txPort))
            throw std::runtime_error("invalid TX port");
        _destinationLength = 0;

        for (_AdditionalTx_t& target : _additionalTx)
        {
            // With 0 here sendToAll skips the target until its address has been converted.
            target.destinationLength = 0;
            if (target.address.empty() || !Utils::networkPort(target.port))
                throw std::runtime_error("invalid additional TX address and/or port");
            if (Utils::ipCastType(target.address.c_str()) == 0)
                throw std::runtime_error("invalid additional TX address");
            const int length =
                Utils::makeIpDestination(target.address.c_str(), target.port, &target.destination, _family);
            if (length <= 0)
                throw std::runtime_error("invalid additional TX address");
            target.destinationLength = static_cast<socklen_t>(length);
        }

        const bool sends = !_txAddress.empty() && _txPort >= 1;
        // Text that is no literal address is taken as a host name and resolved by the reader at
        // each connection attempt, since resolving may block.
        _txIsHostName = sends && Utils::ipAddressFamily(_txAddress.c_str()) == -1;
        if (_txIsHostName && _txAddress.size() > Utils::kMaxHostNameLength)
            throw std::runtime_error("invalid target ip address");
        if (sends && !_txIsHostName)
        {
            const int length = Utils::makeIpDestination(_txAddress.c_str(), _txPort, &_destination, _family);
            if (length <= 0)
                throw std::runtime_error("invalid target ip address");
            _destinationLength = static_cast<socklen_t>(length);
        }

        _rxCastType = Utils::ipCastType(_rxAddress.c_str());
        _txCastType = Utils::ipCastType(_txAddress.c_str());
        if (_multicastRejoinSecs < kMinimumRejoinSecs)
            _multicastRejoinSecs = kMinimumRejoinSecs;

        // IPv4 whatever the family of the connection: datagrams to the loopback address stay
        // within this host.
        _wakeupSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (_wakeupSocket < 0)
        {
            TAVRIC_LOGE(_logTag.c_str(), "cannot create wakeup socket - errno=%lu", lastError());
            throw std::runtime_error("cannot create wakeup socket");
        }
        _wakeupAddress = {};
        _wakeupAddress.sin_family = AF_INET;
        _wakeupAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The address holds port 0, so the system picks a free one; getsockname then reads it back
        // for wakeReader.
        if (bind(_wakeupSocket, reinterpret_cast<sockaddr*>(&_wakeupAddress), sizeof(_wakeupAddress)) != 0)
            throw std::runtime_error("bind() failed for wakeup socket");
        socklen_t length = sizeof(_wakeupAddress);
        if (getsockname(_wakeupSocket, reinterpret_cast<sockaddr*>(&_wakeupAddress), &length) != 0)
            throw std::runtime_error("getsockname() failed for wakeup socket");
    }
    catch (const std::exception& failure)
    {
        // Leaves no wake-up socket behind and clears _running, so start() can be called again.
        closeWakeup();
        TAVRIC_LOGF(_logTag.c_str(), "exception encountered in start() [%s]", failure.what());
        _running = false;
        return false;
    }

    // Reset before the thread exists, or a signal left from an earlier run could end the wait
    // below too soon.
    _readerStarted.reset();
    _readerEnded.reset();
    // Assigning to a std::thread that is still joinable would end the process.
    if (_reader.joinable())
        _reader.join();
    _reader = std::thread(&UdpSocketConnection::readerThread, this);
    _readerStarted.wait();
    return true;
}

// Stops the reader, which stops the sender, then leaves the group and closes the sockets. It waits
// for the reader's end, so it must not be called on the reader thread, that is, from a receiver
// callback.
bool UdpSocketConnection::stop()
{
    if (!_running)
    {
        closeWakeup();
        return true;
    }
    // Cleared before the datagram goes out: the reader tests it right after its poll and, finding
    // it still set, would drain the datagram and poll again.
    _running = false;
    unsigned char kill[32];
    std::memset(kill, 'A', sizeof(kill));
    if (wakeReader(kill, sizeof(kill)))
        TAVRIC_LOGD(_logTag.c_str(), "sent kill packet");
    else
        TAVRIC_LOGE(_logTag.c_str(), "sendto failed for wakeup socket");
    if (_reader.joinable())
    {
        _readerEnded.wait();
        _reader.join();
    }
    // Only after the join, since the reader uses these sockets until it ends.
    if (isMulticastRx())
        internalLeaveMcGroup();
    closeSockets();
    closeWakeup();
    return true;
}

// Sends from a socket of its own, so that stop() and the sender thread can both call it without
// sharing one. The datagram must carry at least one byte, because the drain in readLoop ends at an
// empty one.
bool UdpSocketConnection::wakeReader(const void* data, size_t length)
{
    if (_wakeupSocket < 0)
        return false;
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sender < 0)
        return false;
    const bool sent = sendto(sender, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&_wakeupAddress),
                             sizeof(_wakeupAddress)) == static_cast<ssize_t>(length);
    close(sender);
    return sent;
}

void UdpSocketConnection::closeSockets()
{
    _rxSocket.closeIt();
    _txSocket.closeIt();
    // The next TX socket may get another port, so the remembered one is dropped with this one.
    _txLocalPort = 0;
}

void UdpSocketConnection::closeWakeup()
{
    if (_wakeupSocket >= 0)
    {
        close(_wakeupSocket);
        _wakeupSocket = -1;
    }
}

// Gives 100 to 1599 ms, random so that connections broken by one event are unlikely to come back
// at the same moment.
int64_t UdpSocketConnection::randomPause() const { return 100 + static_cast<int64_t>(Crypto::random32() % 1500); }

// One pass of the loop is one connection: clean up, pause, set up, read until something ends it.
// The receiver hears of a disconnect after each pass that connected and once more when the thread
// ends, so it must accept a disconnect without a connect before it.
void UdpSocketConnection::readerThread()
{
    const CryptoThreadEnd cryptoThreadEnd;
    PlatformSetThreadName("udpSocketReader");
    TAVRIC_LOGD(_logTag.c_str(), "{%p} starting reader", static_cast<void*>(this));
    _readerStarted.notify();
    closeSockets();

    _rxBroadcast = _family == AF_INET && _rxAddress == "255.255.255.255";
    _txBroadcast = _family == AF_INET && _txAddress == "255.255.255.255";

    int64_t pause = 0;
    while (_running)
    {
        closeSockets();
        stopSenderThread();
        if (pause > 0)
        {
            TAVRIC_LOGD(_logTag.c_str(), "{%p} pause for %ld before connection", static_cast<void*>(this),
                        static_cast<long>(pause));
            // Rounded up: 250 ms gives (250 + 99) / 100 = 3 steps, so 300 ms. At least one step is
            // planned.
            const int64_t steps = std::max<int64_t>(1, (pause + kPauseStepMs - 1) / kPauseStepMs);
            for (int64_t i = 0; i < steps && _running; ++i)
                usleep(static_cast<useconds_t>(kPauseStepMs * 1000));
            if (!_running)
                break;
        }

        TAVRIC_LOGD(_logTag.c_str(), "{%p} trying connection", static_cast<void*>(this));
        const std::string failure = setupSockets();
        if (!failure.empty())
        {
            _receiver->onPacketReceiverConnectFailed(_context);
            // Starting from 0, failures in a row give 1500, 3000, 4500 and so on up to 30000 ms; a
            // connection that worked replaces this with the result of readLoop.
            pause = std::min(pause, kSetupPauseCeilingMs) + kSetupPauseStepMs;
            continue;
        }

        int selectSecs = 30;
        // A rejoin is considered only when the poll times out, so the timeout follows the rejoin
        // period: 60 seconds give 59. Periods below 6 use 5.
        if (isMulticastRx())
        {
            if (_multicastRejoinSecs >= 6)
            {
                selectSecs = _multicastRejoinSecs - 1;
                TAVRIC_LOGD(_logTag.c_str(),
                            "{%p} connected RX %s:%d TX %s:%d - selectSecs set to %d seconds based on multicast rejoin",
                            static_cast<void*>(this), _rxAddress.c_str(), _rxPort, _txAddress.c_str(), _txPort,
                            selectSecs);
            }
            else
            {
                selectSecs = 5;
                TAVRIC_LOGD(
                    _logTag.c_str(),
                    "{%p} connected RX %s:%d TX %s:%d - selectSecs set to %d seconds due to multicast rejoin being "
                    "too short",
                    static_cast<void*>(this), _rxAddress.c_str(), _rxPort, _txAddress.c_str(), _txPort, selectSecs);
            }
        }
        else
        {
            TAVRIC_LOGD(_logTag.c_str(),
                        "{%p} connected RX %s:%d TX %s:%d - selectSecs set to %d seconds due to unicast operation",
                        static_cast<void*>(this), _rxAddress.c_str(), _rxPort, _txAddress.c_str(), _txPort, selectSecs);
        }
        // Adds less than half at random: 30 becomes 30 to 44, and 59 becomes 59 to 87. The divisor
        // is at least 2, as selectSecs is 5 or more.
        selectSecs += static_cast<int>(Crypto::random32() % static_cast<uint32_t>(selectSecs / 2));
        TAVRIC_LOGD(_logTag.c_str(), "{%p} selectSecs finalized to %d seconds", static_cast<void*>(this), selectSecs);

        try
        {
            // The receiver hears of the connection before the first datagram is sent or delivered.
            _receiver->onPacketReceiverConnected(_context);
            if (!_txAddress.empty() && _txPort >= 1)
                startSendThread();
            pause = readLoop(selectSecs);
        }
        catch (...)
        {
            // An exception, from a callback for example, ends this connection only; the next
            // attempt follows without a pause.
            pause = 0;
        }
        stopSenderThread();
        _receiver->onPacketReceiverDisconnected(_context);
    }

    stopSenderThread();
    _receiver->onPacketReceiverDisconnected(_context);
    TAVRIC_LOGD(_logTag.c_str(), "{%p} done", static_cast<void*>(this));
    _readerEnded.notify();
}

// Each step returns an empty string on success, and the first failure ends the attempt. The order
// matters: binding and joining both use what resolveInterface has found. Sockets left open by a
// failure are closed at the reader's next pass or by stop().
std::string UdpSocketConnection::setupSockets()
{
    std::string failure = resolveTxHostName();
    if (failure.empty())
        failure = openSockets();
    if (failure.empty())
        failure = resolveInterface();
    if (failure.empty())
        failure = bindReceiver();
    if (!failure.empty())
        return failure;
    setSocketTransmitPriority();
    if (isMulticastRx())
    {
        failure = joinMulticastGroup();
        if (!failure.empty())
            return failure;
    }
    // Start of the period after which readLoop rejoins the group.
    _lastJoinMs = Utils::getTickMs();
    return {};
}

// Runs anew for each connection, so a reconnect asks for the name again. The callback lets the
// resolver notice that stop() has cleared _running.
std::string UdpSocketConnection::resolveTxHostName()
{
    if (!_txIsHostName)
        return {};
    _destinationLength = 0;
    const int length = Utils::makeIpDestination(-1, _txAddress.c_str(), _txPort, &_destination, _family,
                                                [this] { return _running.load(); });
    // The resolver has logged the name it could not resolve.
    if (length <= 0)
        return "invalid target ip address";
    _destinationLength = static_cast<socklen_t>(length);
    return {};
}

// The log text is a format that must take a pointer and then an unsigned long. Call this right
// after the failed system call, while errno still holds its error.
std::string UdpSocketConnection::setupFailure(const char* log, const char* reason)
{
    TAVRIC_LOGE(_logTag.c_str(), log, static_cast<void*>(this), lastError());
    return reason;
}

// The sending socket is not bound here, so it gets a port of its own, by which isOwnOrForeign
// knows our multicast datagrams.
std::string UdpSocketConnection::openSockets()
{
    _rxSocket.fd = socket(_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (_rxSocket.fd < 0)
        return setupFailure("{%p} socket(RX) failed, errno=%lu", "socket() failed");
    _txSocket.fd = socket(_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (_txSocket.fd < 0)
        return setupFailure("{%p} socket(TX) failed, errno=%lu", "socket() failed");
    if (_rxBroadcast && !setIntOption(_rxSocket.fd, SOL_SOCKET, SO_BROADCAST, 1))
        return setupFailure("{%p} setsockopt(SO_BROADCAST(rx)) failed, errno=%lu", "setsockopt(SO_BROADCAST) failed");
    if (_txBroadcast && !setIntOption(_txSocket.fd, SOL_SOCKET, SO_BROADCAST, 1))
        return setupFailure("{%p} setsockopt(SO_BROADCAST(tx)) failed, errno=%lu", "setsockopt(SO_BROADCAST) failed");
    if (!setIntOption(_rxSocket.fd, SOL_SOCKET, SO_REUSEADDR, 1))
        return setupFailure("{%p} setsockopt(SO_REUSEADDR) failed, errno=%lu", "setsockopt(SO_REUSEADDR) failed");
    // Linux load-balances unicast datagrams between sockets sharing a port: only group
    // receivers share.
    if (isMulticastRx() || _rxBroadcast)
        setIntOption(_rxSocket.fd, SOL_SOCKET, SO_REUSEPORT, 1);

    // Below 1 the system's default stays. The cast types 2 and 4 are the multicast ones of IPv4
    // and IPv6, which have a limit of their own; the others get the unicast limit.
    if (_txTtl >= 1)
    {
        if (_txCastType == 2 || _txCastType == 4)
        {
            TAVRIC_LOGD(_logTag.c_str(), "{%p} setsockopt(IP_MULTICAST_TTL %d)", static_cast<void*>(this), _txTtl);
            const bool ok = _txCastType == 2 ? setIntOption(_txSocket.fd, IPPROTO_IP, IP_MULTICAST_TTL, _txTtl)
                                             : setIntOption(_txSocket.fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, _txTtl);
            if (!ok)
                return setupFailure("{%p} setsockopt(IP_MULTICAST_TTL) failed, errno=%lu",
                                    "setsockopt(IP_MULTICAST_TTL) failed");
        }
        else
        {
            TAVRIC_LOGD(_logTag.c_str(), "{%p} setsockopt(IP_TTL %d)", static_cast<void*>(this), _txTtl);
            const bool ok = _family == AF_INET ? setIntOption(_txSocket.fd, IPPROTO_IP, IP_TTL, _txTtl)
                                               : setIntOption(_txSocket.fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, _txTtl);
            if (!ok)
                return setupFailure("{%p} setsockopt(IP_TTL) failed, errno=%lu", "setsockopt(IP_TTL) failed");
        }
    }
    return {};
}

// The name yields the address used for binding and for IPv4 joins, and the index used for IPv6. An
// empty name gives index 0, which leaves the choice of interface to the system. A text without '%'
// is taken whole, since substr then gets npos as its length.
std::string UdpSocketConnection::resolveInterface()
{
    if (!Utils::getFirstIpForNicByName(_interfaceName.c_str(), _family, _interfaceAddressText))
    {
        TAVRIC_LOGE(_logTag.c_str(), "{%p} getFirstIpForNicByName('%s', %d) failed, errno=%lu",
                    static_cast<void*>(this), _interfaceName.c_str(), _family, lastError());
        return "getFirstIpForNicByName() failed";
    }
    _interfaceAddress = {};
    _interfaceIndex = _interfaceName.empty() ? 0 : if_nametoindex(_interfaceName.c_str());
    // Link-local texts carry their zone ("fe80::1%lo"); the binary address drops it.
    const std::string plainInterface = _interfaceAddressText.substr(0, _interfaceAddressText.find('%'));
    if (_family == AF_INET)
    {
        auto* address = reinterpret_cast<sockaddr_in*>(&_interfaceAddress);
        address->sin_family = AF_INET;
        inet_pton(AF_INET, plainInterface.c_str(), &address->sin_addr);
    }
    else
    {
        auto* address = reinterpret_cast<sockaddr_in6*>(&_interfaceAddress);
        address->sin6_family = AF_INET6;
        address->sin6_scope_id = _interfaceIndex;
        inet_pton(AF_INET6, plainInterface.c_str(), &address->sin6_addr);
    }
    return {};
}

std::string UdpSocketConnection::bindReceiver()
{
    sockaddr_storage bindAddress{};
    socklen_t bindLength = 0;
    if (_family == AF_INET)
    {
        auto* address = reinterpret_cast<sockaddr_in*>(&bindAddress);
        address->sin_family = AF_INET;
        // start() has accepted this port, so the result can be dereferenced; it is already in
        // network byte order.
        address->sin_port = *Utils::networkPort(_rxPort, true);
        if (isMulticastRx())
            inet_pton(AF_INET, _rxAddress.c_str(), &address->sin_addr);
        else if (_rxBroadcast)
            address->sin_addr.s_addr = htonl(INADDR_ANY);
        else
            address->sin_addr = reinterpret_cast<sockaddr_in*>(&_interfaceAddress)->sin_addr;
        bindLength = sizeof(sockaddr_in);
    }
    else
    {
        auto* address = reinterpret_cast<sockaddr_in6*>(&bindAddress);
        address->sin6_family = AF_INET6;
        address->sin6_port = *Utils::networkPort(_rxPort, true);
        if (isMulticastRx())
        {
            // Not limited to the group's address as in IPv4; isOwnOrForeign sorts out datagrams
            // sent to another one.
            address->sin6_addr = in6addr_any;
        }
        else
        {
            address->sin6_addr = reinterpret_cast<sockaddr_in6*>(&_interfaceAddress)->sin6_addr;
            address->sin6_scope_id = _interfaceIndex;
        }
        bindLength = sizeof(sockaddr_in6);
    }
    if (bind(_rxSocket.fd, reinterpret_cast<sockaddr*>(&bindAddress), bindLength) != 0)
        return setupFailure("{%p} bind(RX) failed, errno=%lu", "bind() failed");
    return {};
}

// Prepares both sockets for the group and keeps _membership4 or _membership6 for later leaves and
// rejoins, and _groupAddress for isOwnOrForeign. IPv4 names the interface by its address, IPv6 by
// its index.
std::string UdpSocketConnection::joinMulticastGroup()
{
    if (_family == AF_INET)
    {
        const in_addr interface = reinterpret_cast<sockaddr_in*>(&_interfaceAddress)->sin_addr;
        if (setsockopt(_rxSocket.fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof(interface)) != 0)
            return setupFailure("{%p} v4 setsockopt(IP_MULTICAST_IF.RX) failed, errno=%lu",
                                "setsockopt(IP_MULTICAST_IF.RX) failed");
        if (setsockopt(_txSocket.fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof(interface)) != 0)
            return setupFailure("{%p} v4 setsockopt(IP_MULTICAST_IF.TX) failed, errno=%lu",
                                "setsockopt(IP_MULTICAST_IF.TX) failed");
        _membership4 = {};
        inet_pton(AF_INET, _rxAddress.c_str(), &_membership4.imr_multiaddr);
        _membership4.imr_interface = interface;
        _groupAddress = {};
        auto* group = reinterpret_cast<sockaddr_in*>(&_groupAddress);
        group->sin_family = AF_INET;
        group->sin_addr = _membership4.imr_multiaddr;
    }
    else
    {
        const int index = static_cast<int>(_interfaceIndex);
        if (setsockopt(_rxSocket.fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index)) != 0)
            return setupFailure("{%p} v6 setsockopt(IP_MULTICAST_IF.RX) failed, errno=%lu",
                                "setsockopt(IP_MULTICAST_IF.RX) failed");
        if (setsockopt(_txSocket.fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index)) != 0)
            return setupFailure("{%p} v6 setsockopt(IP_MULTICAST_IF.TX) failed, errno=%lu",
                                "setsockopt(IP_MULTICAST_IF.TX) failed");
        _membership6 = {};
        inet_pton(AF_INET6, _rxAddress.c_str(), &_membership6.ipv6mr_multiaddr);
        _membership6.ipv6mr_interface = _interfaceIndex;
        _groupAddress = {};
        auto* group = reinterpret_cast<sockaddr_in6*>(&_groupAddress);
        group->sin6_family = AF_INET6;
        group->sin6_addr = _membership6.ipv6mr_multiaddr;
    }
    if (!internalJoinMcGroup())
        return setupFailure("{%p} internalJoinMcGroup() failed, errno=%lu", "setsockopt(IP_ADD_MEMBERSHIP) failed");

    // Loopback on the RX socket does not stop our own sends coming back on Linux (the
    // own-transmission filter does); membership of other sockets' groups must not leak in.
    if (_family == AF_INET)
    {
        const unsigned char off = 0;
        if (setsockopt(_rxSocket.fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off)) != 0)
            return setupFailure("{%p} v4 setsockopt(IP_MULTICAST_LOOP) failed, errno=%lu",
                                "setsockopt(IP_MULTICAST_LOOP) failed");
        // Has the kernel report each datagram's destination address, which isOwnOrForeign compares
        // with the group.
        if (!setIntOption(_rxSocket.fd, IPPROTO_IP, IP_PKTINFO, 1))
            return setupFailure("{%p} v4 setsockopt(IP_PKTINFO) failed, errno=%lu", "setsockopt(IP_PKTINFO) failed");
        // The result is ignored, since the reader's own destination check does the same work on a
        // kernel that refuses this option.
        setIntOption(_rxSocket.fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
    }
    else
    {
        if (!setIntOption(_rxSocket.fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 0))
            return setupFailure("{%p} v6 setsockopt(IP_MULTICAST_LOOP) failed, errno=%lu",
                                "setsockopt(IP_MULTICAST_LOOP) failed");
        if (!setIntOption(_rxSocket.fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1))
            return setupFailure("{%p} v6 setsockopt(IP_PKTINFO) failed, errno=%lu", "setsockopt(IP_PKTINFO) failed");
        setIntOption(_rxSocket.fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
    }
    return {};
}

void UdpSocketConnection::setSocketTransmitPriority()
{
    Utils::setSocketTransmitPriority(_txSocket.fd, _txPriority, 0, 0, 0);
}

// When receiving is not allowed this succeeds without joining, so that setup goes on for a
// connection that only sends.
bool UdpSocketConnection::internalJoinMcGroup()
{
    if (!_allowRx)
        return true;
    if (_family == AF_INET)
        return setsockopt(_rxSocket.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &_membership4, sizeof(_membership4)) == 0;
    return setsockopt(_rxSocket.fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &_membership6, sizeof(_membership6)) == 0;
}

bool UdpSocketConnection::internalLeaveMcGroup()
{
    if (!_allowRx || _rxSocket.fd < 0)
        return true;
    if (_family == AF_INET)
        return setsockopt(_rxSocket.fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &_membership4, sizeof(_membership4)) == 0;
    return setsockopt(_rxSocket.fd, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &_membership6, sizeof(_membership6)) == 0;
}

// Leaves first, because joining a group twice on one socket fails. The leave may fail, for example
// when the membership is already gone; only the join decides.
bool UdpSocketConnection::internalRejoinMcGroup()
{
    internalLeaveMcGroup();
    return internalJoinMcGroup();
}

// Returns the pause in milliseconds before the next connection: 0 after a stop or a requested
// restart, a random one after an error. It reads at most one datagram per poll.
int64_t UdpSocketConnection::readLoop(int selectSecs)
{
    void* self = static_cast<void*>(this);
    while (_running)
    {
        // Tested before each poll: the sender sets the flag and then wakes the poll, and the
        // wake-up leads back here.
        if (_restartRequested)
        {
            TAVRIC_LOGD(_logTag.c_str(), "{%p} restart has been requested - exiting read loop", self);
            _restartRequested = false;
            return 0;
        }

        pollfd watched[2] = {{_rxSocket.fd, POLLIN, 0}, {_wakeupSocket, POLLIN, 0}};
        const int ready = poll(watched, 2, selectSecs * 1000);
        if (!_running)
        {
            TAVRIC_LOGD(_logTag.c_str(), "{%p} not running - exiting read loop", self);
            return 0;
        }
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            TAVRIC_LOGD(_logTag.c_str(), "{%p} select() failed - exiting read loop, errno=%lu", self, lastError());
            return randomPause();
        }
        if (ready == 0)
        {
            if (isMulticastRx())
            {
                // Drawn anew at each timeout: a period of 60 seconds gives 60 to 89. Arriving
                // traffic keeps the poll from timing out, so only a group that has gone quiet is
                // rejoined.
                const int64_t threshold =
                    (static_cast<int64_t>(_multicastRejoinSecs) +
                     static_cast<int64_t>(Crypto::random32() % static_cast<uint32_t>(_multicastRejoinSecs / 2))) *
                    1000;
                if (Utils::getTickMs() - _lastJoinMs >= threshold)
                {
                    if (!internalRejoinMcGroup())
                    {
                        TAVRIC_LOGW(_logTag.c_str(),
                                    "{%p} internalRejoinMcGroup() failed - exiting read loop, errno=%lu", self,
                                    lastError());
                        return randomPause();
                    }
                    _lastJoinMs = Utils::getTickMs();
                }
            }
            continue;
        }
        if ((watched[0].revents & (POLLERR | POLLNVAL)) != 0)
        {
            TAVRIC_LOGD(_logTag.c_str(), "{%p} socket exception - exiting read loop", self);
            return randomPause();
        }
        if ((watched[1].revents & POLLIN) != 0)
        {
            // A stray datagram on the wake-up socket must not make every poll return at once.
            unsigned char discard[64];
            while (::recv(_wakeupSocket, discard, sizeof(discard), MSG_DONTWAIT) > 0)
            {}
        }
        if ((watched[0].revents & POLLIN) == 0)
            continue;

        sockaddr_storage source{};
        sockaddr_storage destination{};
        // MSG_TRUNC: the length returned is the datagram's own, so a cut one shows.
        const ssize_t received = Utils::recvfromex(
            _rxSocket.fd, _receiveBuffer.get(), kReceiveBufferSize, MSG_TRUNC, reinterpret_cast<uint8_t*>(&source),
            isMulticastRx() ? reinterpret_cast<uint8_t*>(&destination) : nullptr);
        if (received < 0)
        {
            TAVRIC_LOGD(_logTag.c_str(), "{%p} read %zd bytes - exiting read loop", self, received);
            return randomPause();
        }
        // Anyone can send an empty datagram; it carries nothing and must not cost the connection.
        if (received == 0)
            continue;
        size_t length = static_cast<size_t>(received);
        // A longer datagram is counted and still goes on, cut to the buffer.
        if (length > kReceiveBufferSize)
        {
            ++_truncated;
            length = kReceiveBufferSize;
        }
        if (isMulticastRx() && isOwnOrForeign(source, destination))
            continue;
        // When receiving is not allowed, datagrams are still read and then discarded, or the poll
        // would return at once for the same one.
        if (_allowRx)
            deliver(_receiveBuffer.get(), length, source);
    }
    return 0;
}

// True for a multicast datagram that must not be delivered: one sent by our TX socket, or one sent
// to another group. A destination whose family was not filled in is not taken as foreign.
bool UdpSocketConnection::isOwnOrForeign(const sockaddr_storage& source, const sockaddr_storage& destination)
{
    // The TX socket has no port until it first sends, so this is asked again until it yields one;
    // while it is 0, nothing counts as our own.
    if (_txLocalPort == 0 && _txSocket.fd >= 0)
        _txLocalPort = localPort(_txSocket.fd);
    if (_family == AF_INET)
    {
        const auto* from = reinterpret_cast<const sockaddr_in*>(&source);
        const auto* interface = reinterpret_cast<const sockaddr_in*>(&_interfaceAddress);
        if (_txLocalPort != 0 && from->sin_addr.s_addr == interface->sin_addr.s_addr && from->sin_port == _txLocalPort)
            return true;
        const auto* to = reinterpret_cast<const sockaddr_in*>(&destination);
        return to->sin_family == AF_INET &&
               to->sin_addr.s_addr != reinterpret_cast<const sockaddr_in*>(&_groupAddress)->sin_addr.s_addr;
    }
    const auto* from = reinterpret_cast<const sockaddr_in6*>(&source);
    const auto* interface = reinterpret_cast<const sockaddr_in6*>(&_interfaceAddress);
    // Besides the port, IPv6 compares ipv6NodeOfAddress of both sides, not the full addresses.
    if (_txLocalPort != 0 && from->sin6_port == _txLocalPort &&
        Utils::ipv6NodeOfAddress(&from->sin6_addr) == Utils::ipv6NodeOfAddress(&interface->sin6_addr))
        return true;
    const auto* to = reinterpret_cast<const sockaddr_in6*>(&destination);
    return to->sin6_family == AF_INET6 &&
           std::memcmp(&to->sin6_addr, &reinterpret_cast<const sockaddr_in6*>(&_groupAddress)->sin6_addr,
                       sizeof(in6_addr)) != 0;
}

// The receiver supplies the buffer and may refuse with null, which drops the datagram. The source
// address travels in the metadata as a zero-padded block of fixed size, and the length is reset
// first so that the block starts there.
void UdpSocketConnection::deliver(const unsigned char* data, size_t length, const sockaddr_storage& source)
{
    ReferencePtr<ReferencedBuffer> buffer = _receiver->onPacketReceiverAllocateReferencedBuffer(_context, data, length);
    if (buffer == nullptr)
        return;
    unsigned char block[kSourceAddressBlockSize] = {};
    std::memcpy(block, &source, std::min(sizeof(source), sizeof(block)));
    buffer->metadata.length = 0;
    buffer->metadata.append(block, sizeof(block));
    _receiver->onPacketReceived(_context, std::move(buffer));
}

// An earlier sender must have been joined before, as its std::thread is assigned to here. The flag
// is set first because the new thread's loop tests it. The last notify makes the sender look at
// what was queued before it started.
void UdpSocketConnection::startSendThread()
{
    _senderRunning = true;
    _senderStarted.reset();
    _senderEnded.reset();
    _sender = std::thread(&UdpSocketConnection::senderThread, this);
    _senderStarted.wait();
    _senderWakeup.notify();
}

// Works also when no sender runs. The flag is cleared before the notify, so a sender woken from
// its wait sees it and ends.
void UdpSocketConnection::stopSenderThread()
{
    _senderRunning = false;
    _senderWakeup.notify();
    if (_sender.joinable())
    {
        _senderEnded.wait();
        _sender.join();
    }
}

// Each wake-up drains the whole queue, so several notifications may merge into one. What is still
// queued when the thread ends is discarded.
void UdpSocketConnection::senderThread()
{
    const CryptoThreadEnd cryptoThreadEnd;
    PlatformSetThreadName("udpSocketSender");
    void* self = static_cast<void*>(this);
    TAVRIC_LOGD(_logTag.c_str(), "{%p} starting sender", self);
    _sendFailures = 0;
    _senderStarted.notify();
    // The sockets outlive this thread: the reader stops it before it closes them.
    bool ownFilterAttached = !isMulticastRx();
    while (_running && _senderRunning)
    {
        _senderWakeup.wait();
        while (_running && _senderRunning)
        {
            _Element element;
            {
                // Held only to take one element; sendto runs without it, so enqueue() does not
                // wait for the network.
                std::lock_guard<std::mutex> guard(_queueLock);
                if (_queue.empty())
                    break;
                element = std::move(_queue.front());
                _queue.pop_front();
            }
            unsigned long error = 0;
            bool sent;
            if (element.packet != nullptr)
            {
                sent = internalSend(element.packet.get(), &error);
                if (!sent)
                    TAVRIC_LOGW(_logTag.c_str(), "{%p} internalSend[2-IPooledPacket] failed", self);
            }
            else
            {
                sent = internalSend(element.buffer.get(), &error);
                if (!sent)
                    TAVRIC_LOGW(_logTag.c_str(), "{%p} internalSend[ReferencedBuffer-2] failed", self);
            }
            if (sent)
            {
                _sendFailures = 0;
                // Attached after a send, since only then does the TX socket have a port to filter
                // by. It is tried once per sender; until then, or if it fails, isOwnOrForeign
                // filters alone.
                if (!ownFilterAttached)
                {
                    ownFilterAttached = true;
                    if (!OwnTransmissionFilter::attach(_rxSocket.fd, _interfaceAddress, localPort(_txSocket.fd)))
                        TAVRIC_LOGD(_logTag.c_str(), "{%p} own transmissions are filtered by the reader alone", self);
                }
                continue;
            }
            // Counts failures in a row, as a success resets it. The failed packet is not sent
            // again.
            if (++_sendFailures >= kSendFailureRestartLimit)
            {
                TAVRIC_LOGW(_logTag.c_str(), "{%p} send failures exceeded limit - scheduling object restart", self);
                _restartRequested = true;
                _senderRunning = false;
                // Let the reader notice at once rather than at its next timeout.
                wakeReader("", 1);
                break;
            }
        }
    }
    clearSender();
    _senderEnded.notify();
    TAVRIC_LOGD(_logTag.c_str(), "{%p} sender ended", self);
}

// Stops at the first target that fails, so the ones after it miss this datagram. The error is
// written on failure only.
bool UdpSocketConnection::sendToAll(const unsigned char* data, size_t length, unsigned long* error)
{
    if (_destinationLength != 0)
    {
        const ssize_t sent = sendto(_txSocket.fd, data, length, MSG_NOSIGNAL,
                                    reinterpret_cast<sockaddr*>(&_destination), _destinationLength);
        if (sent != static_cast<ssize_t>(length))
        {
            *error = lastError();
            return false;
        }
    }
    for (_AdditionalTx_t& target : _additionalTx)
    {
        if (target.destinationLength == 0)
            continue;
        const ssize_t sent = sendto(_txSocket.fd, data, length, MSG_NOSIGNAL,
                                    reinterpret_cast<sockaddr*>(&target.destination), target.destinationLength);
        if (sent != static_cast<ssize_t>(length))
        {
            *error = lastError();
            return false;
        }
    }
    return true;
}

bool UdpSocketConnection::internalSend(IPooledPacket* packet, unsigned long* error)
{
    return sendToAll(packet->getBuffer(), packet->getSize(), error);
}

// Skips the first _referencedBufferTxOffset bytes: with an offset of 12, a payload of 172 bytes
// sends 160. One with nothing behind the offset counts as sent.
bool UdpSocketConnection::internalSend(ReferencedBuffer* buffer, unsigned long* error)
{
    const size_t length = buffer->payload.length;
    if (_referencedBufferTxOffset >= length)
        return true;
    return sendToAll(buffer->payload.data + _referencedBufferTxOffset, length - _referencedBufferTxOffset, error);
}

void UdpSocketConnection::clearSender()
{
    // Released outside the lock.
    std::deque<_Element> dropped;
    // Declared after the deque of dropped elements, the guard is destroyed first and so unlocks
    // before they are released.
    std::lock_guard<std::mutex> guard(_queueLock);
    dropped.swap(_queue);
}

// When the queue passes its limit the oldest element goes, not the new one. It is moved out under
// the lock and released after it.
void UdpSocketConnection::pushElement(_Element element)
{
    _Element overflow;
    {
        std::lock_guard<std::mutex> guard(_queueLock);
        _queue.push_back(std::move(element));
        if (_queue.size() > kMaxQueued)
        {
            overflow = std::move(_queue.front());
            _queue.pop_front();
        }
    }
    if (overflow.packet != nullptr || overflow.buffer != nullptr)
        TAVRIC_LOGE(_logTag.c_str(), "{%p} queue overflowing - discarding a packet", static_cast<void*>(this));
    _senderWakeup.notify();
}

// Takes the packet over in any case; one that cannot be queued is released on return.
void UdpSocketConnection::enqueue(PooledPtr<IPooledPacket> packet)
{
    if (packet == nullptr || !_running || !_allowTx || packet->getSize() == 0)
        return;
    pushElement({std::move(packet), nullptr});
}

// An empty buffer is not refused here; internalSend passes over it. The ReferencePtr holds the
// buffer until it is sent or discarded.
void UdpSocketConnection::enqueue(ReferencedBuffer* buffer)
{
    if (buffer == nullptr || !_running || !_allowTx)
        return;
    pushElement({nullptr, ReferencePtr<ReferencedBuffer>(buffer)});
}

// Also true when not running. An element the sender has taken but not yet sent is not counted, so
// true does not mean that everything has been sent.
bool UdpSocketConnection::isQueueEmpty()
{
    if (!_running)
        return true;
    std::lock_guard<std::mutex> guard(_queueLock);
    return _queue.empty();
}

size_t UdpSocketConnection::getQueuedCount()
{
    std::lock_guard<std::mutex> guard(_queueLock);
    return _queue.size();
}
