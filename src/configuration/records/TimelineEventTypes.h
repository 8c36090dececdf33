#pragma once

#include <cstdint>

namespace ConfigurationObjects
{
    // What a timeline event records and which way its audio went.
    struct TimelineEvent
    {
        enum EventType_t : uint32_t
        {
            etUndefined = 0,
            etAudio = 1,
            etApplication = 3
        };

        enum Direction_t : uint32_t
        {
            dirApplication = 0,
            dirReceived = 1,
            dirTransmitted = 2
        };
    };
}
