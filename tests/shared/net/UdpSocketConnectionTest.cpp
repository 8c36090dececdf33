/*
 * Runs real UDP sockets and checks what the connections deliver, report and log. A connection is
 * configured, started and then served by a reader thread, which sets up the sockets, reports to a
 * Receiver and retries when setup fails; tests enqueue packets and wait for a count with a time
 * limit. The Receiver is declared before its connection, so it outlives the callbacks even when a
 * test returns early. Cases that need multicast, their own resolver or a known set of sockets run
 * in a private network namespace and return an error text, empty on success.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/PrivateNetwork.h"
#include "shared/RecordingLogger.h"
#include "shared/memory/BufferPool.h"
#include "shared/net/BlobPacket.h"
#include "shared/net/UdpSocketConnection.h"

namespace
{

    using Clock = std::chrono::steady_clock;

    // Collects what a connection reports, and waits for it with a bound.
    class Receiver : public IPacketReceiver
    {
    public:
        // The three notices go through bump(), which counts under the lock and wakes a waiting
        // test.
        void onPacketReceiverConnected(unsigned long) override { bump(connected); }
        void onPacketReceiverConnectFailed(unsigned long) override { bump(connectFailed); }
        void onPacketReceiverDisconnected(unsigned long) override { bump(disconnected); }
        void onPacketReceived(unsigned long, ReferencePtr<ReferencedBuffer> buffer) override
        {
            {
                // The bytes are copied out under the lock, so the buffer can be released right
                // away and waiters are woken after the lock is free.
                std::lock_guard<std::mutex> guard(lock);
                datagrams.emplace_back(buffer->payload.data, buffer->payload.data + buffer->payload.length);
                metadata.emplace_back(buffer->metadata.data, buffer->metadata.data + buffer->metadata.length);
            }
            buffer.reset();
            changed.notify_all();
        }
        ReferencePtr<ReferencedBuffer> onPacketReceiverAllocateReferencedBuffer(unsigned long,
                                                                                const unsigned char* data,
                                                                                unsigned long length) override
        {
            return pool.allocate(data, length);
        }

        template <typename Predicate>
        bool waitFor(Predicate predicate, int ms = 3000)
        {
            // The predicate runs with the lock held. It may read datagrams directly but must not
            // call received(), which would lock the same mutex a second time. On a timeout the
            // result is the predicate's value at that moment.
            std::unique_lock<std::mutex> guard(lock);
            return changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return predicate(); });
        }

        // Gives the count under the lock, for use while more datagrams may still be arriving.
        size_t received()
        {
            std::lock_guard<std::mutex> guard(lock);
            return datagrams.size();
        }

        // Atomic so that tests can read the counts outside waitFor(); increments still take the
        // lock in bump().
        std::atomic<int> connected{0};
        std::atomic<int> connectFailed{0};
        std::atomic<int> disconnected{0};
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::vector<unsigned char>> datagrams;
        std::vector<std::vector<unsigned char>> metadata;
        BufferPool pool;

    private:
        void bump(std::atomic<int>& counter)
        {
            {
                // Without the lock an increment could fall between a waiter's check and its sleep,
                // and the waiter would miss the notification.
                std::lock_guard<std::mutex> guard(lock);
                ++counter;
            }
            changed.notify_all();
        }
    };

    // Binds to port 0 so that the kernel picks a port, and reads the choice back with
    // getsockname(). The socket is closed before returning, so the number was free a moment ago
    // but is not reserved.
    int freeUdpPort(const char* address = "127.0.0.1")
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        inet_pton(AF_INET, address, &bound.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound));
        socklen_t length = sizeof(bound);
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        close(fd);
        return ntohs(bound.sin_port);
    }

    PooledPtr<IPooledPacket> packetOf(const std::string& text)
    {
        return PooledPtr<IPooledPacket>(
            new BlobPacket(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    }

    // Built from the whole range, so zero bytes inside a datagram are kept.
    std::string textOf(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

    // Ties the connection to lo. A txPort of 0 leaves the destination unset, which gives a
    // connection that only receives. Equal ports make it send to itself.
    void configureLoopback(UdpSocketConnection& connection, int rxPort, int txPort)
    {
        connection.setInterfaceName("lo");
        connection.setRxAddress("127.0.0.1");
        connection.setRxPort(rxPort);
        if (txPort > 0)
        {
            connection.setTxAddress("127.0.0.1");
            connection.setTxPort(txPort);
        }
    }

    // Multicast runs only in a namespace of its own; when one cannot be made the test fails.
    void runInOwnNetwork(const std::function<std::string()>& body)
    {
        // The body returns an empty string on success and otherwise the reason, which the
        // comparison below prints.
        const std::string outcome = runInPrivateNetwork("", body);
        EXPECT_EQ(outcome, "") << "the test needs a private network namespace (unshare --net)";
    }

}

TEST(UdpSocketConnection, LoopbackPairExchangesPacketsWithSourceAddress)
{
    Receiver left;
    Receiver right;
    const int leftPort = freeUdpPort();
    const int rightPort = freeUdpPort();
    UdpSocketConnection a("a", IDatagramSocketConnection::ptPooledPacket, &left, 0);
    UdpSocketConnection b("b", IDatagramSocketConnection::ptPooledPacket, &right, 1);
    // The ports are crossed: each side sends to the port the other one receives on.
    configureLoopback(a, leftPort, rightPort);
    configureLoopback(b, rightPort, leftPort);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    // Both sides must be connected before anything is sent, because UDP does not keep a datagram
    // for a port that is not bound yet.
    ASSERT_TRUE(left.waitFor([&] { return left.connected > 0; }));
    ASSERT_TRUE(right.waitFor([&] { return right.connected > 0; }));

    a.enqueue(packetOf("ping"));
    ASSERT_TRUE(right.waitFor([&] { return right.datagrams.size() == 1; }));
    b.enqueue(packetOf("pong"));
    ASSERT_TRUE(left.waitFor([&] { return left.datagrams.size() == 1; }));
    EXPECT_EQ(textOf(right.datagrams[0]), "ping");
    EXPECT_EQ(textOf(left.datagrams[0]), "pong");

    // The sender's address travels in a 128-byte block laid out as Linux fills sockaddr_in.
    ASSERT_EQ(right.metadata[0].size(), UdpSocketConnection::kSourceAddressBlockSize);
    sockaddr_in source{};
    // An IPv4 address fills only the first 16 bytes of the 128-byte block.
    std::memcpy(&source, right.metadata[0].data(), sizeof(source));
    EXPECT_EQ(source.sin_family, AF_INET);
    EXPECT_EQ(ntohl(source.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_NE(source.sin_port, 0);

    EXPECT_TRUE(a.stop());
    EXPECT_TRUE(b.stop());
    EXPECT_EQ(left.connected.load(), 1);
    // A stop during a connected cycle gives two disconnect notices.
    EXPECT_EQ(left.disconnected.load(), 2);
}

TEST(UdpSocketConnection, LongDatagramIsCutAndCounted)
{
    Receiver receiver;
    const int port = freeUdpPort();
    UdpSocketConnection connection("cut", IDatagramSocketConnection::ptPooledPacket, &receiver, 0);
    // The same port in both directions, so the connection receives its own datagram.
    configureLoopback(connection, port, port);
    ASSERT_TRUE(connection.start());
    connection.enqueue(packetOf(std::string(5000, 'x')));
    ASSERT_TRUE(receiver.waitFor([&] { return receiver.datagrams.size() == 1; }));
    // 4096 of the 5000 bytes are delivered; the other 904 are lost, and the counter records one
    // cut datagram.
    EXPECT_EQ(receiver.datagrams[0].size(), 4096u);
    EXPECT_EQ(connection.getTruncatedCount(), 1u);
    connection.stop();
}

TEST(UdpSocketConnection, FullQueueDropsTheOldest)
{
    RecordingLogger logger;
    Receiver receiver;
    UdpSocketConnection connection("q", IDatagramSocketConnection::ptPooledPacket, &receiver, 0);
    // No TX address: no sender runs, so everything stays queued.
    configureLoopback(connection, freeUdpPort(), 0);
    ASSERT_TRUE(connection.start());
    // One packet more than the queue holds: the 1025th pushes out the first, and that single drop
    // logs one error line.
    for (int i = 0; i < 1025; ++i)
        connection.enqueue(packetOf("p"));
    EXPECT_EQ(connection.getQueuedCount(), 1024u);
    EXPECT_EQ(logger.linesStartingWith("E/udp.q: ").size(), 1u);
    connection.stop();
}

TEST(UdpSocketConnection, RefusedEnqueuesReleaseThePacket)
{
    Receiver receiver;
    UdpSocketConnection connection("r", IDatagramSocketConnection::ptPooledPacket, &receiver, 0);
    // Not running: the packet is released (ASan reports a leak otherwise).
    connection.enqueue(packetOf("x"));
    configureLoopback(connection, freeUdpPort(), 0);
    ASSERT_TRUE(connection.start());
    // Queued while sending is still allowed, so it is the empty packet that is refused here and
    // not the switch set below.
    connection.enqueue(PooledPtr<IPooledPacket>(new BlobPacket()));
    connection.setAllowTx(false);
    connection.enqueue(packetOf("y"));
    // No sender runs without a TX address, so a packet that had been accepted would still be in
    // the queue.
    EXPECT_TRUE(connection.isQueueEmpty());
    connection.stop();
    EXPECT_TRUE(connection.isQueueEmpty());
}

// A connection destroyed while it runs, connected or still retrying a port another socket holds
// (as a caller's early return leaves one), stops its reader first; a running std::thread
// destroyed ends the process with SIGABRT.
TEST(UdpSocketConnection, DestroyingARunningConnectionStopsItsReader)
{
    for (const bool portTaken : {false, true})
    {
        SCOPED_TRACE(portTaken ? "retrying a taken port" : "connected");
        Receiver receiver;
        const int port = freeUdpPort();
        const int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in held{};
        held.sin_family = AF_INET;
        held.sin_port = htons(static_cast<uint16_t>(port));
        held.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The holder socket exists in both rounds but takes the port only in the second, so the
        // first one can connect.
        if (portTaken)
        {
            ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&held), sizeof(held)), 0);
        }
        {
            // The inner block ends without stop(), so the destructor has to end the reader while
            // the receiver it reports to is still alive.
            UdpSocketConnection connection("d", IDatagramSocketConnection::ptPooledPacket, &receiver, 0);
            configureLoopback(connection, port, port);
            ASSERT_TRUE(connection.start());
            ASSERT_TRUE(
                receiver.waitFor([&] { return (portTaken ? receiver.connectFailed : receiver.connected) > 0; }));
        }
        close(holder);
        // Read straight after the destructor without waiting, so the disconnect notice must have
        // been given before it returned.
        EXPECT_GE(receiver.disconnected.load(), 1);
    }
}

TEST(UdpSocketConnection, TenFailedSendsRestartAndASuccessResetsTheCount)
{
    RecordingLogger logger;
    Receiver receiver;
    const int port = freeUdpPort();
    UdpSocketConnection connection("s", IDatagramSocketConnection::ptPooledPacket, &receiver, 0);
    configureLoopback(connection, port, port);
    ASSERT_TRUE(connection.start());
    ASSERT_TRUE(receiver.waitFor([&] { return receiver.connected == 1; }));

    // Too large for one UDP datagram: every send fails with EMSGSIZE.
    const std::string oversize(70000, 'o');
    // Nine failures, one success and nine failures make 18 in all but never ten in a row, so no
    // restart may follow.
    for (int i = 0; i < 9; ++i)
        connection.enqueue(packetOf(oversize));
    connection.enqueue(packetOf("ok"));
    for (int i = 0; i < 9; ++i)
        connection.enqueue(packetOf(oversize));
    ASSERT_TRUE(receiver.waitFor([&] { return receiver.datagrams.size() == 1; }));
    // The arrival of the short packet shows only that the first nine are over. The queue has to
    // drain before the warnings of the other nine can be counted.
    const auto drained = Clock::now() + std::chrono::seconds(3);
    while (!connection.isQueueEmpty() && Clock::now() < drained)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One warning for each failed send: 9 + 9. The connected count of 1 below shows that the
    // sockets were not rebuilt in between.
    EXPECT_TRUE(logger.linesStartingWith("W/udp.s: ").size() == 18u);
    EXPECT_EQ(receiver.connected.load(), 1);

    // The tenth consecutive failure rebuilds the sockets at once; later datagrams still go out.
    connection.enqueue(packetOf(oversize));
    // A second connected notice marks the rebuilt sockets. The next packet is queued only after
    // it, so it has to go out through the new ones.
    ASSERT_TRUE(receiver.waitFor([&] { return receiver.connected == 2; }));
    connection.enqueue(packetOf("after"));
    ASSERT_TRUE(receiver.waitFor([&] { return receiver.datagrams.size() == 2; }));
    bool restartLogged = false;
    for (const std::string& line : logger.lines())
        restartLogged |= line.find("send failures exceeded limit - scheduling object restart") != std::string::npos;
    EXPECT_TRUE(restartLogged);
    connection.stop();
}

TEST(UdpSocketConnection, StopIsPromptAndRepeatable)
{
    Receiver receiver;
    UdpSocketConnection connection("p", IDatagramSocketConnection::ptPooledPacket, &receiver, 0);
    // Stopping a connection that was not started succeeds too.
    EXPECT_TRUE(connection.stop());
    configureLoopback(connection, freeUdpPort(), 0);
    // The second round shows that a stopped connection can be started again.
    for (int round = 0; round < 2; ++round)
    {
        ASSERT_TRUE(connection.start());
        // Starting a running connection succeeds without beginning another cycle: the connected
        // count still rises by one per round.
        EXPECT_TRUE(connection.start());
        ASSERT_TRUE(receiver.waitFor([&] { return receiver.connected == round + 1; }));
        const auto begun = Clock::now();
        EXPECT_TRUE(connection.stop());
        // The reader waits up to ~30 s between datagrams; the kill packet must end that wait.
        EXPECT_LT(Clock::now() - begun, std::chrono::seconds(2));
    }
    EXPECT_TRUE(connection.stop());
}

// A process may run with its standard input closed: the first socket it opens is then
// descriptor 0, as good a descriptor as any other.
TEST(UdpSocketConnection, StartsWhenItsWakeupSocketIsDescriptorZero)
{
    Receiver receiver;
    UdpSocketConnection connection("z", IDatagramSocketConnection::ptPooledPacket, &receiver, 0);
    configureLoopback(connection, freeUdpPort(), 0);
    // Keeps a copy of standard input, so that it can be put back once descriptor 0 has been used.
    const int savedInput = dup(STDIN_FILENO);
    ASSERT_GE(savedInput, 0);
    // The kernel hands out the lowest free descriptor, so the first one opened by start() becomes
    // 0.
    close(STDIN_FILENO);
    // Results are only stored until standard input is back in place, so that no check can leave
    // the test before then.
    const bool started = connection.start();
    // When start() has failed, the wait is skipped, since no connected notice could come.
    const bool connected = started && receiver.waitFor([&] { return receiver.connected == 1; });
    const auto begun = Clock::now();
    const bool stopped = connection.stop();
    const auto stopTook = Clock::now() - begun;
    dup2(savedInput, STDIN_FILENO);
    close(savedInput);
    EXPECT_TRUE(started);
    EXPECT_TRUE(connected);
    EXPECT_TRUE(stopped);
    // The stop wakes the reader through that socket.
    EXPECT_LT(stopTook, std::chrono::seconds(2));
}

TEST(UdpSocketConnection, StartFailures)
{
    RecordingLogger logger;
    Receiver receiver;
    // Rows that leave out the last fields get a free RX port and TX port 5000. Of the ports that
    // do not fit, 70000 would become 4464 if cut to 16 bits and -1 would become 65535, so a start
    // that cut them would seem to work on a port nobody asked for.
    const struct
    {
        const char* rx;
        const char* tx;
        const char* additional;
        int additionalPort;
        const char* reason;
        int rxPort = 0; // 0: a free one
        int txPort = 5000;
    } cases[] = {
        {"bogus", "", nullptr, 0, "invalid ip address family"},
        {"127.0.0.1", "", "127.0.0.1", 0, "invalid additional TX address and/or port"},
        {"127.0.0.1", "", "not-an-address", 5000, "invalid additional TX address"},
        // Ports that do not fit 16 bits are refused, not cut to another port.
        {"127.0.0.1", "", "127.0.0.1", 70000, "invalid additional TX address and/or port"},
        {"127.0.0.1", "", nullptr, 0, "invalid RX port", 70000},
        {"127.0.0.1", "", nullptr, 0, "invalid RX port", -1},
        {"127.0.0.1", "127.0.0.1", nullptr, 0, "invalid TX port", 0, 70000},
    };
    for (const auto& item : cases)
    {
        UdpSocketConnection connection("f", IDatagramSocketConnection::ptPooledPacket, &receiver, 0);
        connection.setInterfaceName("lo");
        connection.setRxAddress(item.rx);
        // Only 0 stands for a free port; -1 has to reach the connection unchanged.
        connection.setRxPort(item.rxPort != 0 ? item.rxPort : freeUdpPort());
        connection.setTxAddress(item.tx);
        connection.setTxPort(item.txPort);
        if (item.additional != nullptr)
            connection.addAdditionalTx(item.additional, item.additionalPort);
        EXPECT_FALSE(connection.start()) << item.reason;
        // The logger collects lines over all rounds, so the newest fatal line is the one of this
        // round.
        const auto fatal = logger.linesStartingWith("F/udp.f: ");
        ASSERT_FALSE(fatal.empty());
        EXPECT_EQ(fatal.back(), std::string("F/udp.f: exception encountered in start() [") + item.reason + "]");
        EXPECT_TRUE(connection.isQueueEmpty());
    }
    // One receiver serves all the cases, so this single count shows that none of the refused
    // starts went on to connect.
    EXPECT_EQ(receiver.connected.load(), 0);
}

TEST(UdpSocketConnection, SetupFailureIsReportedAndRetried)
{
    Receiver receiver;
    UdpSocketConnection connection("n", IDatagramSocketConnection::ptPooledPacket, &receiver, 0);
    connection.setInterfaceName("no-such-nic");
    connection.setRxAddress("127.0.0.1");
    connection.setRxPort(freeUdpPort());
    // start() succeeds although the interface does not exist. The failure comes later, as a notice
    // to the receiver.
    ASSERT_TRUE(connection.start());
    ASSERT_TRUE(receiver.waitFor([&] { return receiver.connectFailed >= 1; }));
    const auto begun = Clock::now();
    connection.stop();
    // A stop during the growing pause ends it within one step.
    EXPECT_LT(Clock::now() - begun, std::chrono::seconds(2));
    EXPECT_EQ(receiver.connected.load(), 0);
}

namespace
{

    // Name lookups in a namespace of the test's own: `hosts` as /etc/hosts, and a name server at
    // 127.0.0.1 that takes the queries and never answers when `silentNameServer`, else none at all.
    std::string useTestResolver(const std::string& hosts, bool silentNameServer, int* nameServer)
    {
        // Each step runs only while there is no error text yet, so the first failure is the one
        // returned.
        std::string failure = usePrivateHostsFile(hosts);
        // With files before dns, names in the hosts file are answered locally and only the others
        // go to the name server.
        if (failure.empty())
            failure = usePrivateEtcFile("/etc/nsswitch.conf", "hosts: files dns\n");
        // A single attempt with a timeout of 30 s keeps an unanswered lookup pending far longer
        // than the two seconds that the test allows start() and stop().
        if (failure.empty())
            failure = usePrivateEtcFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
        if (!failure.empty() || !silentNameServer)
            return failure;
        *nameServer = socket(AF_INET, SOCK_DGRAM, 0);
        // The socket is bound but not read, so queries are taken in and stay unanswered. With
        // nothing bound to the port they would be refused and the lookup would end early. The
        // descriptor is left open for the caller to close.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(*nameServer, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return "cannot bind the silent name server";
        return "";
    }

    // A connection on loopback that sends to a host name.
    void configureTxHost(UdpSocketConnection& connection, const char* host, int port)
    {
        // Passing 0 as txPort leaves the destination unset, and the host name then takes its
        // place.
        configureLoopback(connection, freeUdpPort(), 0);
        connection.setTxAddress(host);
        connection.setTxPort(port);
    }

    int64_t msSinceBegun(Clock::time_point begun)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
    }

}

// A TX host name is resolved by the reader, not by start(), which runs on the engine's watched
// queue: a name server that never answers holds neither start() nor stop(), and a name that
// resolves is sent to.
TEST(UdpSocketConnection, TxHostNamesAreResolvedOnTheReaderNotInStartOrStop)
{
    runInOwnNetwork([] {
        int nameServer = -1;
        std::string failure = useTestResolver("127.0.0.1 localhost\n127.0.0.1 peer.test\n", true, &nameServer);
        if (!failure.empty())
            return failure;
        Receiver quiet;
        UdpSocketConnection slow("s", IDatagramSocketConnection::ptPooledPacket, &quiet, 0);
        // This name is not in the hosts file, so its lookup goes to the silent name server.
        configureTxHost(slow, "slow.test", 5000);
        auto begun = Clock::now();
        if (!slow.start())
            return std::string("a host name failed start()");
        // Waiting on the resolver took 2.5 s before it moved to the reader.
        if (msSinceBegun(begun) > 2000)
            return "start() took " + std::to_string(msSinceBegun(begun)) + " ms";
        // Gives the reader time to enter the lookup, so that stop() is measured while one is
        // pending.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        begun = Clock::now();
        slow.stop();
        if (msSinceBegun(begun) > 2000)
            return "stop() took " + std::to_string(msSinceBegun(begun)) + " ms";
        if (quiet.connected != 0)
            return std::string("connected without a destination");

        Receiver peer;
        Receiver sender;
        UdpSocketConnection listener("l", IDatagramSocketConnection::ptPooledPacket, &peer, 0);
        UdpSocketConnection talker("t", IDatagramSocketConnection::ptPooledPacket, &sender, 0);
        // The listener's port is also the talker's destination. Its host name is in the hosts
        // file, so the silent name server plays no part in this half.
        const int port = freeUdpPort();
        configureLoopback(listener, port, 0);
        configureTxHost(talker, "peer.test", port);
        // From here on a failure is stored instead of returned, so both connections are stopped
        // and the name server is closed whatever the outcome.
        if (!listener.start() || !talker.start())
            failure = "start failed";
        else if (!sender.waitFor([&] { return sender.connected > 0; }))
            failure = "the talker never connected";
        else
        {
            talker.enqueue(packetOf("by name"));
            if (!peer.waitFor([&] { return peer.datagrams.size() == 1; }) || textOf(peer.datagrams[0]) != "by name")
                failure = "nothing arrived at the name's address";
        }
        talker.stop();
        listener.stop();
        close(nameServer);
        return failure;
    });
}

// A name that does not resolve is reported as a failed connection, logged, and tried again.
TEST(UdpSocketConnection, AnUnresolvedTxHostNameIsAFailedConnectionRetried)
{
    runInOwnNetwork([] {
        int nameServer = -1;
        // Nothing listens on port 53 this time, so the query is refused and the lookup fails
        // without waiting for the 30 s timeout.
        const std::string failure = useTestResolver("127.0.0.1 localhost\n", false, &nameServer);
        if (!failure.empty())
            return failure;
        RecordingLogger logger;
        Receiver receiver;
        UdpSocketConnection connection("u", IDatagramSocketConnection::ptPooledPacket, &receiver, 0);
        configureTxHost(connection, "no.such.host.test", 5000);
        if (!connection.start())
            return std::string("start() failed");
        // Ten seconds instead of the usual three leave room for the resolver. The result is kept
        // until the connection has been stopped.
        const bool reported = receiver.waitFor([&] { return receiver.connectFailed >= 1; }, 10000);
        connection.stop();
        if (!reported)
            return std::string("no failed connection reported");
        if (receiver.connected != 0)
            return std::string("connected without a destination");
        if (logger.linesStartingWith("E/IP: failed to resolve address 'no.such.host.test'").empty())
            return std::string("the name is not in the log");
        return std::string();
    });
}

namespace
{

    // A talker and a listener on one group and a member of another group on the same port, all on
    // `nic`: each hears only the other's datagrams, and the other group hears nothing.
    std::string exchangeOnGroups(const char* nic, const char* group, const char* otherGroup, int port)
    {
        Receiver talkerSide;
        Receiver listenerSide;
        Receiver otherGroupSide;
        UdpSocketConnection talker("t", IDatagramSocketConnection::ptPooledPacket, &talkerSide, 0);
        UdpSocketConnection listener("l", IDatagramSocketConnection::ptPooledPacket, &listenerSide, 0);
        UdpSocketConnection otherMember("o", IDatagramSocketConnection::ptPooledPacket, &otherGroupSide, 0);
        // The three members share one port, so the group address is what tells their traffic
        // apart.
        const struct
        {
            UdpSocketConnection* connection;
            const char* group;
        } members[] = {{&talker, group}, {&listener, group}, {&otherMember, otherGroup}};
        for (const auto& member : members)
        {
            member.connection->setInterfaceName(nic);
            member.connection->setRxAddress(member.group);
            member.connection->setRxPort(port);
            member.connection->setTxAddress(member.group);
            member.connection->setTxPort(port);
            // Returning here leaves the members already started to their destructors, which stop
            // the readers.
            if (!member.connection->start())
                return "start failed";
        }
        // Both ends must have joined before the first send, because a multicast datagram is not
        // kept for members that join later.
        if (!listenerSide.waitFor([&] { return listenerSide.connected > 0; }) ||
            !talkerSide.waitFor([&] { return talkerSide.connected > 0; }))
            return "not connected";

        talker.enqueue(packetOf("hello group"));
        if (!listenerSide.waitFor([&] { return listenerSide.datagrams.size() == 1; }))
            return "listener got nothing";
        // The reply is sent only after the greeting has arrived, so each direction is tested
        // separately and the order of datagrams is known.
        listener.enqueue(packetOf("reply"));
        if (!talkerSide.waitFor([&] { return talkerSide.datagrams.size() == 1; }))
            return "talker got no reply";
        // Let any looped-back copies arrive before counting.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::string failure;
        // If the talker heard itself, its own greeting would be the first datagram or there would
        // be a second one. The counts use received(), since late copies could still be coming in.
        if (textOf(talkerSide.datagrams[0]) != "reply" || talkerSide.received() != 1)
            failure = "talker heard itself";
        else if (listenerSide.received() != 1)
            failure = "listener heard itself";
        else if (otherGroupSide.received() != 0)
            failure = "another group's traffic got through";
        // The verdict is formed before the members stop, while the receivers hold just what the
        // exchange delivered.
        for (const auto& member : members)
            member.connection->stop();
        return failure;
    }

}

TEST(UdpSocketConnection, MulticastDropsOwnAndForeignGroupTraffic)
{
    // The port is chosen inside the namespace, and on the wildcard address, because the members
    // use group addresses and not 127.0.0.1.
    runInOwnNetwork(
        []() -> std::string { return exchangeOnGroups("lo", "239.7.7.7", "239.7.7.8", freeUdpPort("0.0.0.0")); });
}

TEST(UdpSocketConnection, Ipv6MulticastOnALinkLocalInterface)
{
    // IPv6 multicast does not loop back on lo: a veth pair gives an interface with a link-local
    // address (duplicate detection off, so it is usable at once).
    const std::string setup = "echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad && "
                              "ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up";
    const std::string outcome = runInPrivateNetwork(setup, []() -> std::string {
        std::string address;
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        // The kernel assigns the link-local address some time after the link comes up, so it is
        // polled for every 20 ms for at most three seconds.
        while (!Utils::getFirstIpForNicByName("v0", AF_INET6, address) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (address.empty())
            return "v0 has no IPv6 address";
        // The prefix ff15 marks a transient group with site-local scope. The two groups differ in
        // the last digit only, so the filter has to compare the full address.
        return exchangeOnGroups("v0", "ff15::7", "ff15::8", freeUdpPort("0.0.0.0"));
    });
    EXPECT_EQ(outcome, "") << "the test needs a private network namespace (unshare --net)";
}

TEST(UdpSocketConnection, StrayWakeupDatagramDoesNotSpinTheReader)
{
    runInOwnNetwork([]() -> std::string {
        RecordingLogger logger;
        Receiver receiver;
        const int port = freeUdpPort();
        UdpSocketConnection connection("w", IDatagramSocketConnection::ptPooledPacket, &receiver, 0);
        configureLoopback(connection, port, 0);
        // Ten seconds: a loaded machine may hold the reader's start a while.
        if (!connection.start() || !receiver.waitFor([&] { return receiver.connected > 0; }, 10000))
        {
            std::string failure = "not connected after " + std::to_string(receiver.connectFailed.load()) + " failures";
            for (const std::string& line : logger.linesStartingWith("E/"))
                failure += "; " + line;
            return failure;
        }

        // The namespace holds only this connection's sockets: the other one on 127.0.0.1 is the
        // wake-up socket.
        int wakeupPort = 0;
        FILE* table = fopen("/proc/net/udp", "r");
        char line[512];
        while (table != nullptr && fgets(line, sizeof(line), table) != nullptr)
        {
            unsigned address = 0;
            unsigned localPort = 0;
            // The skipped %*d does not count, so 2 means that both address and port were read. The
            // heading line does not match and is passed over.
            if (sscanf(line, " %*d: %8X:%4X", &address, &localPort) == 2 && address == 0x0100007F &&
                static_cast<int>(localPort) != port)
                wakeupPort = static_cast<int>(localPort);
        }
        if (table != nullptr)
            fclose(table);
        if (wakeupPort == 0)
            return "wake-up socket not found";

        // An ordinary socket plays the outsider: its datagram reaches the wake-up port although
        // nobody has asked the reader to stop.
        const int stray = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<uint16_t>(wakeupPort));
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(stray, "stray", 5, 0, reinterpret_cast<sockaddr*>(&target), sizeof(target));

        timespec before{};
        timespec after{};
        // This clock adds up the CPU time of all threads in the process. A reader that kept waking
        // for the same datagram would use close to 500 ms during the sleep, a waiting one almost
        // nothing, and the limit of 150 ms lies between the two.
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
        // The nanosecond part may be negative and the sum still comes out right: from 1.9 s to 2.1
        // s it is 1000 - 800 = 200 ms.
        const double cpuMs = (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;

        // Still receiving after the stray datagram.
        target.sin_port = htons(static_cast<uint16_t>(port));
        sendto(stray, "real", 4, 0, reinterpret_cast<sockaddr*>(&target), sizeof(target));
        close(stray);
        // Exactly one datagram is expected: the real one has arrived, and the stray one was not
        // passed on to the receiver.
        const bool received = receiver.waitFor([&] { return receiver.datagrams.size() == 1; });
        connection.stop();
        if (cpuMs > 150)
            return "reader spun: " + std::to_string(cpuMs) + " ms of CPU in 500 ms";
        return received ? "" : "datagram after the stray one not delivered";
    });
}
