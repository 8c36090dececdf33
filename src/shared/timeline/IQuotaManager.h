#pragma once

#include <cstddef>

// Where audio recording buffers ask for memory: the timeline store keeps the engine's quota.
class IQuotaManager
{
public:
    virtual ~IQuotaManager() = default;
    // The bytes granted, 0 up to `size`.
    virtual size_t allocateQuotaBytes(size_t size) = 0;
    virtual void releaseQuotaBytes(size_t size) = 0;
};
