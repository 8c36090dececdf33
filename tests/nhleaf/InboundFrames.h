#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "shared/memory/BufferPool.h"

namespace RelayTest
{

    // A received link frame with its header in host order, as the link's readers hand it on.
    inline ReferencePtr<ReferencedBuffer> inboundFrame(BufferPool& pool, const std::string& payload)
    {
        std::vector<uint8_t> frame(10 + payload.size());
        frame[0] = 1;
        const uint16_t length = static_cast<uint16_t>(payload.size());
        std::memcpy(frame.data() + 8, &length, 2);
        std::memcpy(frame.data() + 10, payload.data(), payload.size());
        return pool.allocate(frame.data(), frame.size());
    }

}
