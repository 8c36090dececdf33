/*
 * Reads a transmit priority under one shared key and default.
 */
#include "configuration/policy/TxPriority.h"

namespace ConfigurationObjects
{
    void getOptionalPriority(TxPriority_t& field, const Json& j) noexcept
    {
        getOptional("priority", field, j, DEFAULT_TX_PRIORITY);
    }
}
