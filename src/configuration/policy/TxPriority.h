#pragma once

#include "configuration/base/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{
    // Transmit priority of a socket; the network utilities map it to the TOS/traffic-class
    // byte. Written as an unsigned integer, read from JSON numbers only.
    enum TxPriority_t : uint32_t
    {
        priBestEffort = 0,
        priSignaling = 1,
        priVideo = 2,
        priVoice = 3
    };

    inline constexpr TxPriority_t DEFAULT_TX_PRIORITY = priVoice;

    // Every configuration that holds a priority reads it the same way: key "priority",
    // default 3.
    void getOptionalPriority(TxPriority_t& field, const Json& j) noexcept;
}
