// Log lines per second into a pipe, end to end (formatted on the caller, written by the "logger"
// thread, read by a draining reader), against a bare write(2) of the same framed line; and what a
// warning costs its caller: the line itself and the scan for what must be escaped.

#include "BenchFailure.h"
#include "shared/base/Platform.h"
#include "shared/logging/ConsoleLogger.h"
#include "shared/logging/LogEscape.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

namespace
{
    constexpr int kLinesPerBatch = 1000;
    constexpr const char* kFormat = "{%p} queued blob %d of %d bytes for group %s";

    // A pipe whose reader thread counts the frames that arrive.
    class CountingPipe
    {
    public:
        CountingPipe()
        {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0)
            {
                std::abort();
            }
            _read = fds[0];
            _write = fds[1];
            _reader = std::thread([this] { drain(); });
        }

        ~CountingPipe()
        {
            _stop = true;
            _reader.join();
            close(_read);
            close(_write);
        }

        int writeEnd() const { return _write; }

        void waitForFrames(uint64_t total) const
        {
            while (_frames.load(std::memory_order_acquire) < total)
            {
                std::this_thread::yield();
            }
        }

    private:
        void drain()
        {
            char chunk[65536];
            while (!_stop)
            {
                pollfd readable{_read, POLLIN, 0};
                if (poll(&readable, 1, 20) <= 0)
                {
                    continue;
                }
                const ssize_t got = read(_read, chunk, sizeof(chunk));
                uint64_t ends = 0;
                for (ssize_t k = 0; k < got; ++k)
                {
                    ends += chunk[k] == 0x03 ? 1 : 0;
                }
                _frames.fetch_add(ends, std::memory_order_release);
            }
        }

        int _read = -1;
        int _write = -1;
        std::atomic<bool> _stop{false};
        std::atomic<uint64_t> _frames{0};
        std::thread _reader;
    };

    void BM_ConsoleLoggerIntoPipe(benchmark::State& state)
    {
        // Every long-lived thread of the system is named, and so is this caller.
        PlatformSetThreadName("benchmark");
        CountingPipe pipe;
        ConsoleLogger logger("tavric.bench");
        logger.setFd(pipe.writeEnd());
        uint64_t sent = 0;
        for (auto _ : state)
        {
            // Batches stay far below the queue bound, so no line is dropped.
            for (int k = 0; k < kLinesPerBatch; ++k)
            {
                if (logger.proceedAtLevel(ILogger::info))
                {
                    logger.i("Engine", kFormat, static_cast<void*>(&pipe), k, 512, "alpha");
                }
            }
            sent += kLinesPerBatch;
            pipe.waitForFrames(sent);
        }
        logger.shutdown();
        state.SetItemsProcessed(static_cast<int64_t>(sent));
    }
    BENCHMARK(BM_ConsoleLoggerIntoPipe)->UseRealTime();

    void BM_BareWriteIntoPipe(benchmark::State& state)
    {
        CountingPipe pipe;
        // The same bytes the logger writes: its prefix, the message and the frame bytes.
        char line[512];
        const int length = snprintf(line, sizeof(line),
                                    "\x02"
                                    "2026-03-04 12:00:00.000 [%d/%8p-      benchmark] I/Engine: {%p} queued blob %d of "
                                    "%d bytes for group %s\x03",
                                    static_cast<int>(getpid()), static_cast<void*>(&state), static_cast<void*>(&pipe),
                                    7, 512, "alpha");
        uint64_t sent = 0;
        for (auto _ : state)
        {
            for (int k = 0; k < kLinesPerBatch; ++k)
            {
                benchmark::DoNotOptimize(write(pipe.writeEnd(), line, static_cast<size_t>(length)));
            }
            sent += kLinesPerBatch;
            pipe.waitForFrames(sent);
        }
        state.SetItemsProcessed(static_cast<int64_t>(sent));
    }
    BENCHMARK(BM_BareWriteIntoPipe)->UseRealTime();

    // The caller's CPU per line, formatted and handed on: a hook that takes the line and does
    // nothing stands for the queue, so the figure is the line's own cost, escaping included.
    void BM_WarningLineCallerCost(benchmark::State& state)
    {
        PlatformSetThreadName("benchmark");
        ConsoleLogger logger("tavric.bench");
        logger.setOutputOverrideHook([](ILogger::Level, const char*, const char* line) {
            benchmark::DoNotOptimize(line);
        });
        int k = 0;
        for (auto _ : state)
        {
            logger.w("Engine", kFormat, static_cast<void*>(&logger), ++k, 512, "alpha");
        }
        state.SetItemsProcessed(state.iterations());
    }
    BENCHMARK(BM_WarningLineCallerCost)->ThreadRange(1, 4);

    // The scan every message gets for what must be escaped, against the formatting of the same
    // message, timed in turn in each iteration so that the machine's load falls on both alike:
    // "scan_per_format" is the share escaping adds to a printable message's formatting, and
    // "escape_per_format" what a message that needs escapes (a peer's id of control bytes) costs.
    void BM_EscapeAgainstFormatting(benchmark::State& state)
    {
        using Clock = std::chrono::steady_clock;
        char message[256];
        char escaped[1024];
        const char* const peerId = "dev\x1b[2J\xff\xfe";
        double formatNs = 0;
        double scanNs = 0;
        double escapeNs = 0;
        for (auto _ : state)
        {
            int length = 0;
            const auto began = Clock::now();
            for (int k = 0; k < kLinesPerBatch; ++k)
            {
                length = snprintf(message, sizeof(message), kFormat, static_cast<void*>(&state), k, 512, "alpha");
                benchmark::DoNotOptimize(message);
            }
            const auto formatted = Clock::now();
            for (int k = 0; k < kLinesPerBatch; ++k)
            {
                benchmark::DoNotOptimize(
                    LogEscape::firstUnsafe(std::string_view(message, static_cast<size_t>(length))));
            }
            const auto scanned = Clock::now();
            const int peerLength =
                snprintf(message, sizeof(message), kFormat, static_cast<void*>(&state), 7, 512, peerId);
            for (int k = 0; k < kLinesPerBatch; ++k)
            {
                benchmark::DoNotOptimize(LogEscape::escapeInto(
                    std::string_view(message, static_cast<size_t>(peerLength)), escaped, sizeof(escaped)));
            }
            const auto ended = Clock::now();
            formatNs += std::chrono::duration<double, std::nano>(formatted - began).count();
            scanNs += std::chrono::duration<double, std::nano>(scanned - formatted).count();
            escapeNs += std::chrono::duration<double, std::nano>(ended - scanned).count();
        }
        state.counters["scan_per_format"] = formatNs > 0 ? scanNs / formatNs : 0;
        state.counters["escape_per_format"] = formatNs > 0 ? escapeNs / formatNs : 0;
        state.SetItemsProcessed(state.iterations() * kLinesPerBatch);
    }
    BENCHMARK(BM_EscapeAgainstFormatting);
}

int main(int argc, char** argv) { return BenchFailure::runBenchmarks(argc, argv); }
