#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "configuration/policy/TxPriority.h"

// The machine's network interfaces, address texts, socket destinations and socket options.
namespace Utils
{

    // One address of one interface.
    struct NetworkInterfaceInfo
    {
        char name[256] = {};
        char friendlyName[256] = {};
        // No platform service describes interface types here: stays empty.
        char description[256] = {};
        int family = 0;
        // Numeric host text, with the zone of an IPv6 link-local address.
        char address[128] = {};
        bool available = false;
        bool isLoopback = false;
        bool supportsMulticast = false;
        char hardwareAddress[128] = {};
        // The plain address text (no zone), for IPv4 and IPv6 entries.
        std::vector<std::string> addresses;

        std::string commaSeparatedAddresses() const;
    };

    std::vector<NetworkInterfaceInfo> getNics();
    // The display label for a system interface name ("en0" gives "Ethernet 0"), "" for none.
    std::string nicFriendlyName(const char* name);
    bool getNicByName(const char* name, int family, NetworkInterfaceInfo& out);
    bool getFirstViableNic(NetworkInterfaceInfo& out, int family, bool needMulticast);
    bool getFirstIpForNicByName(const char* name, int family, std::string& out);
    bool isIpFamilyAvailableOnInterface(int family, const char* name);
    std::string getHostName();

    int ipAddressFamily(const char* text);
    bool isIpv4Address(const char* text);
    bool isIpv6Address(const char* text);
    bool isIpAddress(const char* text);
    // 0 not an address, 1 IPv4 unicast, 2 IPv4 multicast, 3 IPv6 unicast, 4 IPv6 multicast.
    int ipCastType(const char* text);
    const char* localHostIp(int family);
    uint64_t ipv6NodeOfAddress(const in6_addr* address);
    // "addr:port" for IPv4, "addr.port" for IPv6.
    std::string describeAddressAndPort(const sockaddr_storage* address);
    std::string getSocketPeerAddressAndPort(int socket);
    int getSocketFamily(int socket);
    int getSocketType(int socket);
    int getNetError();

    // A configured port as socket calls take it, in network byte order: 1 to 65535, and 0 as well
    // when anyPort (a bind that lets the system choose). Nothing for any other value, which a cast
    // to 16 bits would turn into another port.
    std::optional<uint16_t> networkPort(int64_t port, bool anyPort = false);
    // Sets the port of an IPv4 or IPv6 address; false, leaving it alone, for a port networkPort
    // refuses or an address of another family.
    bool setAddressPort(sockaddr_storage& address, int64_t port, bool anyPort = false);

    // Host names are resolved for at most about 2.5 s. The result is the address length, 16 or 28,
    // or -1 (logged) when no address could be made, a port outside 0..65535 included. `family` 0
    // accepts either, IPv4 first.
    constexpr size_t kMaxHostNameLength = 253;
    int makeIpDestination(const char* text, int port, void* address, int family);
    int makeIpDestination(int textFamily, const char* text, int port, void* address, int family);
    // As above; `keepWaiting`, asked between the resolver's 10 ms steps, can end the wait for a name
    // early (a stop), which fails as a name that did not resolve.
    int makeIpDestination(int textFamily, const char* text, int port, void* address, int family,
                          const std::function<bool()>& keepWaiting);

    int setSocketTransmitPriority(int socket, ConfigurationObjects::TxPriority_t priority, size_t, size_t, size_t);
    int setSocketTransmitTtl(int socket, int ttl);
    bool setSocketReuseAddr(int socket, bool enable);
    bool setSocketBlockingEnabled(int socket, bool blocking);
    // Senders pass MSG_NOSIGNAL and SIGPIPE is ignored process-wide, so there is nothing to set.
    void setSigNoPipe(int socket);
    // One datagram; source gets the 128-byte sender address, destination the packet's own
    // destination address when the socket asked for IP_PKTINFO or IPV6_RECVPKTINFO.
    ssize_t recvfromex(int socket, void* buffer, size_t length, int flags, uint8_t* source, uint8_t* destination);

    // Holds one socket descriptor; while notOwned is set the closing functions leave it alone.
    class SocketWrapper
    {
    public:
        SocketWrapper() = default;
        ~SocketWrapper();
        SocketWrapper(const SocketWrapper&) = delete;
        SocketWrapper& operator=(const SocketWrapper&) = delete;

        void reset();
        void closeIt();
        void closeTcp();
        // The local port in network byte order, cached once read.
        uint16_t getPort();

        int fd = -1;
        uint16_t port = 0;
        bool notOwned = false;
    };

}

// Resolves one host name on a detached thread. The creator and the worker each hold a
// reference, so a caller that stops waiting may release at any time. Read `state` and
// `results` under `lock`.
class AsyncAddressResolver
{
public:
    enum State : int
    {
        resolving = 0,
        resolved = 1,
        failed = 2
    };

    // The caller holds one reference on the result.
    static AsyncAddressResolver* resolve(const char* host, const std::vector<int>* families);

    AsyncAddressResolver(const char* host, const std::vector<int>* families);
    AsyncAddressResolver(const AsyncAddressResolver&) = delete;
    AsyncAddressResolver& operator=(const AsyncAddressResolver&) = delete;

protected:
    // Only the last releaseRef deletes.
    virtual ~AsyncAddressResolver() = default;

public:
    virtual void addRef();
    virtual void releaseRef();

    static void resolverThread(AsyncAddressResolver* resolver);

    std::string host;
    std::vector<sockaddr_storage> results;
    std::recursive_mutex lock;
    int state = resolving;
    std::vector<int> families;

private:
    std::atomic<int> _referenceCount{1};
};
