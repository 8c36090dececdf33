/*
 * Builds a small classic BPF program for one interface address and port, and attaches it to the
 * receiving socket. The program compares the source port first, then the source address in 32-bit
 * words. A datagram is dropped only if all comparisons match; the first mismatch accepts it.
 */
#include "shared/net/OwnTransmissionFilter.h"

#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>

namespace
{
    // A UDP socket's filter sees the datagram from its UDP header on; the IP header is reached
    // through the kernel's network-header offset.
    constexpr uint32_t kSourcePortOffset = 0;
    // The source address starts at byte 12 of an IPv4 header. In IPv6 it starts at byte 8, so its
    // low 64 bits start at byte 16.
    constexpr uint32_t kIpv4SourceOffset = static_cast<uint32_t>(SKF_NET_OFF) + 12;
    constexpr uint32_t kIpv6SourceLowOffset = static_cast<uint32_t>(SKF_NET_OFF) + 16;

    // A socket filter returns how many bytes to keep: 0 discards the datagram, the largest value
    // keeps it whole.
    constexpr uint32_t kAccept = 0xFFFFFFFF;
    constexpr uint32_t kDrop = 0;

    sock_filter statement(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }
    sock_filter jumpUnlessEqual(uint32_t k, uint8_t skipWhenDifferent)
    {
        // A match falls through to the next instruction; a mismatch skips the given number of
        // instructions.
        return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, 0, skipWhenDifferent);
    }

    uint32_t wordAt(const unsigned char* bytes)
    {
        uint32_t word;
        std::memcpy(&word, bytes, sizeof(word));
        // BPF loads yield host-order values, so the constants they are compared with must be in
        // host order too.
        return ntohl(word);
    }

    // Each comparison that fails jumps to the final accept; all passing reaches the drop.
    std::vector<sock_filter> program(const sockaddr_storage& interfaceAddress, uint16_t txPort)
    {
        std::vector<uint32_t> sourceWords;
        uint32_t sourceOffset;
        if (interfaceAddress.ss_family == AF_INET)
        {
            const auto* address = reinterpret_cast<const sockaddr_in*>(&interfaceAddress);
            sourceWords.push_back(ntohl(address->sin_addr.s_addr));
            sourceOffset = kIpv4SourceOffset;
        }
        else
        {
            const auto* address = reinterpret_cast<const sockaddr_in6*>(&interfaceAddress);
            sourceWords.push_back(wordAt(address->sin6_addr.s6_addr + 8));
            sourceWords.push_back(wordAt(address->sin6_addr.s6_addr + 12));
            sourceOffset = kIpv6SourceLowOffset;
        }
        // One for the port plus one per address word: 2 for IPv4, 3 for IPv6.
        const auto comparisons = static_cast<uint8_t>(1 + sourceWords.size());
        std::vector<sock_filter> code;
        code.push_back(statement(BPF_LD | BPF_H | BPF_ABS, kSourcePortOffset));
        // Each comparison takes two instructions, a load and a jump. For IPv4 the skip is 3,
        // passing the address load, its jump and the drop to land on the accept; for IPv6 it is 5.
        code.push_back(jumpUnlessEqual(ntohs(txPort), static_cast<uint8_t>(2 * comparisons - 1)));
        for (size_t i = 0; i < sourceWords.size(); ++i)
        {
            // Counts the comparisons remaining, this one included. The last has 1 left and skips 1
            // instruction, the drop.
            const auto left = static_cast<uint8_t>(comparisons - 1 - i);
            code.push_back(statement(BPF_LD | BPF_W | BPF_ABS, sourceOffset + static_cast<uint32_t>(4 * i)));
            code.push_back(jumpUnlessEqual(sourceWords[i], static_cast<uint8_t>(2 * left - 1)));
        }
        code.push_back(statement(BPF_RET | BPF_K, kDrop));
        code.push_back(statement(BPF_RET | BPF_K, kAccept));
        return code;
    }
} // namespace

bool OwnTransmissionFilter::attach(int rxSocket, const sockaddr_storage& interfaceAddress, uint16_t txPort)
{
    if (txPort == 0 || (interfaceAddress.ss_family != AF_INET && interfaceAddress.ss_family != AF_INET6))
        return false;
    std::vector<sock_filter> code = program(interfaceAddress, txPort);
    // Only points into the vector, which must therefore live until setsockopt has returned.
    const sock_fprog filter{static_cast<unsigned short>(code.size()), code.data()};
    return setsockopt(rxSocket, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof(filter)) == 0;
}
