#pragma once

#include <cstdint>

// What the transmit side and the receive side of an audio group ask of each other to decide who
// talks. Both live on "engineMainQ".

// The remote talkers, as the transmit side sees them.
class IRemoteTalkers
{
public:
    virtual ~IRemoteTalkers() = default;
    // When the last remote audio was queued while a remote talker is held, else 0.
    virtual uint64_t remoteActivityMs() const = 0;
    // The highest priority heard while a remote talker is held, else 0.
    virtual uint8_t remotePriority() const = 0;
    // Whether a local transmission of that priority may start over the talkers held.
    virtual bool canTxBeginBasedOnInbounds(uint8_t localPriority, bool fdx) const = 0;
    // Forgets the sticky transmission id once it is hangMs old.
    virtual void forgetStaleStickyTxId(uint64_t nowMs, uint64_t hangMs) = 0;
    // The local transmission started or ended; without full duplex the talkers go unheard meanwhile.
    virtual void onLocalTransmission(bool transmitting, bool fdx) = 0;
};

// The local transmission, as the receive side sees it.
class ILocalTransmission
{
public:
    virtual ~ILocalTransmission() = default;
    // False while nothing is transmitted; otherwise its priority, duplex and RTP position.
    virtual bool runningTransmission(uint8_t* priority, bool* fdx, uint32_t* ssrc, uint16_t* nextSequence) const = 0;
    // The running transmission lost to a remote talker: its RTP starts afresh next time.
    virtual void markRtpResetPending() = 0;
};
