#pragma once

#include <cstdint>

#include <sys/socket.h>

// A socket filter that drops, in the kernel, the datagrams a connection's own TX socket sent that
// multicast loop-back brings to its RX socket: the same test as the reader's own-transmission
// filter (the source is the interface address, by its low 64 bits for IPv6, and the TX socket's
// port), made before the datagram wakes the reader, so a connection's every send no longer costs
// a wake-up and a read of its own.
namespace OwnTransmissionFilter
{
    // `interfaceAddress` is AF_INET or AF_INET6; `txPort` is in network byte order and not 0.
    // False when the socket refuses the filter (the reader's own test still holds then).
    bool attach(int rxSocket, const sockaddr_storage& interfaceAddress, uint16_t txPort);
} // namespace OwnTransmissionFilter
