/*
 * Exercises the health check responder from outside, over real TCP connections on the loopback
 * address, and checks the outcome through the sockets, the owner's counter and the recorded log.
 * The constructor's second argument selects the behaviour under test: with true the service closes
 * a connection at once, with false it keeps it until the peer closes, the cap is reached or the
 * responder stops. Since the responder works on threads of its own, the tests poll with
 * eventually() before they compare counts. The socket helpers return raw descriptors that the
 * tests close themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shared/LogLines.h"
#include "tavricsem/ExternalHealthCheckResponder.h"

namespace
{
    // The counter is atomic because the responder's threads raise it while the test thread reads
    // it.
    class CountingOwner : public IExternalHealthCheckNotifications
    {
    public:
        void onExternalHealthCheck() override { checks++; }
        std::atomic<int> checks{0};
    };

    // Polls every 10 ms until the condition holds or the time is up. The condition may run many
    // times, so its side effects must bear repeating; several tests connect inside it and rely on
    // the polling to end with the first success.
    bool eventually(const std::function<bool()>& condition, int timeoutMs = 5000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (condition())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // One last look after the deadline, so a condition that came true during the final sleep
        // still counts.
        return condition();
    }

    sockaddr_in loopback(int port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        return address;
    }

    // A listening socket on a port the kernel picked; the port stays busy while it is open.
    int listenOnFreePort(int* port)
    {
        // The caller owns the returned socket and frees the port by closing it.
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(0);
        // Replaces the loopback address, so the port is claimed on every local IPv4 address.
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(listen(fd, 5), 0);
        socklen_t length = sizeof(address);
        // Port 0 was bound, so the number the kernel chose has to be read back.
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        *port = ntohs(address.sin_port);
        return fd;
    }

    // The port is free again on return but not reserved; the number is merely unlikely to be taken
    // before the test uses it.
    int freePort()
    {
        int port = 0;
        close(listenOnFreePort(&port));
        return port;
    }

    int connectTo(int port)
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        {
            // Callers retry in a loop, so a failed attempt must not leave its descriptor open.
            close(fd);
            return -1;
        }
        return fd;
    }

    // Waits up to the time for the peer's close; true when the read saw end of stream.
    bool closedByPeer(int fd, int timeoutMs = 3000)
    {
        // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
        timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        char byte;
        // recv gives 0 at an orderly close, 1 if a byte arrived and -1 on a timeout or reset. A
        // true result therefore also shows that the peer sent nothing before closing.
        return recv(fd, &byte, 1, 0) == 0;
    }

    // Looks without waiting. "Would block" means neither data nor a close has arrived; a received
    // byte is consumed and gives false, just like a close.
    bool stillOpen(int fd)
    {
        char byte;
        const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    // Built afresh for each test. The responders are locals of the test bodies, so they are
    // destroyed before the owner and the logger they report to.
    class ExternalHealthCheckResponderTest : public ::testing::Test
    {
    protected:
        RecordingLogger logger;
        CountingOwner owner;
        int port = freePort();
    };

    TEST_F(ExternalHealthCheckResponderTest, ExternalHealthCheckResponderCountsEachConnectionAndSendsNothing)
    {
        ExternalHealthCheckResponder responder(port, true, &owner);
        ASSERT_TRUE(responder.start());
        // A second start while running must succeed as well, without disturbing the first.
        ASSERT_TRUE(responder.start());
        // Eleven connections pass the tenth, where the running total is logged, and show that the
        // eleventh adds no second line. Waiting for the count in each round keeps the connections
        // from overlapping.
        for (int i = 1; i <= 11; ++i)
        {
            int fd = -1;
            ASSERT_TRUE(eventually([&] { return (fd = connectTo(port)) >= 0; })) << i;
            EXPECT_TRUE(closedByPeer(fd)) << "no byte, then the service's close";
            close(fd);
            ASSERT_TRUE(eventually([&] { return owner.checks == i; })) << i;
        }
        responder.stop();

        const auto countLines = findLines(logger, "D/", "health checks on port");
        ASSERT_EQ(countLines.size(), 1u);
        // rfind with position 0 tests for a prefix. The object's address after it varies from run
        // to run, so the match stops at "{0x".
        EXPECT_EQ(countLines[0].rfind("D/ExternalHealthCheckResponder: {0x", 0), 0u) << countLines[0];
        EXPECT_NE(countLines[0].find("} 10 health checks on port " + std::to_string(port) + " so far"),
                  std::string::npos)
            << countLines[0];
    }

    TEST_F(ExternalHealthCheckResponderTest, ExternalHealthCheckResponderKeepsConnectionUntilPeerCloses)
    {
        ExternalHealthCheckResponder responder(port, false, &owner);
        ASSERT_TRUE(responder.start());
        int fd = -1;
        ASSERT_TRUE(eventually([&] { return (fd = connectTo(port)) >= 0; }));
        ASSERT_TRUE(eventually([&] { return responder.keptConnectionCount() == 1; }));
        // Data from the peer must neither end the connection nor count as another check.
        // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that would kill
        // the test process.
        ASSERT_EQ(send(fd, "ping", 4, MSG_NOSIGNAL), 4);
        // Gives the responder time to react wrongly before the connection is looked at.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(stillOpen(fd));
        EXPECT_EQ(responder.keptConnectionCount(), 1u);
        close(fd);
        EXPECT_TRUE(eventually([&] { return responder.keptConnectionCount() == 0; }));

        // A connection still open at stop is closed by the stop.
        ASSERT_TRUE(eventually([&] { return (fd = connectTo(port)) >= 0; }));
        ASSERT_TRUE(eventually([&] { return responder.keptConnectionCount() == 1; }));
        responder.stop();
        EXPECT_TRUE(closedByPeer(fd));
        close(fd);
        // Two connections were made, so two checks; the "ping" added none.
        EXPECT_EQ(owner.checks, 2);
    }

    TEST_F(ExternalHealthCheckResponderTest, ExternalHealthCheckResponderCapsKeptConnections)
    {
        // The last argument caps the kept connections at 3. Clients 0 to 2 stay open, while 3 and
        // 4 are counted as checks and then closed.
        ExternalHealthCheckResponder responder(port, false, &owner, 3);
        ASSERT_TRUE(responder.start());
        std::vector<int> clients;
        for (int i = 0; i < 5; ++i)
        {
            int fd = -1;
            ASSERT_TRUE(eventually([&] { return (fd = connectTo(port)) >= 0; }));
            clients.push_back(fd);
            // Waiting for each count settles the order, so it is certain which clients exceed the
            // cap.
            ASSERT_TRUE(eventually([&] { return owner.checks == i + 1; }));
        }
        EXPECT_EQ(responder.keptConnectionCount(), 3u);
        EXPECT_TRUE(stillOpen(clients[0]));
        EXPECT_TRUE(closedByPeer(clients[3]));
        EXPECT_TRUE(closedByPeer(clients[4]));
        for (int fd : clients)
            close(fd);
    }

    TEST_F(ExternalHealthCheckResponderTest, ExternalHealthCheckResponderTakesBusyPortOnceFree)
    {
        int busyPort = 0;
        const int blocker = listenOnFreePort(&busyPort);
        ExternalHealthCheckResponder responder(busyPort, true, &owner);
        // start() reports success although the port is taken; binding is retried in the
        // background.
        ASSERT_TRUE(responder.start());
        const std::string failed = "bind() on port " + std::to_string(busyPort) + " failed: Address already in use";
        ASSERT_TRUE(eventually([&] { return !findLines(logger, "E/", failed).empty(); }));
        // Attempts 100, 200, 300, 400 and 500 ms apart meanwhile: the reason is told once.
        std::this_thread::sleep_for(std::chrono::milliseconds(1600));
        // The delays add up to 1500 ms, so five more attempts fall within the sleep and must leave
        // the log at one error line.
        EXPECT_EQ(findLines(logger, "E/").size(), 1u);
        close(blocker);
        EXPECT_TRUE(eventually([&] {
            const int fd = connectTo(busyPort);
            if (fd >= 0)
                close(fd);
            // Greater than 0 rather than equal to 1, because the polling may connect more than
            // once before the first check is counted.
            return owner.checks > 0;
        }));
        EXPECT_EQ(findLines(logger, "I/", "listening on port " + std::to_string(busyPort)).size(), 1u);
        EXPECT_EQ(findLines(logger, "E/").size(), 1u);
    }

    TEST_F(ExternalHealthCheckResponderTest, ExternalHealthCheckResponderStopsPromptly)
    {
        ExternalHealthCheckResponder responder(port, false, &owner);
        ASSERT_TRUE(responder.start());
        ASSERT_TRUE(eventually([&] {
            const int fd = connectTo(port);
            if (fd >= 0)
                close(fd);
            return fd >= 0;
        }));
        // Lets the responder finish with the closed connection, so that the stop meets it idle.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto before = std::chrono::steady_clock::now();
        responder.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));
        EXPECT_LT(connectTo(port), 0) << "the port is no longer listened on";

        // It starts again with new threads.
        ASSERT_TRUE(responder.start());
        int fd = -1;
        ASSERT_TRUE(eventually([&] { return (fd = connectTo(port)) >= 0; }));
        close(fd);
        // One check before the stop and one after the restart; the count lives in the owner and
        // carries over.
        EXPECT_TRUE(eventually([&] { return owner.checks == 2; }));
    }

    // Descriptors of 1024 and above are ordinary here: the engine's sockets push the service there.
    TEST_F(ExternalHealthCheckResponderTest, ExternalHealthCheckResponderWorksWithHighDescriptors)
    {
        rlimit limit{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        // The limit applies to the whole process, so it is put back at the end for the tests that
        // follow.
        const rlimit saved = limit;
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1100)
            GTEST_SKIP() << "the hard descriptor limit is below 1100";
        // Raises the soft limit to at least 1100 and leaves a higher one alone. That leaves room
        // above the descriptors filled up to 1029.
        limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 1100);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

        // Fill every descriptor below 1030, so whatever the responder opens lands above 1024.
        std::vector<int> fillers;
        const int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
        for (int fd = 3; fd < 1030; ++fd)
        {
            // dup2 would silently close a descriptor already in use, so only free numbers are
            // filled. `base` is open itself and is skipped in the same way.
            if (fcntl(fd, F_GETFD) == -1 && dup2(base, fd) == fd)
                fillers.push_back(fd);
        }

        {
            // The inner scope destroys the responder while the low descriptors are still occupied.
            ExternalHealthCheckResponder responder(port, false, &owner);
            ASSERT_TRUE(responder.start());
            int fd = -1;
            ASSERT_TRUE(eventually([&] { return (fd = connectTo(port)) >= 0; }));
            // The kernel hands out the lowest free number, so this proves that the filling worked.
            // 1024 is the usual size of an fd_set, which select() cannot go beyond.
            EXPECT_GE(fd, 1024) << "every lower descriptor is taken";
            ASSERT_TRUE(eventually([&] { return responder.keptConnectionCount() == 1; }));
            ASSERT_EQ(send(fd, "x", 1, MSG_NOSIGNAL), 1);
            close(fd);
            EXPECT_TRUE(eventually([&] { return responder.keptConnectionCount() == 0; }));
            responder.stop();
        }

        for (int fd : fillers)
            close(fd);
        close(base);
        setrlimit(RLIMIT_NOFILE, &saved);
    }
} // namespace
