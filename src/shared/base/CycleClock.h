#pragma once

#include <cstdint>

// Elapsed time on hot paths. A CLOCK_MONOTONIC read costs about 40 ns on the virtual machines
// this runs on (kvm-clock through the vDSO), as much as the rest of an executor's work on an
// item; the CPU's invariant time-stamp counter costs a third of that. Ticks are the counter's,
// or nanoseconds where the CPU has no invariant counter; toNanos turns a span of them into
// nanoseconds.
namespace CycleClock
{
    // Calibrates once, over a few milliseconds; later calls return at once.
    void calibrate();
    uint64_t now();
    uint64_t toNanos(uint64_t ticks);
} // namespace CycleClock
