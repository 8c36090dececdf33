/*
 * Counts elapsed time in ticks of the CPU's time-stamp counter, or of the monotonic clock when
 * that counter is not invariant. The first call of any public function runs the measurement, which
 * sleeps between two paired readings of both clocks and keeps their ratio until the process ends.
 * now and toNanos consult that one result, so the tick unit cannot change between them. Calling
 * calibrate early keeps the sleep out of the first timed path.
 */
#include "shared/base/CycleClock.h"

#include <cpuid.h>
#include <x86intrin.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "shared/base/UtilsBasics.h"

namespace
{
    constexpr int kScaleShift = 32;
    // Long enough that the two clock reads at either end err by parts per hundred thousand.
    constexpr std::chrono::milliseconds kCalibrationSpan{4};

    struct Calibration
    {
        // While false, the scale stays exactly 1.0 and toNanos returns its input unchanged.
        bool counter = false;
        // Nanoseconds per tick in 32.32 fixed point.
        uint64_t nanosPerTickScaled = uint64_t{1} << kScaleShift;
    };

    bool hasInvariantCounter()
    {
        unsigned eax = 0;
        unsigned ebx = 0;
        unsigned ecx = 0;
        unsigned edx = 0;
        if (static_cast<unsigned>(__get_cpuid_max(0x80000000, nullptr)) < 0x80000007u ||
            !__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx))
        {
            return false;
        }
        return (edx & (1u << 8)) != 0;
    }

    struct Reading
    {
        uint64_t nanos;
        uint64_t ticks;
    };

    // Both clocks at one moment: the counter read between two monotonic reads that lie close
    // together, so a preemption between the reads cannot skew the pair.
    Reading readBoth()
    {
        constexpr uint64_t kCloseNanos = 2000;
        Reading best{0, 0};
        uint64_t bestGap = UINT64_MAX;
        for (int attempt = 0; attempt < 8 && bestGap > kCloseNanos; ++attempt)
        {
            const uint64_t before = Utils::getTickNanos();
            const uint64_t ticks = __rdtsc();
            const uint64_t after = Utils::getTickNanos();
            if (after - before < bestGap)
            {
                bestGap = after - before;
                // Reads of 1000 and 1080 ns give a gap of 80 and pair the ticks with 1040.
                best = {before + bestGap / 2, ticks};
            }
        }
        return best;
    }

    Calibration measure()
    {
        Calibration calibration;
        if (!hasInvariantCounter())
        {
            return calibration;
        }
        const auto [nanosBefore, ticksBefore] = readBoth();
        std::this_thread::sleep_for(kCalibrationSpan);
        const auto [nanosAfter, ticksAfter] = readBoth();
        // Guards the unsigned subtractions against wrapping and the division against zero.
        if (ticksAfter <= ticksBefore || nanosAfter <= nanosBefore)
        {
            return calibration;
        }
        calibration.counter = true;
        // 4,000,000 ns over 12,000,000 ticks gives 1431655765, a third of 2^32; toNanos(3000) then
        // truncates to 999.
        calibration.nanosPerTickScaled = static_cast<uint64_t>(
            (static_cast<unsigned __int128>(nanosAfter - nanosBefore) << kScaleShift) / (ticksAfter - ticksBefore));
        return calibration;
    }

    const Calibration& calibration()
    {
        static const Calibration measured = measure();
        return measured;
    }
} // namespace

namespace CycleClock
{
    void calibrate() { calibration(); }

    uint64_t now() { return calibration().counter ? __rdtsc() : Utils::getTickNanos(); }

    uint64_t toNanos(uint64_t ticks)
    {
        return static_cast<uint64_t>((static_cast<unsigned __int128>(ticks) * calibration().nanosPerTickScaled) >>
                                     kScaleShift);
    }
} // namespace CycleClock
