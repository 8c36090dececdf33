/*
 * Wraps the POSIX calls for interfaces, addresses and sockets, and resolves host names without
 * blocking a caller for longer than it accepts. getNics turns the system's interface list into
 * records, and the lookups by name, family or viability each take a fresh list and pick the first
 * match. makeIpDestination builds a socket address from text; when the text is a name it starts an
 * AsyncAddressResolver and polls it. That resolver is shared by the poller and a detached thread:
 * its lock guards state and results, and its reference count lets whichever side finishes last
 * delete it. Ports inside socket addresses stay in network byte order throughout.
 */
#include "shared/util/UtilsNetwork.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include "shared/base/Logger.h"

namespace Utils
{

    namespace
    {

        // Together these bound the wait for a host name: 251 polls with a 10 ms sleep after each
        // come to about 2.5 seconds.
        constexpr int kResolvePolls = 251;
        constexpr int kResolvePollMs = 10;

        // One row of the table that turns a system interface name into a readable one: a name
        // starting with prefix gets label, followed by whatever is left of the name.
        struct FriendlyPrefix
        {
            const char* prefix;
            const char* label;
        };

        // Table order matters: the first prefix a name starts with wins ("rmnet_data" before "rmnet").
        constexpr FriendlyPrefix kFriendlyPrefixes[] = {
            {"rmnet_data", "Bridge"},
            {"rmnet_ipa", "rmnet_ipa"},
            {"bridge", "Bridge"},
            {"ip_vti", "ip_vti"},
            {"ip6tnl", "ip6tnl"},
            {"vmnet", "Virtual Net"},
            {"dummy", "Dummy Interface"},
            {"rmnet", "Cellular/USB"},
            {"swlan", "Secure Wireless LAN"},
            {"wlan", "Wi-Fi"},
            {"plip", "PLIP"},
            {"awdl", "AirDrop"},
            {"utun", "PLIP"},
            {"epdg", "ePDG"},
            {"p2p", "Peer-to-Peer"},
            {"ppp", "PPP"},
            {"eth", "Ethernet"},
            {"ens", "Ethernet"},
            {"tun", "Tunnel"},
            {"stf", "Six-to-Four"},
            {"gif", "Generic Tunnel"},
            {"EHC", "Enhanced Host Controller"},
            {"XHC", "Extended Host Controller"},
            {"lo", "Local Loopback"},
            {"en", "Ethernet"},
            {"tr", "Token Ring"},
            {"sl", "SLIP"},
            {"ax", "AX.25"},
            {"fw", "Firewire"},
            {"zt", "ZeroTier One"},
        };

        // Copies at most size - 1 characters and always terminates, so longer text is cut; null
        // gives an empty string. The size must be at least 1, since size - 1 would wrap at 0.
        void copyText(char* destination, size_t size, const char* text)
        {
            const size_t length = text != nullptr ? strnlen(text, size - 1) : 0;
            if (length > 0)
                std::memcpy(destination, text, length);
            destination[length] = '\0';
        }

        // Any family other than AF_INET6 gets the IPv4 size, so callers must have narrowed the
        // family to the two IP ones first.
        socklen_t addressLength(int family) { return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

        // Sets the length to the full capacity before the call, so callers may pass it in as 0.
        // Afterwards it holds the size of the real address, from which getSocketFamily and
        // setSocketTransmitTtl tell IPv4 from IPv6.
        bool localAddress(int socket, sockaddr_storage* address, socklen_t* length)
        {
            *length = sizeof(*address);
            return getsockname(socket, reinterpret_cast<sockaddr*>(address), length) == 0;
        }

        // Accepts either spelling of an interface, for example "wlan0" or its friendly form "Wi-Fi
        // 0"; the comparison is exact and case-sensitive.
        bool matchesName(const NetworkInterfaceInfo& nic, const char* name)
        {
            return name != nullptr && (std::strcmp(nic.name, name) == 0 || std::strcmp(nic.friendlyName, name) == 0);
        }

        int setIntOption(int socket, int level, int option, int value)
        {
            return setsockopt(socket, level, option, &value, sizeof(value));
        }

    }

    std::string NetworkInterfaceInfo::commaSeparatedAddresses() const
    {
        std::string joined;
        for (const std::string& text : addresses)
        {
            if (!joined.empty())
                joined += ", ";
            joined += text;
        }
        return joined;
    }

    // Replaces the first matching prefix by its label and keeps the rest after a space: "wlan0"
    // gives "Wi-Fi 0", while "lo" has no rest and gives "Local Loopback". "ens5" meets "ens"
    // before "en" and so becomes "Ethernet 5", not "Ethernet s5". Null or an unlisted name gives
    // an empty string.
    std::string nicFriendlyName(const char* name)
    {
        if (name == nullptr)
            return {};
        for (const FriendlyPrefix& row : kFriendlyPrefixes)
        {
            const size_t prefixLength = std::strlen(row.prefix);
            if (std::strncmp(name, row.prefix, prefixLength) != 0)
                continue;
            if (name[prefixLength] == '\0')
                return row.label;
            return std::string(row.label) + " " + (name + prefixLength);
        }
        return {};
    }

    // Returns one record per entry of getifaddrs, which lists an interface once for each of its
    // addresses, so the same name can appear several times with different families. A failing call
    // looks the same as having no interfaces: an empty vector.
    std::vector<NetworkInterfaceInfo> getNics()
    {
        std::vector<NetworkInterfaceInfo> nics;
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0)
            return nics;
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
        {
            if (entry->ifa_name == nullptr)
                continue;
            NetworkInterfaceInfo nic;
            copyText(nic.name, sizeof(nic.name), entry->ifa_name);
            // The label is looked up from the copied name, so it describes the name as stored,
            // even if that was cut to fit.
            copyText(nic.friendlyName, sizeof(nic.friendlyName), nicFriendlyName(nic.name).c_str());
            // Up alone means only that the interface is enabled; running adds that it is
            // operational, and both are required.
            nic.available = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
            nic.isLoopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
            nic.supportsMulticast = (entry->ifa_flags & IFF_MULTICAST) != 0;
            // An entry may come without an address. It is kept with family 0, which the lookups by
            // AF_INET or AF_INET6 then pass over.
            nic.family = entry->ifa_addr != nullptr ? entry->ifa_addr->sa_family : 0;
            if (nic.family == AF_INET || nic.family == AF_INET6)
            {
                // The two texts differ for link-local IPv6: inet_ntop gives the bare address, such
                // as "fe80::1", for the addresses list, while getnameinfo below adds the scope, as
                // in "fe80::1%wlan0", for the address field.
                char plain[INET6_ADDRSTRLEN] = {};
                const void* raw =
                    nic.family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
                if (inet_ntop(nic.family, raw, plain, sizeof(plain)) != nullptr)
                    nic.addresses.push_back(plain);
                char host[NI_MAXHOST] = {};
                if (getnameinfo(entry->ifa_addr, addressLength(nic.family), host, sizeof(host), nullptr, 0,
                                NI_NUMERICHOST) == 0)
                    copyText(nic.address, sizeof(nic.address), host);
            }
            nics.push_back(std::move(nic));
        }
        // The list belongs to getifaddrs and is freed in one go; the records hold copies and stay
        // valid afterwards.
        freeifaddrs(list);
        return nics;
    }

    // Name and family must match on the same record, because each address of an interface has its
    // own. The output is left untouched when false is returned.
    bool getNicByName(const char* name, int family, NetworkInterfaceInfo& out)
    {
        for (NetworkInterfaceInfo& nic : getNics())
        {
            if (nic.family == family && matchesName(nic, name))
            {
                out = std::move(nic);
                return true;
            }
        }
        return false;
    }

    // Viable means available, not loopback and, if asked for, capable of multicast. The system's
    // list order decides between several candidates, and the output changes only on success.
    bool getFirstViableNic(NetworkInterfaceInfo& out, int family, bool needMulticast)
    {
        for (NetworkInterfaceInfo& nic : getNics())
        {
            if (nic.family == family && nic.available && !nic.isLoopback && (!needMulticast || nic.supportsMulticast))
            {
                out = std::move(nic);
                return true;
            }
        }
        return false;
    }

    bool getFirstIpForNicByName(const char* name, int family, std::string& out)
    {
        for (const NetworkInterfaceInfo& nic : getNics())
        {
            // A record whose numeric text could not be produced has an empty address and is
            // skipped, so a later record of the same interface can still answer.
            if (nic.family == family && nic.address[0] != '\0' && matchesName(nic, name))
            {
                out = nic.address;
                return true;
            }
        }
        return false;
    }

    // Tests the family by really binding a datagram socket to an address of the interface, which
    // fails when the address is not usable on this host. Without a name the loopback address
    // stands in, so the answer is then about the host as a whole.
    bool isIpFamilyAvailableOnInterface(int family, const char* name)
    {
        if (family != AF_INET && family != AF_INET6)
            return false;
        std::string text;
        if (name == nullptr || *name == '\0')
            text = localHostIp(family);
        else if (!getFirstIpForNicByName(name, family, text))
            return false;

        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_DGRAM;
        // The text is already numeric, so no name lookup may start. getaddrinfo is used because it
        // also understands the scope suffix, which binding a link-local IPv6 address needs. Port 0
        // lets the system choose a free one.
        hints.ai_flags = AI_NUMERICHOST;
        addrinfo* found = nullptr;
        if (getaddrinfo(text.c_str(), "0", &hints, &found) != 0)
            return false;
        const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const bool bound = fd >= 0 && bind(fd, found->ai_addr, found->ai_addrlen) == 0;
        if (fd >= 0)
            close(fd);
        freeaddrinfo(found);
        return bound;
    }

    std::string getHostName()
    {
        char name[256] = {};
        // One byte is held back, so the zeroed buffer keeps its terminator even if the host name
        // fills the rest.
        if (gethostname(name, sizeof(name) - 1) != 0)
            return {};
        return name;
    }

    // Returns AF_INET, AF_INET6 or -1 for null and for text that is no bare numeric address. A
    // scope suffix such as "%wlan0" is not accepted by inet_pton, so such text counts as no
    // address here.
    int ipAddressFamily(const char* text)
    {
        if (text == nullptr)
            return -1;
        unsigned char buffer[sizeof(in6_addr)];
        if (inet_pton(AF_INET, text, buffer) == 1)
            return AF_INET;
        if (inet_pton(AF_INET6, text, buffer) == 1)
            return AF_INET6;
        return -1;
    }

    bool isIpv4Address(const char* text) { return ipAddressFamily(text) == AF_INET; }

    bool isIpv6Address(const char* text) { return ipAddressFamily(text) == AF_INET6; }

    bool isIpAddress(const char* text) { return ipAddressFamily(text) != -1; }

    int ipCastType(const char* text)
    {
        unsigned char buffer[sizeof(in6_addr)] = {};
        switch (ipAddressFamily(text))
        {
        case AF_INET: inet_pton(AF_INET, text, buffer); return buffer[0] >= 224 && buffer[0] <= 239 ? 2 : 1;
        case AF_INET6: inet_pton(AF_INET6, text, buffer); return buffer[0] == 0xFF ? 4 : 3;
        default: return 0;
        }
    }

    const char* localHostIp(int family)
    {
        if (family == AF_INET)
            return "127.0.0.1";
        if (family == AF_INET6)
            return "::1";
        return nullptr;
    }

    // Takes the last 8 of the 16 address bytes, the interface identifier, in memory order without
    // converting to host order. Compare the value for equality rather than reading it as a number;
    // null gives 0.
    uint64_t ipv6NodeOfAddress(const in6_addr* address)
    {
        uint64_t node = 0;
        if (address != nullptr)
            std::memcpy(&node, address->s6_addr + 8, sizeof(node));
        return node;
    }

    std::string describeAddressAndPort(const sockaddr_storage* address)
    {
        if (address == nullptr)
            return {};
        char text[INET6_ADDRSTRLEN] = {};
        char line[INET6_ADDRSTRLEN + 16];
        if (address->ss_family == AF_INET)
        {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
            inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
            snprintf(line, sizeof(line), "%s:%d", text, ntohs(v4->sin_port));
        }
        else
        {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
            snprintf(line, sizeof(line), "%s.%d", text, ntohs(v6->sin6_port));
        }
        return line;
    }

    std::string getSocketPeerAddressAndPort(int socket)
    {
        sockaddr_storage peer{};
        socklen_t length = sizeof(peer);
        if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
            return {};
        return describeAddressAndPort(&peer);
    }

    // Judges by the length getsockname reports, not by the family field. 0 means the call failed
    // or the socket is of neither IP family.
    int getSocketFamily(int socket)
    {
        sockaddr_storage local{};
        socklen_t length = 0;
        if (!localAddress(socket, &local, &length))
            return 0;
        if (length == sizeof(sockaddr_in))
            return AF_INET;
        if (length == sizeof(sockaddr_in6))
            return AF_INET6;
        return 0;
    }

    int getSocketType(int socket)
    {
        int type = 0;
        socklen_t length = sizeof(type);
        if (getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
            return 0;
        return type;
    }

    // errno is overwritten by later calls, so this must be read straight after the failing one.
    int getNetError() { return errno; }

    // Takes 64 bits so that a value is checked before it is narrowed: 65616 is refused here, while
    // a bare cast to 16 bits would turn it into port 80. Port 0 passes only with anyPort, and the
    // result is in network byte order.
    std::optional<uint16_t> networkPort(int64_t port, bool anyPort)
    {
        if (port > 0xFFFF || port < (anyPort ? 0 : 1))
            return std::nullopt;
        return htons(static_cast<uint16_t>(port));
    }

    // The family must already be set, since it selects which port field is written. On false the
    // address is unchanged.
    bool setAddressPort(sockaddr_storage& address, int64_t port, bool anyPort)
    {
        const std::optional<uint16_t> checked = networkPort(port, anyPort);
        if (!checked)
            return false;
        if (address.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&address)->sin_port = *checked;
        else if (address.ss_family == AF_INET6)
            reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = *checked;
        else
            return false;
        return true;
    }

    int makeIpDestination(const char* text, int port, void* address, int family)
    {
        const int textFamily = ipAddressFamily(text);
        // A family of -1 tells the full overload that the text is not numeric and has to be
        // resolved as a name.
        return makeIpDestination(textFamily == -1 ? -1 : textFamily, text, port, address, family);
    }

    int makeIpDestination(int textFamily, const char* text, int port, void* address, int family)
    {
        return makeIpDestination(textFamily, text, port, address, family, {});
    }

    // Returns the size of the socket address written, or -1. The family argument only narrows a
    // name lookup; numeric text keeps its own family, so the buffer should have room for a
    // sockaddr_in6. An empty keepWaiting waits for the whole poll limit, otherwise the wait ends
    // as soon as it returns false.
    int makeIpDestination(int textFamily, const char* text, int port, void* address, int family,
                          const std::function<bool()>& keepWaiting)
    {
        std::string copy = text != nullptr ? text : "";
        // Port 0 leaves the port to the system, for an address to bind to.
        const std::optional<uint16_t> checkedPort = networkPort(port, true);
        if (!checkedPort)
        {
            TAVRIC_LOGE("IP", "port %d of '%s' is not a port (0..65535)", port, copy.c_str());
            return -1;
        }
        sockaddr_storage resolved{};
        bool haveResolved = false;
        // Numeric text needs no lookup. Empty or overlong names skip it too and end at the error
        // below.
        if (copy.size() <= kMaxHostNameLength && !copy.empty() && textFamily != AF_INET && textFamily != AF_INET6)
        {
            // With family 0 the order expresses a preference: the resolver stores its results in
            // this order, so an IPv4 address is taken when the name has both.
            const std::vector<int> families =
                family != 0 ? std::vector<int>{family} : std::vector<int>{AF_INET, AF_INET6};
            AsyncAddressResolver* resolver = AsyncAddressResolver::resolve(copy.c_str(), &families);
            for (int poll = 0; poll < kResolvePolls && (!keepWaiting || keepWaiting()); ++poll)
            {
                {
                    std::lock_guard<std::recursive_mutex> lock(resolver->lock);
                    // Leaving the resolving state covers success and failure alike; after a
                    // failure the results are empty, and the loop ends without an address.
                    if (resolver->state != AsyncAddressResolver::resolving)
                    {
                        for (const sockaddr_storage& result : resolver->results)
                        {
                            if ((result.ss_family == AF_INET || result.ss_family == AF_INET6) &&
                                (family == 0 || result.ss_family == family))
                            {
                                resolved = result;
                                haveResolved = true;
                                break;
                            }
                        }
                        break;
                    }
                }
                // Sleeps after the inner scope has released the lock; holding it here would keep
                // the resolver thread from storing its results.
                std::this_thread::sleep_for(std::chrono::milliseconds(kResolvePollMs));
            }
            // Gives up only the caller's share. After a timeout the thread may still be inside its
            // lookup, and its own reference keeps the object alive until it is done.
            resolver->releaseRef();
            if (haveResolved)
            {
                char host[NI_MAXHOST] = {};
                getnameinfo(reinterpret_cast<const sockaddr*>(&resolved), addressLength(resolved.ss_family), host,
                            sizeof(host), nullptr, 0, NI_NUMERICHOST);
                copy = host;
                // From here on the resolved name follows the same path as numeric text, with the
                // family that was actually found.
                textFamily = resolved.ss_family;
            }
        }

        if (address != nullptr && copy.size() <= kMaxHostNameLength && textFamily == AF_INET6)
        {
            sockaddr_in6 destination{};
            if (haveResolved)
                destination = *reinterpret_cast<const sockaddr_in6*>(&resolved);
            else
                inet_pton(AF_INET6, copy.c_str(), &destination.sin6_addr);
            destination.sin6_family = AF_INET6;
            destination.sin6_port = *checkedPort;
            // Copied bytewise because the caller passes an untyped buffer whose alignment is not
            // known.
            std::memcpy(address, &destination, sizeof(destination));
            return sizeof(sockaddr_in6);
        }
        if (address != nullptr && copy.size() <= kMaxHostNameLength && textFamily == AF_INET)
        {
            sockaddr_in destination{};
            if (haveResolved)
                destination.sin_addr = reinterpret_cast<const sockaddr_in*>(&resolved)->sin_addr;
            else
                inet_pton(AF_INET, copy.c_str(), &destination.sin_addr);
            destination.sin_family = AF_INET;
            destination.sin_port = *checkedPort;
            std::memcpy(address, &destination, sizeof(destination));
            return sizeof(sockaddr_in);
        }
        TAVRIC_LOGE("IP", "failed to resolve address '%s'", copy.c_str());
        return -1;
    }

    // Maps level 0 to TOS 0, level 1 to 0x98 and any other level to 0xB8. Failures are only logged
    // and the result is 0 regardless, so callers cannot learn from it whether the marking took
    // effect.
    int setSocketTransmitPriority(int socket, ConfigurationObjects::TxPriority_t priority, size_t, size_t, size_t)
    {
        const auto level = static_cast<int32_t>(priority);
        const int tos = level == 0 ? 0 : (level == 1 ? 0x98 : 0xB8);
        if (getSocketFamily(socket) == AF_INET)
        {
            const int rc = setIntOption(socket, IPPROTO_IP, IP_TOS, tos);
            TAVRIC_LOGD("QOS",
                        rc == 0 ? "[IP_TOS] set ip tos to %d"
                                : "[IP_TOS] setsockopt setting ip tos to %d failed with error, rc=%d",
                        tos, rc);
        }
        else
        {
            int rc = setIntOption(socket, IPPROTO_IPV6, IPV6_TCLASS, tos);
            TAVRIC_LOGD("QOS",
                        rc == 0 ? "[IPV6_TCLASS] set ip tos to %d"
                                : "[IPV6_TCLASS] setsockopt setting ip tos to %d failed with error, rc=%d",
                        tos, rc);
            rc = setIntOption(socket, IPPROTO_IPV6, IPV6_RECVTCLASS, tos);
            TAVRIC_LOGD("QOS",
                        rc == 0 ? "[IPV6_RECVTCLASS] set ip tos to %d"
                                : "[IPV6_RECVTCLASS] setsockopt setting ip tos to %d failed with error, rc=%d",
                        tos, rc);
        }
        // No network service type here: the kernel derives the socket priority from the TOS byte.
        return 0;
    }

    int setSocketTransmitTtl(int socket, int ttl)
    {
        // Zero or less means leaving the system's default in place, which counts as success.
        if (ttl <= 0)
            return 0;
        sockaddr_storage local{};
        socklen_t length = 0;
        if (!localAddress(socket, &local, &length))
            return -1;
        if (length == sizeof(sockaddr_in))
        {
            const int rc = setIntOption(socket, IPPROTO_IP, IP_TTL, ttl);
            if (rc == 0)
                TAVRIC_LOGD("TTL", "[IP_TTL] set socket ttl to %d", ttl);
            else
                TAVRIC_LOGW("TTL", "[IP_TTL] setting socket ttl to %d failed with error, rc=%d", ttl, rc);
            return rc;
        }
        if (length == sizeof(sockaddr_in6))
        {
            TAVRIC_LOGI("TTL", "setsockopt(IPV6_HOPLIMIT v6) not supported on this platform");
            // Reports success although the hop limit stays as it was, so a 0 for an IPv6 socket
            // does not mean that the value was applied.
            return 0;
        }
        return -1;
    }

    // True only if both options were set; when the first fails the second is not attempted.
    bool setSocketReuseAddr(int socket, bool enable)
    {
        const int value = enable ? 1 : 0;
        return setIntOption(socket, SOL_SOCKET, SO_REUSEADDR, value) == 0 &&
               setIntOption(socket, SOL_SOCKET, SO_REUSEPORT, value) == 0;
    }

    bool setSocketBlockingEnabled(int socket, bool blocking)
    {
        if (socket < 0)
            return false;
        const int flags = fcntl(socket, F_GETFL, 0);
        if (flags < 0)
            return false;
        // Changes just the one bit of the flags read before, so other status flags on the
        // descriptor are preserved.
        const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
        return fcntl(socket, F_SETFL, wanted) == 0;
    }

    // Does nothing, as Linux has no socket option that suppresses SIGPIPE. Senders have to pass
    // MSG_NOSIGNAL or the process has to ignore the signal.
    void setSigNoPipe(int /*socket*/) {}

    // Receives like recvfrom but can also tell which local address the datagram was sent to. That
    // comes from packet-info control messages, which the kernel attaches only if the option was
    // enabled on the socket; without them the destination is left untouched. A result of 0 or less
    // writes neither address.
    ssize_t recvfromex(int socket, void* buffer, size_t length, int flags, uint8_t* source, uint8_t* destination)
    {
        sockaddr_storage sender{};
        // The CMSG macros read cmsghdr structures directly out of this buffer, so it must be
        // aligned for them.
        alignas(cmsghdr) unsigned char control[1024];
        iovec vector{buffer, length};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof(sender);
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t received = recvmsg(socket, &message, flags);
        if (received <= 0)
            return received;
        if (source != nullptr)
            std::memcpy(source, &sender, sizeof(sender));
        if (destination == nullptr)
            return received;
        for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item))
        {
            if (item->cmsg_level == IPPROTO_IPV6 && item->cmsg_type == IPV6_PKTINFO)
            {
                in6_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(item), sizeof(info));
                // Only family and address are filled in; the control message carries no port, so
                // that stays 0.
                sockaddr_in6 address{};
                address.sin6_family = AF_INET6;
                address.sin6_addr = info.ipi6_addr;
                std::memcpy(destination, &address, sizeof(address));
                break;
            }
            if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_PKTINFO)
            {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(item), sizeof(info));
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr = info.ipi_addr;
                std::memcpy(destination, &address, sizeof(address));
                break;
            }
        }
        return received;
    }

    SocketWrapper::~SocketWrapper() { closeIt(); }

    // Forgets the descriptor without closing it. The cached port has to go as well, or getPort
    // would report the old socket's port for the next one.
    void SocketWrapper::reset()
    {
        fd = -1;
        port = 0;
    }

    // A descriptor marked notOwned is neither closed nor forgotten. Otherwise the reset makes a
    // second call, such as the one from the destructor, harmless.
    void SocketWrapper::closeIt()
    {
        if (notOwned)
            return;
        // Descriptor 0 is a valid socket once standard input is closed.
        if (fd >= 0)
            close(fd);
        reset();
    }

    void SocketWrapper::closeTcp()
    {
        if (notOwned)
            return;
        if (fd >= 0)
        {
            // Shutting down first ends the connection itself, even if a duplicate of the
            // descriptor is still open; close alone would only drop this one.
            shutdown(fd, SHUT_RDWR);
            close(fd);
        }
        reset();
    }

    // Returns the port in network byte order, read from the socket once and then cached. 0 doubles
    // as not known yet, so a socket that has no port so far is asked again at the next call.
    uint16_t SocketWrapper::getPort()
    {
        if (port != 0)
            return port;
        sockaddr_storage local{};
        socklen_t length = 0;
        if (fd < 0 || !localAddress(fd, &local, &length))
            return 0;
        if (local.ss_family == AF_INET)
            port = reinterpret_cast<const sockaddr_in*>(&local)->sin_port;
        else if (local.ss_family == AF_INET6)
            port = reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port;
        return port;
    }

}

// Starts the lookup and returns at once; the caller polls state under the lock and must call
// releaseRef when finished. Host and families are copied by the constructor, so the arguments need
// not outlive this call.
AsyncAddressResolver* AsyncAddressResolver::resolve(const char* host, const std::vector<int>* families)
{
    auto* resolver = new AsyncAddressResolver(host, families);
    // This reference belongs to the thread and must be taken before it starts, because the thread
    // could otherwise finish and release before it was counted.
    resolver->addRef();
    try
    {
        std::thread(resolverThread, resolver).detach();
    }
    catch (const std::system_error&)
    {
        {
            // If no thread could be started, nobody else will finish the job: the state is set to
            // failed so that the poller stops, and the thread's reference is returned in its
            // place.
            std::lock_guard<std::recursive_mutex> lock(resolver->lock);
            resolver->state = failed;
        }
        resolver->releaseRef();
    }
    return resolver;
}

AsyncAddressResolver::AsyncAddressResolver(const char* hostName, const std::vector<int>* wanted)
    : host(hostName != nullptr ? hostName : "")
{
    if (wanted != nullptr)
        families = *wanted;
}

// Relaxed order is enough, since whoever adds a reference already holds one and nothing is
// published by the count going up.
void AsyncAddressResolver::addRef() { _referenceCount.fetch_add(1, std::memory_order_relaxed); }

void AsyncAddressResolver::releaseRef()
{
    // The one who takes the count from 1 to 0 deletes the object; the acquire and release order
    // makes the other side's last writes visible before that happens.
    if (_referenceCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

void AsyncAddressResolver::resolverThread(AsyncAddressResolver* resolver)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    // An empty host, which is also what a null one became, fails without a lookup. The call blocks
    // without holding the lock, so pollers can go on reading the state.
    const bool ok = !resolver->host.empty() && getaddrinfo(resolver->host.c_str(), nullptr, &hints, &found) == 0;
    // One lookup covers both families, and this outer loop sorts the findings: with AF_INET before
    // AF_INET6, IPv4 results come first whatever order the system returned.
    for (int family : resolver->families)
    {
        for (const addrinfo* item = ok ? found : nullptr; item != nullptr; item = item->ai_next)
        {
            if (item->ai_family != family || item->ai_addrlen > sizeof(sockaddr_storage))
                continue;
            sockaddr_storage record{};
            std::memcpy(&record, item->ai_addr, item->ai_addrlen);
            std::lock_guard<std::recursive_mutex> lock(resolver->lock);
            resolver->results.push_back(record);
        }
    }
    if (found != nullptr)
        freeaddrinfo(found);
    {
        std::lock_guard<std::recursive_mutex> lock(resolver->lock);
        // The state changes only after the last result is stored, so a reader that sees it leave
        // resolving under the lock sees the complete list.
        resolver->state = resolver->results.empty() ? failed : resolved;
    }
    // Must come last and outside the locked scope: it may delete the resolver, and the guard would
    // then unlock a mutex that no longer exists.
    resolver->releaseRef();
}
