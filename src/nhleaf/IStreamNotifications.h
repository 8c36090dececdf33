#pragma once

#include <cstddef>
#include <cstdint>

class Leaf;

// What the owner of a stream registered on a relay link receives; every call runs on the link's
// queue "leafQ". Received bytes are valid only during the call.
class IStreamNotifications
{
public:
    enum DisconnectedReason_t : int
    {
        drLinkLost = 1,     // the relay connection ended
        drUnregistered = 2, // the owner unregistered the stream
        drNotAllowed = 3,   // the relay answered "NotAllowed"
        drRejected = 4      // the relay answered anything else but "OK"
    };

    virtual ~IStreamNotifications() = default;
    virtual void onStreamConnected(Leaf* link, uint16_t clientToken) = 0;
    virtual void onStreamDisconnected(Leaf* link, uint16_t clientToken, DisconnectedReason_t reason) = 0;
    virtual void onStreamBlobReceived(Leaf* link, uint16_t clientToken, uint8_t* data, size_t length) = 0;
};
