/*
 * Checks with real UDP sockets on the loop-back address that OwnTransmissionFilter hides the
 * datagrams of one sender, given by address and port, and lets others through. The parameterised
 * tests bind their sockets, attach the filter to the receiver, send, and compare what drain
 * collects. Attaching comes before sending so that every datagram meets the filter. They run for
 * IPv4 and IPv6 and skip a family whose sockets cannot be bound.
 */
#include "shared/net/OwnTransmissionFilter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
    // A UDP socket bound to a free port of the loop-back address of one family.
    struct BoundSocket
    {
        // The port stays 0 in the zeroed storage, so bind picks a free one and getsockname writes
        // it back into bound, where port() and sendTo read it.
        BoundSocket(int family, const char* address) : fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0))
        {
            if (family == AF_INET)
            {
                auto* in = reinterpret_cast<sockaddr_in*>(&bound);
                in->sin_family = AF_INET;
                inet_pton(AF_INET, address, &in->sin_addr);
            }
            else
            {
                auto* in = reinterpret_cast<sockaddr_in6*>(&bound);
                in->sin6_family = AF_INET6;
                inet_pton(AF_INET6, address, &in->sin6_addr);
            }
            socklen_t length = sizeof(bound);
            // Evaluation stops at the first failure, so bind is not tried on a negative
            // descriptor. Tests must look at ok before they use the socket.
            ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&bound), length) == 0 &&
                 getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0;
        }
        // Owns the descriptor: pass a BoundSocket by reference, as a copy would close it too.
        ~BoundSocket()
        {
            if (fd >= 0)
                close(fd);
        }
        // Returned in network byte order, just as the address holds it, and passed to attach in
        // that form.
        uint16_t port() const
        {
            return bound.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&bound)->sin_port
                                              : reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port;
        }
        void sendTo(const BoundSocket& to, const std::string& text) const
        {
            // The length is that of the family's own address struct, not of the larger storage it
            // sits in.
            sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to.bound),
                   to.bound.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        }
        // Everything that arrives until the socket stays quiet for a moment.
        std::vector<std::string> drain() const
        {
            std::vector<std::string> texts;
            char buffer[256];
            pollfd waiting{fd, POLLIN, 0};
            // Ends after 100 ms without a datagram, so an expected absence costs that wait. Each
            // recv takes one datagram, and an empty one is kept as an empty text because only a
            // negative result breaks the loop.
            while (poll(&waiting, 1, 100) == 1)
            {
                const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
                if (got < 0)
                    break;
                texts.emplace_back(buffer, static_cast<size_t>(got));
            }
            return texts;
        }

        int fd;
        sockaddr_storage bound{};
        bool ok = false;
    };

    struct FamilyCase
    {
        int family;
        const char* loopback;
    };

    class OwnTransmissionFilterTest : public ::testing::TestWithParam<FamilyCase>
    {};

    // The own sender is told apart by its port alone here: every socket has the same source
    // address. A filter that read the wrong bytes would drop both senders' datagrams or neither.
    TEST_P(OwnTransmissionFilterTest, DropsOnlyWhatTheOwnSocketSent)
    {
        const FamilyCase& c = GetParam();
        BoundSocket rx(c.family, c.loopback);
        BoundSocket own(c.family, c.loopback);
        BoundSocket other(c.family, c.loopback);
        if (!rx.ok || !own.ok || !other.ok)
            GTEST_SKIP() << "no loop-back address of this family";

        ASSERT_TRUE(OwnTransmissionFilter::attach(rx.fd, own.bound, own.port()));
        // The two senders alternate, so dropping merely the first or the last arrivals would not
        // give the expected list.
        own.sendTo(rx, "own 1");
        other.sendTo(rx, "other 1");
        own.sendTo(rx, "own 2");
        other.sendTo(rx, "other 2");
        EXPECT_EQ(rx.drain(), (std::vector<std::string>{"other 1", "other 2"}));
    }

    TEST_P(OwnTransmissionFilterTest, ADifferentSourceAddressWithTheOwnPortPasses)
    {
        const FamilyCase& c = GetParam();
        BoundSocket rx(c.family, c.loopback);
        BoundSocket own(c.family, c.loopback);
        if (!rx.ok || !own.ok)
            GTEST_SKIP() << "no loop-back address of this family";

        // The interface address differs from the sender's in its last byte.
        sockaddr_storage elsewhere = own.bound;
        if (c.family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&elsewhere)->sin_addr.s_addr ^= htonl(0x02);
        else
            reinterpret_cast<sockaddr_in6*>(&elsewhere)->sin6_addr.s6_addr[15] ^= 0x02;
        // The port matches and the address does not, so a filter that compared the port alone
        // would lose this datagram.
        ASSERT_TRUE(OwnTransmissionFilter::attach(rx.fd, elsewhere, own.port()));
        own.sendTo(rx, "kept");
        EXPECT_EQ(rx.drain(), (std::vector<std::string>{"kept"}));
    }

    INSTANTIATE_TEST_SUITE_P(Families, OwnTransmissionFilterTest,
                             ::testing::Values(FamilyCase{AF_INET, "127.0.0.1"}, FamilyCase{AF_INET6, "::1"}),
                             [](const ::testing::TestParamInfo<FamilyCase>& info) {
                                 // Becomes part of the test name, where GoogleTest accepts only
                                 // letters, digits and underscores; the address itself would not
                                 // do.
                                 return info.param.family == AF_INET ? std::string("ipv4") : std::string("ipv6");
                             });

    TEST(OwnTransmissionFilter, RefusesAPortOfZeroOrAnAddressOfNoFamily)
    {
        BoundSocket rx(AF_INET, "127.0.0.1");
        ASSERT_TRUE(rx.ok);
        // The address is valid here, so port 0 alone causes the refusal. In the second call the
        // port is valid and the zeroed storage names neither IPv4 nor IPv6.
        EXPECT_FALSE(OwnTransmissionFilter::attach(rx.fd, rx.bound, 0));
        sockaddr_storage none{};
        EXPECT_FALSE(OwnTransmissionFilter::attach(rx.fd, none, rx.port()));
    }
} // namespace
