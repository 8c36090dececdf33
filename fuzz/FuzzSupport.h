#pragma once

// What the fuzz targets share: a check that stops the run when a property fails, a logger that
// formats every line (so format faults are found) and keeps none, and a reader of the input's
// leading bytes.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <cstring>
#include <string>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shared/PrivateNetwork.h"
#include "shared/base/Logger.h"
#include "shared/runtime/TaskExecutor.h"

#define FUZZ_CHECK(condition)                                                                                          \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!(condition))                                                                                              \
        {                                                                                                              \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition);                      \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)

#define FUZZ_FORMAT_LINE(tag, format)                                                                                  \
    do                                                                                                                 \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, format);                                                                                        \
        formatLine(tag, format, args);                                                                                 \
        va_end(args);                                                                                                  \
    } while (false)

namespace Fuzz
{
    class FormattingLogger : public ILogger
    {
    public:
        void d(const char* tag, const char* format, ...) override { FUZZ_FORMAT_LINE(tag, format); }
        void i(const char* tag, const char* format, ...) override { FUZZ_FORMAT_LINE(tag, format); }
        void w(const char* tag, const char* format, ...) override { FUZZ_FORMAT_LINE(tag, format); }
        void e(const char* tag, const char* format, ...) override { FUZZ_FORMAT_LINE(tag, format); }
        void f(const char* tag, const char* format, ...) override { FUZZ_FORMAT_LINE(tag, format); }

    private:
        static void formatLine(const char* tag, const char* format, va_list args)
        {
            char line[4096];
            const int used = std::snprintf(line, sizeof(line), "%s: ", tag);
            std::vsnprintf(line + used, sizeof(line) - static_cast<size_t>(used), format, args);
        }
    };

    // Installs the formatting logger for the whole run.
    inline void installLogger()
    {
        static FormattingLogger logger;
        g_logger = &logger;
    }

    // Runs one input on "engineMainQ", the queue that owns the receive path's state in the
    // engine, so the objects' queue checks hold as they do there.
    template <typename Call>
    void onEngineQueue(Call call)
    {
        static TaskExecutor queue;
        static const bool started = [] {
            queue.setName("engineMainQ");
            queue.start();
            return true;
        }();
        FUZZ_CHECK(started && queue.submitAndWait("fuzz input", [&] { call(); }));
    }

    // Moves the process into a network namespace of its own with only "lo", up: a target whose
    // input names addresses (to resolve, to send to) then reaches nothing beyond this process's
    // namespace. Call it before any thread starts; without a namespace the run stops.
    inline void enterPrivateNetwork()
    {
        const std::string failure = enterPrivateNetworkNamespace();
        if (!failure.empty())
        {
            std::fprintf(stderr, "%s\n", failure.c_str());
            std::abort();
        }
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        FUZZ_CHECK(fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0);
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        FUZZ_CHECK(ioctl(fd, SIOCSIFFLAGS, &request) == 0);
        close(fd);
    }

    // Takes fields off the front of the input; past its end every field reads as zero.
    class InputReader
    {
    public:
        InputReader(const uint8_t* data, size_t size) : _data(data), _size(size) {}

        uint8_t byte()
        {
            if (_size == 0)
                return 0;
            --_size;
            return *_data++;
        }
        uint16_t u16()
        {
            const uint16_t high = byte();
            return static_cast<uint16_t>(high << 8 | byte());
        }
        uint32_t u32()
        {
            uint32_t value = 0;
            for (int i = 0; i < 4; ++i)
                value = value << 8 | byte();
            return value;
        }
        // The count of bytes that can be taken, at most size.
        size_t take(size_t size) const { return size < _size ? size : _size; }
        const uint8_t* rest() const { return _data; }
        size_t restSize() const { return _size; }

    private:
        const uint8_t* _data;
        size_t _size;
    };
}
