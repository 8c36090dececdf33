#pragma once

#include <cstdint>

#include "shared/base/UtilsBasics.h"

namespace Utils
{
    // Measures a span on the monotonic clock.
    class Stopwatch
    {
    public:
        virtual ~Stopwatch() = default;

        void start()
        {
            startNanos = getTickNanos();
            stopNanos = 0;
            running = true;
        }

        void stop()
        {
            running = false;
            stopNanos = getTickNanos();
        }

        // Up to now while running, up to the stop once stopped, 0 before the first start.
        uint64_t getElapsedMs() const
        {
            if (running)
            {
                return (getTickNanos() - startNanos) / 1000000;
            }
            return stopNanos > startNanos ? (stopNanos - startNanos) / 1000000 : 0;
        }

        uint64_t startNanos = 0;
        uint64_t stopNanos = 0;
        bool running = false;
    };
}
