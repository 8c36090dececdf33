#pragma once

#include <cstdint>

#include "shared/runtime/TimerManager.h"

// The tick clock groups time their work by (milliseconds).
namespace GroupClock
{
    inline uint64_t nowMs() { return static_cast<uint64_t>(TimerManager::getNowMs()); }
}
