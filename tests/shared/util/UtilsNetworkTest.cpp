/*
 * Tests interface names, address text, host name lookup, interface listing and socket options,
 * largely against real sockets of the running kernel. Tests that need a certain set of interfaces
 * or a certain hosts file go through RUN_IN_PRIVATE_NETWORK, whose body returns a text of failures
 * that is empty on success. Such bodies gather their results in Failures instead of using gtest
 * assertions. Where log output is part of the behaviour, a RecordingLogger is created before the
 * calls and its lines are compared word for word.
 */
#include "shared/util/UtilsNetwork.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "shared/PrivateNetwork.h"
#include "shared/RecordingLogger.h"
#include "shared/util/Utils.h"

namespace
{

    // Collects failures inside a forked child, where gtest assertions cannot report.
    struct Failures
    {
        // Empty means that the checks so far have passed. This text is what the child's body
        // returns as its result.
        std::string text;
        // Carries on after a failure, so one run reports all failed checks. Code after a check
        // must therefore cope with that check having failed.
        void check(bool ok, const std::string& what)
        {
            if (!ok)
                text += what + "; ";
        }
    };

    // A forked child leaves with _exit, past the leak check at exit: this runs it.
    bool leaksFound()
    {
#if defined(__SANITIZE_ADDRESS__)
        // The recoverable form reports leaks and returns, without ending the process, so the
        // caller can add the finding to its own failure text.
        return __lsan_do_recoverable_leak_check() != 0;
#else
        return false;
#endif
    }

    // Opens a datagram socket bound to the address on port 0, which lets the kernel pick a free
    // port and keeps parallel runs from colliding. The result is -1 when the family or address is
    // not available. Otherwise the caller owns the descriptor and has to close it.
    int udpSocket(int family, const char* address)
    {
        const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage local{};
        const int length = Utils::makeIpDestination(address, 0, &local, family);
        if (fd < 0 || length < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), static_cast<socklen_t>(length)) != 0)
            return -1;
        return fd;
    }

    // The value starts at -1, so a failed getsockopt shows up as a mismatch in the comparisons
    // below, none of which expects -1.
    int intOption(int fd, int level, int option)
    {
        int value = -1;
        socklen_t length = sizeof(value);
        getsockopt(fd, level, option, &value, &length);
        return value;
    }

    TEST(UtilsNetworkNames, FriendlyNameTable)
    {
        // The known prefix is replaced and the rest of the name is kept after a blank. Longer
        // prefixes have to win: "ens3" gives "Ethernet 3", while "enp0s3" matches only "en" and
        // keeps "p0s3". In the same way "rmnet_data1" must not be taken for "rmnet". Without a
        // remainder there is no trailing blank, as "lo" shows. Case counts, so "xhc0" is unknown
        // and gives "".
        const std::pair<const char*, const char*> cases[] = {
            {"en0", "Ethernet 0"},
            {"lo0", "Local Loopback 0"},
            {"lo", "Local Loopback"},
            {"rmnet_data1", "Bridge 1"},
            {"rmnet0", "Cellular/USB 0"},
            {"utun3", "PLIP 3"},
            {"ens3", "Ethernet 3"},
            {"enp0s3", "Ethernet p0s3"},
            {"wlan", "Wi-Fi"},
            {"XHC20", "Extended Host Controller 20"},
            {"xhc0", ""},
            {"veth0", ""},
        };
        for (const auto& [name, label] : cases)
            EXPECT_EQ(Utils::nicFriendlyName(name), label) << name;
        EXPECT_EQ(Utils::nicFriendlyName(nullptr), "");
    }

    TEST(UtilsNetworkAddresses, TextTables)
    {
        const std::pair<const char*, int> castTypes[] = {
            {"239.255.255.250", 2}, {"224.0.0.1", 2}, {"240.0.0.1", 1}, {"10.0.0.1", 1}, {"ff02::1", 4},
            {"fe80::1", 3},         {"localhost", 0}, {"", 0},          {"1.2.3", 0},    {nullptr, 0},
        };
        for (const auto& [text, type] : castTypes)
            EXPECT_EQ(Utils::ipCastType(text), type) << (text ? text : "null");

        EXPECT_EQ(Utils::ipAddressFamily("10.0.0.1"), AF_INET);
        // The written form decides: an IPv4 address mapped into IPv6 counts as IPv6.
        EXPECT_EQ(Utils::ipAddressFamily("::ffff:10.0.0.1"), AF_INET6);
        EXPECT_EQ(Utils::ipAddressFamily("example.com"), -1);
        EXPECT_TRUE(Utils::isIpAddress("::1"));
        EXPECT_FALSE(Utils::isIpv4Address("::1"));
        EXPECT_STREQ(Utils::localHostIp(AF_INET6), "::1");
        EXPECT_EQ(Utils::localHostIp(AF_UNIX), nullptr);

        sockaddr_storage address{};
        // The result is the length of the address structure, 16 for sockaddr_in and 28 for
        // sockaddr_in6, ready to be passed to bind or sendto. Family 0 takes the family from the
        // text.
        ASSERT_EQ(Utils::makeIpDestination("10.0.0.1", 7443, &address, 0), 16);
        EXPECT_EQ(Utils::describeAddressAndPort(&address), "10.0.0.1:7443");
        ASSERT_EQ(Utils::makeIpDestination("fe80::1", 7443, &address, 0), 28);
        // IPv6 text is full of colons, so the port is set off with a dot instead.
        EXPECT_EQ(Utils::describeAddressAndPort(&address), "fe80::1.7443");

        in6_addr v6{};
        inet_pton(AF_INET6, "fe80::0102:0304:0506:0708", &v6);
        const uint8_t node[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        uint64_t expected = 0;
        // The last eight bytes of the address are 01 to 08. Copying them in memory order gives the
        // expected number on any byte order; on a little-endian machine it is 0x0807060504030201.
        std::memcpy(&expected, node, sizeof(expected));
        EXPECT_EQ(Utils::ipv6NodeOfAddress(&v6), expected);
    }

    TEST(UtilsNetworkAddresses, DestinationsFromAddressText)
    {
        uint8_t address[128];
        // The filler shows how far the call writes: after a 16-byte IPv4 address, byte 16 must
        // still be 0xEE. Bytes 2 and 3 hold the port in network order, and 5000 is 0x1388.
        std::memset(address, 0xEE, sizeof(address));
        ASSERT_EQ(Utils::makeIpDestination("10.1.2.3", 5000, address, 0), 16);
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        EXPECT_EQ(v4->sin_family, AF_INET);
        EXPECT_EQ(address[2], 0x13);
        EXPECT_EQ(address[3], 0x88);
        EXPECT_EQ(ntohl(v4->sin_addr.s_addr), 0x0A010203u);
        EXPECT_EQ(address[16], 0xEE);

        ASSERT_EQ(Utils::makeIpDestination("::1", 5000, address, 0), 28);
        // Points into the same buffer, so after the next makeIpDestination call it shows that
        // call's address.
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        EXPECT_EQ(v6->sin6_family, AF_INET6);
        EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr));

        // An explicit family with text of the other family leaves the unspecified address.
        ASSERT_EQ(Utils::makeIpDestination(AF_INET6, "10.1.2.3", 1, address, 0), 28);
        EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr));
    }

    // One check for every port the sockets are given: nothing outside 16 bits wraps to another port.
    TEST(UtilsNetworkAddresses, PortsOutsideSixteenBitsAreRefusedNotWrapped)
    {
        EXPECT_EQ(Utils::networkPort(1), htons(1));
        EXPECT_EQ(Utils::networkPort(65535), htons(65535));
        // Port 0 is refused by default and passes only with the second argument set, for callers
        // that want the system to choose a port.
        EXPECT_EQ(Utils::networkPort(0), std::nullopt);
        EXPECT_EQ(Utils::networkPort(0, true), htons(0));
        // Cut to 16 bits these would look like ordinary ports: 70000 would become 4464, -65535
        // would become 1, and 65536 would become 0. The second argument allows 0 itself but not a
        // value that wraps to it.
        for (int64_t port : {int64_t{65536}, int64_t{70000}, int64_t{-1}, int64_t{-65535}, int64_t{1} << 40})
        {
            EXPECT_EQ(Utils::networkPort(port), std::nullopt) << port;
            EXPECT_EQ(Utils::networkPort(port, true), std::nullopt) << port;
        }

        sockaddr_storage address{};
        address.ss_family = AF_INET6;
        // The family already stored in the address selects the field to write, so it must be set
        // first. AF_UNIX has no port and is refused.
        ASSERT_TRUE(Utils::setAddressPort(address, 7443));
        EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port), 7443);
        EXPECT_FALSE(Utils::setAddressPort(address, 70000));
        // A refused port leaves the one set before in place.
        EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port), 7443);
        address.ss_family = AF_UNIX;
        EXPECT_FALSE(Utils::setAddressPort(address, 7443));

        RecordingLogger logger;
        EXPECT_EQ(Utils::makeIpDestination("10.0.0.1", 70000, &address, 0), -1);
        EXPECT_EQ(logger.lines(),
                  (std::vector<std::string>{"E/IP: port 70000 of '10.0.0.1' is not a port (0..65535)"}));
    }

    TEST(UtilsNetworkAddresses, OverlongHostNameIsRefusedNotCut)
    {
        RecordingLogger logger;
        // 250 letters and ".com" make 254 characters, one more than a DNS name may have in text
        // form. The log must still show the whole name.
        const std::string name = std::string(250, 'a').append(".com");
        sockaddr_storage address{};
        EXPECT_EQ(Utils::makeIpDestination(name.c_str(), 80, &address, 0), -1);
        ASSERT_EQ(logger.lines().size(), 1u);
        EXPECT_EQ(logger.lines()[0], "E/IP: failed to resolve address '" + name + "'");
        // Comes after the log checks, so whatever it logs cannot upset the expected count of one
        // line.
        EXPECT_EQ(Utils::makeIpDestination("", 80, &address, 0), -1);
    }

    // The names these tests resolve, in a hosts file of their own.
    constexpr const char* kPrivateHosts = "127.0.0.1 localhost\n::1 localhost\n";

    TEST(UtilsNetworkResolution, HostNamesResolveOrFailWithinTheLimit)
    {
        RUN_IN_PRIVATE_NETWORK("", [] {
            // The hosts file has to be in place before the first lookup, or the result would
            // depend on the machine's own file. A failure here is returned as the body's failure
            // text.
            if (std::string why = usePrivateHostsFile(kPrivateHosts); !why.empty())
                return why;
            Failures failures;
            RecordingLogger logger;

            sockaddr_storage address{};
            failures.check(Utils::makeIpDestination("localhost", 6000, &address, AF_INET) == 16, "localhost as IPv4");
            failures.check(Utils::describeAddressAndPort(&address) == "127.0.0.1:6000", "localhost gives 127.0.0.1");

            // Longer than the old 45-character cut: the whole name must reach the resolver and the log.
            const std::string name = std::string(52, 'n') + ".invalid";
            // The .invalid domain is reserved and does not resolve, so this measures how long a
            // failing lookup takes. The steady clock is not moved by changes to the system time.
            const auto start = std::chrono::steady_clock::now();
            const int length = Utils::makeIpDestination(name.c_str(), 80, &address, 0);
            const auto elapsed = std::chrono::steady_clock::now() - start;
            failures.check(length == -1, "unresolvable name gives -1");
            failures.check(elapsed < std::chrono::milliseconds(2600), "gave up within 2.6 s");
            const auto lines = logger.lines();
            // The logger has been recording since before the localhost lookup, so a count of one
            // also shows that the successful lookup logged nothing.
            failures.check(lines.size() == 1 && lines[0] == "E/IP: failed to resolve address '" + name + "'",
                           "logs the whole name");
            return failures.text;
        });
    }

    // Asks for one name several times and releases all but one query at once.
    std::string resolveWithEarlyReleases()
    {
        if (std::string why = usePrivateHostsFile(kPrivateHosts); !why.empty())
            return why;
        Failures failures;
        const std::vector<int> families = {AF_INET6, AF_INET};
        // The families are asked for with IPv6 first, which is the order the result check below
        // relies on. This one reference is held to the end, so its fields can be read.
        AsyncAddressResolver* kept = AsyncAddressResolver::resolve("localhost", &families);
        // These references are given up right after the call, when the lookup may still be
        // running. The resolver has to stay alive until its worker is done and then free itself,
        // which the caller's leak check looks for.
        for (int i = 0; i < 8; ++i)
            AsyncAddressResolver::resolve("localhost", &families)->releaseRef();

        int state = AsyncAddressResolver::resolving;
        // Polls for at most 500 times 10 ms, about five seconds, so a stuck lookup ends as a
        // failed check and not as a hang. The sleep comes before the lock is taken, which leaves
        // the worker free to store its result.
        for (int i = 0; i < 500 && state == AsyncAddressResolver::resolving; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::lock_guard<std::recursive_mutex> lock(kept->lock);
            state = kept->state;
        }
        {
            // The lock is a member of the resolver, so this block must close and unlock it before
            // releaseRef below, which may free the object.
            std::lock_guard<std::recursive_mutex> lock(kept->lock);
            failures.check(kept->state == AsyncAddressResolver::resolved, "localhost resolved");
            // Results come family by family in the order asked for.
            bool seenV4 = false;
            bool seenV6 = false;
            for (const sockaddr_storage& result : kept->results)
            {
                seenV4 = seenV4 || result.ss_family == AF_INET;
                seenV6 = seenV6 || result.ss_family == AF_INET6;
                // Fails as soon as an IPv6 result follows an IPv4 one. Several results of one
                // family in a row are fine.
                failures.check(!(seenV4 && result.ss_family == AF_INET6), "IPv6 results before IPv4 ones");
            }
            failures.check(seenV4 && seenV6, "both families resolved");
        }
        kept->releaseRef();
        // Let the released workers finish before the leak check.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return failures.text;
    }

    TEST(UtilsNetworkResolution, ResolverReleasedEarlyFreesItself)
    {
        RUN_IN_PRIVATE_NETWORK("", [] {
            std::string failures = resolveWithEarlyReleases();
            // Runs after the helper has returned, because the leak check treats memory as
            // reachable while a pointer to it is still on the stack. It has to happen in the
            // child, where the resolvers were created.
            if (leaksFound())
                failures += "a resolver was left behind; ";
            return failures;
        });
    }

    // The setup commands are joined with "&&", so the first failure stops the rest. Both ends of a
    // veth pair are brought up because an end has no carrier while its peer is down. "nodad" skips
    // duplicate address detection, which makes fe80::99 usable at once.
    TEST(UtilsNetworkInterfaces, ListingAndChoiceInPrivateNetwork)
    {
        // tap0 is down; a0 is up without multicast; b0 is up with multicast.
        const std::string setup = "ip tuntap add dev tap0 mode tap && ip addr add 10.9.1.1/24 dev tap0"
                                  " && ip link add a0 type veth peer name a1 && ip link set a0 multicast off"
                                  " && ip addr add 10.9.2.1/24 dev a0 && ip link set a0 up && ip link set a1 up"
                                  " && ip link add b0 type veth peer name b1 && ip addr add 10.9.3.1/24 dev b0"
                                  " && ip addr add fe80::99/64 dev b0 nodad && ip link set b0 up && ip link set b1 up";
        RUN_IN_PRIVATE_NETWORK(setup, [] {
            Failures failures;
            Utils::NetworkInterfaceInfo nic;
            // "Local Loopback" is the friendly name that nicFriendlyName gives for "lo", so the
            // lookup works by that label as well as by the system name.
            failures.check(Utils::getNicByName("Local Loopback", AF_INET, nic), "loopback by friendly name");
            failures.check(std::strcmp(nic.name, "lo") == 0 && nic.isLoopback && nic.available, "loopback flags");
            failures.check(nic.commaSeparatedAddresses() == "127.0.0.1", "loopback address list");

            // The loopback and tap0, which has an address but is down, must be passed over,
            // leaving a0 as the first match. Asking for multicast rules out a0 too and leads to
            // b0.
            failures.check(Utils::getFirstViableNic(nic, AF_INET, false), "a viable IPv4 interface");
            failures.check(std::strcmp(nic.name, "a0") == 0, std::string("without multicast: a0, got ") + nic.name);
            failures.check(Utils::getFirstViableNic(nic, AF_INET, true), "a viable multicast interface");
            failures.check(std::strcmp(nic.name, "b0") == 0, std::string("with multicast: b0, got ") + nic.name);
            // The prefix of b0 is not a known one, so its friendly name is empty, as for "veth0"
            // in FriendlyNameTable.
            failures.check(nic.supportsMulticast && nic.description[0] == '\0' && nic.friendlyName[0] == '\0',
                           "b0 fields");

            bool sawZone = false;
            for (const Utils::NetworkInterfaceInfo& entry : Utils::getNics())
            {
                // The kernel may give b0 a link-local address of its own, so the entry is picked
                // by its address and not by its name. The zone "%b0" belongs only in the address
                // text.
                if (entry.family == AF_INET6 && entry.commaSeparatedAddresses() == "fe80::99")
                    sawZone = std::string(entry.address) == "fe80::99%b0";
            }
            failures.check(sawZone, "link-local address text with its zone, address list without");

            std::string ip;
            failures.check(Utils::getFirstIpForNicByName("b0", AF_INET, ip) && ip == "10.9.3.1", "first IPv4 of b0");
            // b1 was brought up but given no IPv4 address. Being up is not enough for this call to
            // succeed.
            failures.check(!Utils::getFirstIpForNicByName("b1", AF_INET, ip), "b1 has no IPv4");
            failures.check(Utils::isIpFamilyAvailableOnInterface(AF_INET, "b0"), "IPv4 bindable on b0");
            failures.check(Utils::isIpFamilyAvailableOnInterface(AF_INET, nullptr), "IPv4 bindable on loopback");
            failures.check(!Utils::isIpFamilyAvailableOnInterface(AF_INET, "nope0"), "unknown interface");

            bool sawLink = false;
            // tap0 is down but must still be listed: the listing shows all interfaces, and only
            // the choice of a viable one filters them.
            for (const Utils::NetworkInterfaceInfo& entry : Utils::getNics())
                sawLink = sawLink || (std::strcmp(entry.name, "tap0") == 0 && entry.family == AF_PACKET &&
                                      entry.addresses.empty());
            failures.check(sawLink, "link-level entries keep their family and no address");
            return failures.text;
        });
    }

    TEST(UtilsNetworkSockets, PriorityAndTtlOptions)
    {
        const int v4 = udpSocket(AF_INET, "127.0.0.1");
        ASSERT_GE(v4, 0);
        // The TOS byte carries the DSCP value in its upper six bits, so 184 is 46 << 2 and 152 is
        // 38 << 2. Values beyond the named priorities are treated like priVoice, including
        // 0xFFFFFFFF, which a signed comparison would take for -1.
        const std::pair<ConfigurationObjects::TxPriority_t, int> priorities[] = {
            {ConfigurationObjects::priBestEffort, 0},
            {ConfigurationObjects::priSignaling, 152},
            {ConfigurationObjects::priVideo, 184},
            {ConfigurationObjects::priVoice, 184},
            {static_cast<ConfigurationObjects::TxPriority_t>(7), 184},
            {static_cast<ConfigurationObjects::TxPriority_t>(0xFFFFFFFF), 184},
        };
        for (const auto& [priority, tos] : priorities)
        {
            EXPECT_EQ(Utils::setSocketTransmitPriority(v4, priority, 0, 0, 0), 0);
            EXPECT_EQ(intOption(v4, IPPROTO_IP, IP_TOS), tos) << priority;
        }
        // A TTL of 0 is reported as success, although IP_TTL itself takes 1 to 255 on Linux. The
        // value is read back only after the call with 7.
        EXPECT_EQ(Utils::setSocketTransmitTtl(v4, 0), 0);
        EXPECT_EQ(Utils::setSocketTransmitTtl(v4, 7), 0);
        EXPECT_EQ(intOption(v4, IPPROTO_IP, IP_TTL), 7);
        EXPECT_EQ(Utils::getSocketFamily(v4), AF_INET);
        EXPECT_EQ(Utils::getSocketType(v4), SOCK_DGRAM);
        close(v4);

        const int v6 = udpSocket(AF_INET6, "::1");
        if (v6 < 0)
            GTEST_SKIP() << "no IPv6 loopback";
        // Created only now, so the lines hold nothing from the IPv4 half. The priority call logs
        // two options and the TTL call one, which makes three.
        RecordingLogger logger;
        EXPECT_EQ(Utils::setSocketTransmitPriority(v6, ConfigurationObjects::priSignaling, 0, 0, 0), 0);
        EXPECT_EQ(intOption(v6, IPPROTO_IPV6, IPV6_TCLASS), 152);
        // For IPv6 the result is 0 even though the option is not set. The log line is the only
        // sign of that.
        EXPECT_EQ(Utils::setSocketTransmitTtl(v6, 7), 0);
        const auto lines = logger.lines();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "D/QOS: [IPV6_TCLASS] set ip tos to 152");
        EXPECT_EQ(lines[1], "D/QOS: [IPV6_RECVTCLASS] set ip tos to 152");
        EXPECT_EQ(lines[2], "I/TTL: setsockopt(IPV6_HOPLIMIT v6) not supported on this platform");
        EXPECT_EQ(Utils::getSocketFamily(v6), AF_INET6);
        close(v6);
        // On a bad descriptor the two calls differ: setting the TTL gives -1, while the family
        // query gives 0, which is AF_UNSPEC.
        EXPECT_EQ(Utils::setSocketTransmitTtl(-1, 5), -1);
        EXPECT_EQ(Utils::getSocketFamily(-1), 0);
    }

    TEST(UtilsNetworkSockets, ReceiveReportsSenderAndDestination)
    {
        // Both families run the same exchange. One whose loopback sockets cannot be opened is
        // passed over, so the test still works on a machine without IPv6.
        for (int family : {AF_INET, AF_INET6})
        {
            const char* loopback = Utils::localHostIp(family);
            const int receiver = udpSocket(family, loopback);
            const int sender = udpSocket(family, loopback);
            if (receiver < 0 || sender < 0)
                continue;
            // A lost datagram must fail the test, not hang it.
            const timeval limit{2, 0};
            setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
            setsockopt(sender, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
            // The kernel attaches the destination address only if this option is on when the
            // datagram arrives, so it must be set before the first send.
            const int on = 1;
            if (family == AF_INET)
                ASSERT_EQ(setsockopt(receiver, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)), 0);
            else
                ASSERT_EQ(setsockopt(receiver, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on)), 0);

            Utils::SocketWrapper wrapped;
            wrapped.fd = receiver;
            sockaddr_storage target{};
            // getPort returns the port in network order, while makeIpDestination expects host
            // order, hence the ntohs.
            const int length = Utils::makeIpDestination(loopback, ntohs(wrapped.getPort()), &target, 0);
            ASSERT_EQ(sendto(sender, "ping", 4, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&target), length), 4);

            char buffer[16];
            uint8_t source[128];
            uint8_t destination[128];
            std::memset(destination, 0xEE, sizeof(destination));
            ASSERT_EQ(Utils::recvfromex(receiver, buffer, sizeof(buffer), 0, source, destination), 4);
            const auto* from = reinterpret_cast<const sockaddr_storage*>(source);
            Utils::SocketWrapper senderWrapper;
            senderWrapper.fd = sender;
            const std::string expectedSource = std::string(loopback) + (family == AF_INET ? ":" : ".") +
                                               std::to_string(ntohs(senderWrapper.getPort()));
            EXPECT_EQ(Utils::describeAddressAndPort(from), expectedSource);
            const auto* to = reinterpret_cast<const sockaddr_storage*>(destination);
            EXPECT_EQ(to->ss_family, family);
            // Packet information carries the address a datagram was sent to but no port, so the
            // port is reported as 0.
            EXPECT_EQ(Utils::describeAddressAndPort(to), std::string(loopback) + (family == AF_INET ? ":0" : ".0"));

            // Without packet information the destination stays untouched.
            sockaddr_storage senderAddress{};
            const int senderLength =
                Utils::makeIpDestination(loopback, ntohs(senderWrapper.getPort()), &senderAddress, 0);
            // Connecting fixes the peer, which getSocketPeerAddressAndPort then reads back and
            // which lets the reply go out through send without an address.
            ASSERT_EQ(connect(receiver, reinterpret_cast<sockaddr*>(&senderAddress), senderLength), 0);
            EXPECT_EQ(Utils::getSocketPeerAddressAndPort(receiver), expectedSource);
            ASSERT_EQ(send(receiver, "pong", 4, MSG_NOSIGNAL), 4);
            std::memset(destination, 0xEE, sizeof(destination));
            // The sender's socket did not turn packet information on. The null source shows that a
            // caller may leave that output out.
            ASSERT_EQ(Utils::recvfromex(sender, buffer, sizeof(buffer), 0, nullptr, destination), 4);
            EXPECT_EQ(destination[0], 0xEE);
            senderWrapper.closeIt();
            wrapped.closeIt();
        }
    }

    TEST(UtilsNetworkSockets, ReuseAndBlockingFlags)
    {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(Utils::setSocketReuseAddr(fd, true));
        EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
        // One call turns on both options, SO_REUSEADDR and SO_REUSEPORT.
        EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEPORT), 1);
        EXPECT_TRUE(Utils::setSocketBlockingEnabled(fd, false));
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        // The close-on-exec flag belongs to the descriptor and O_NONBLOCK to the open file.
        // Changing the blocking mode must not lose the first.
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_TRUE(Utils::setSocketBlockingEnabled(fd, true));
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_FALSE(Utils::setSocketBlockingEnabled(-1, true));
        EXPECT_FALSE(Utils::setSocketReuseAddr(-1, true));
        close(fd);
    }

    TEST(UtilsNetworkSockets, WrapperClosesDescriptorZeroAndRespectsNotOwned)
    {
        // Descriptor 0 is a valid socket number, and a wrapper that tested for "greater than 0"
        // would leave it open. To try this, a socket takes the place of standard input, which is
        // saved here and put back below.
        const int savedStdin = dup(STDIN_FILENO);
        ASSERT_GE(savedStdin, 0);
        const int sock = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_EQ(dup2(sock, STDIN_FILENO), STDIN_FILENO);
        close(sock);
        {
            Utils::SocketWrapper wrapper;
            wrapper.fd = STDIN_FILENO;
            wrapper.closeIt();
            EXPECT_EQ(wrapper.fd, -1);
        }
        // Has to be read before standard input is restored, since dup2 fills descriptor 0 again.
        // The expectation waits until the process is back in order.
        const bool closed = fcntl(STDIN_FILENO, F_GETFD) == -1;
        dup2(savedStdin, STDIN_FILENO);
        close(savedStdin);
        EXPECT_TRUE(closed);

        const int fd = udpSocket(AF_INET, "127.0.0.1");
        ASSERT_GE(fd, 0);
        {
            Utils::SocketWrapper wrapper;
            wrapper.fd = fd;
            // getPort also stores its result in the port field, which the checks after closeIt and
            // closeTcp compare.
            const uint16_t port = wrapper.getPort();
            EXPECT_NE(port, 0);
            // With this flag set, both close calls must leave the descriptor open and the fields
            // unchanged, since closing is up to somebody else.
            wrapper.notOwned = true;
            wrapper.closeIt();
            wrapper.closeTcp();
            EXPECT_EQ(wrapper.fd, fd);
            EXPECT_EQ(wrapper.port, port);
            EXPECT_NE(fcntl(fd, F_GETFD), -1);
            // Forgets the descriptor and port without closing anything. The check after the block
            // confirms that neither this nor the end of the wrapper's life closed it.
            wrapper.reset();
            EXPECT_EQ(wrapper.fd, -1);
            EXPECT_EQ(wrapper.port, 0);
        }
        EXPECT_NE(fcntl(fd, F_GETFD), -1);
        // A wrapper owns its descriptor unless told otherwise, so here closeTcp really closes it,
        // even though the socket is a datagram one. This also cleans up the descriptor used above.
        Utils::SocketWrapper owner;
        owner.fd = fd;
        owner.closeTcp();
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    }

}
