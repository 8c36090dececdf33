/*
 * Exercises the QuicNh helpers on their own, without a QUIC connection: the protocol list for ALPN
 * and the choice from a peer's list, UDP sockets and their TTL, waits, and address conversion.
 * Where a helper takes a connection or TLS object the tests pass null and check the fallback.
 * Waits are timed on the steady clock, with upper and lower bounds instead of exact values.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "nhleaf/QuicNh.h"

namespace
{
    using Clock = std::chrono::steady_clock;

    // Rounds down to whole milliseconds, which is why waits of 40 are checked against 39.
    int64_t msSince(Clock::time_point start)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }

    TEST(QuicNhTest, AlpnListIsTheLinkWordInWireForm)
    {
        unsigned length = 0;
        const unsigned char* list = QuicNh::alpnWire(&length);
        // In wire form a length byte precedes each name: 1 + 13 = 14.
        EXPECT_EQ(length, 14u);
        // The length output may be null, and both calls return the same list, not a fresh one.
        EXPECT_EQ(list, QuicNh::alpnWire(nullptr));
        EXPECT_EQ(list[0], 13);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(list + 1), 13), "zqv-nexhub-v1");
    }

    TEST(QuicNhTest, SelectAlpnAcceptsOnlyOurWord)
    {
        struct Row
        {
            std::string offered;
            int expected;
        };
        // 0 means a name was chosen, 2 that none was. Our word need not come first in the offer,
        // but it must match in full: its first 12 characters alone are refused.
        const Row rows[] = {
            {std::string("\x02h2\x0dzqv-nexhub-v1", 17), 0},
            {std::string("\x0dzqv-nexhub-v1", 14), 0},
            {std::string("\x02h2\x08http/1.1", 12), 2},
            {std::string("\x0czqv-nexhub-v", 13), 2},
            // A length running past the end is refused, not read beyond it.
            {std::string("\x20zqv-nexhub-v1", 14), 2},
            {std::string(), 2},
        };
        for (const Row& row : rows)
        {
            const unsigned char* selected = nullptr;
            unsigned char selectedLength = 0;
            const auto* offered = reinterpret_cast<const unsigned char*>(row.offered.data());
            EXPECT_EQ(
                QuicNh::selectAlpn(offered, static_cast<unsigned>(row.offered.size()), &selected, &selectedLength),
                row.expected)
                << row.offered;
            // The outputs are looked at only after a choice was made.
            if (row.expected == 0)
            {
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(selected), selectedLength), "zqv-nexhub-v1");
            }
        }
    }

    TEST(QuicNhTest, SocketTtlDefaultsTo64)
    {
        // Both -1 and 0 select the default; a positive value is used as given.
        for (const auto& [given, expected] : {std::pair{-1, 64}, std::pair{0, 64}, std::pair{5, 5}})
        {
            const int fd = QuicNh::createUdpSocket(AF_INET);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(QuicNh::applySocketTtl(fd, given), 0);
            int ttl = 0;
            socklen_t size = sizeof(ttl);
            // Read back from the kernel, so the test sees what the socket really uses and not just
            // the return value.
            getsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, &size);
            EXPECT_EQ(ttl, expected) << given;
            close(fd);
        }
    }

    TEST(QuicNhTest, Waits)
    {
        int fd = 0;
        int waitMs = 0;
        bool wantRead = false;
        bool wantWrite = true;
        // wantRead starts false and wantWrite true, so the checks show that both are overwritten.
        // Without a connection there is no descriptor, and the given limit becomes the wait.
        QuicNh::prepareIoWait(nullptr, 30, fd, waitMs, wantRead, wantWrite);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(waitMs, 30);
        EXPECT_TRUE(wantRead);
        EXPECT_FALSE(wantWrite);
        // A negative limit is raised to 0; poll would take a negative timeout as endless.
        QuicNh::prepareIoWait(nullptr, -5, fd, waitMs, wantRead, wantWrite);
        EXPECT_EQ(waitMs, 0);

        const int socketFd = QuicNh::createUdpSocket(AF_INET);
        Clock::time_point start = Clock::now();
        // A zero wait must return at once; the 20 ms leave room for scheduling.
        QuicNh::performIoWait(socketFd, 0, true, false);
        EXPECT_LT(msSince(start), 20);
        start = Clock::now();
        // With no descriptor the call still lasts its time, so a loop around it does not spin.
        QuicNh::performIoWait(-1, 40, true, false);
        EXPECT_GE(msSince(start), 39);
        // Nothing arrives on an idle socket: the wait runs its course.
        start = Clock::now();
        QuicNh::performIoWait(socketFd, 40, true, false);
        EXPECT_GE(msSince(start), 39);
        close(socketFd);
        EXPECT_FALSE(QuicNh::waitForIo(nullptr, 10));
    }

    TEST(QuicNhTest, AddressesAndSockets)
    {
        sockaddr_storage v4{};
        // The family alone decides the address length, so the rest can stay zero.
        v4.ss_family = AF_INET;
        ngtcp2_addr out{};
        ASSERT_TRUE(QuicNh::makePeerAddr(&v4, &out));
        EXPECT_EQ(out.addrlen, sizeof(sockaddr_in));
        sockaddr_storage v6{};
        v6.ss_family = AF_INET6;
        ASSERT_TRUE(QuicNh::makePeerAddr(&v6, &out));
        EXPECT_EQ(out.addrlen, sizeof(sockaddr_in6));
        sockaddr_storage local{};
        local.ss_family = AF_UNIX;
        EXPECT_FALSE(QuicNh::makePeerAddr(&local, &out));
        EXPECT_FALSE(QuicNh::makePeerAddr(nullptr, &out));
        EXPECT_FALSE(QuicNh::udpConnect(-1, &v4));
        EXPECT_FALSE(QuicNh::udpConnect(3, nullptr));
        EXPECT_FALSE(QuicNh::setClientAlpn(nullptr));
        EXPECT_FALSE(QuicNh::setServerAlpn(nullptr));
        EXPECT_TRUE(QuicNh::isAvailable());
    }
}
