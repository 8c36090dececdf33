#pragma once

// A pipe a logger writes its frames into, and the frames read back out of it.

#include "shared/base/UtilsBasics.h"
#include "shared/logging/ConsoleOutput.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace LogPipe
{
    constexpr char kStart = 0x02;
    constexpr char kEnd = 0x03;

    // Both ends of a pipe; the logger writes into `write`.
    struct Pipe
    {
        int read = -1;
        int write = -1;
        Pipe()
        {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) == 0)
            {
                read = fds[0];
                write = fds[1];
            }
        }
        ~Pipe()
        {
            close(read);
            close(write);
        }

        // Reads until `frames` end bytes have arrived or the time limit passes.
        std::string readFrames(size_t frames, int limitMs = 10000) const
        {
            std::string data;
            size_t ends = 0;
            const int64_t deadline = Utils::getTickMs() + limitMs;
            char chunk[65536];
            while (ends < frames && Utils::getTickMs() < deadline)
            {
                pollfd readable{read, POLLIN, 0};
                if (poll(&readable, 1, 100) <= 0)
                {
                    continue;
                }
                const ssize_t got = ::read(read, chunk, sizeof(chunk));
                if (got <= 0)
                {
                    break;
                }
                for (ssize_t k = 0; k < got; ++k)
                {
                    ends += chunk[k] == kEnd ? 1 : 0;
                }
                data.append(chunk, static_cast<size_t>(got));
            }
            return data;
        }

        // Reads everything until `done` is set and nothing more is pending.
        std::string readUntil(const std::atomic<bool>& done, int limitMs = 20000) const
        {
            std::string data;
            char chunk[4096];
            const int64_t deadline = Utils::getTickMs() + limitMs;
            while (Utils::getTickMs() < deadline)
            {
                pollfd readable{read, POLLIN, 0};
                if (poll(&readable, 1, 50) <= 0)
                {
                    if (done)
                    {
                        break;
                    }
                    continue;
                }
                const ssize_t got = ::read(read, chunk, sizeof(chunk));
                if (got <= 0)
                {
                    break;
                }
                data.append(chunk, static_cast<size_t>(got));
            }
            return data;
        }

        bool isEmpty() const
        {
            pollfd readable{read, POLLIN, 0};
            return poll(&readable, 1, 0) == 0;
        }
    };

    // Splits a descriptor stream into frames, failing on any byte outside a frame or a nested start.
    inline std::vector<std::string> splitFrames(const std::string& data)
    {
        std::vector<std::string> frames;
        size_t at = 0;
        while (at < data.size())
        {
            EXPECT_EQ(data[at], kStart) << "byte outside a frame at " << at;
            const size_t end = data.find(kEnd, at);
            if (data[at] != kStart || end == std::string::npos)
            {
                ADD_FAILURE() << "unterminated frame at " << at;
                break;
            }
            std::string frame = data.substr(at + 1, end - at - 1);
            EXPECT_EQ(frame.find(kStart), std::string::npos) << "a frame started inside another";
            frames.push_back(std::move(frame));
            at = end + 1;
        }
        return frames;
    }

    inline std::string message(const std::string& line)
    {
        const size_t at = line.find(": ");
        return at == std::string::npos ? line : line.substr(at + 2);
    }

    // How many dropped lines a frame announces, or -1 when it is an ordinary line.
    inline long long droppedLinesNamedBy(const std::string& frame)
    {
        const std::string start = std::string(ConsoleOutput::kNoticeText).append(": ");
        unsigned long long count = 0;
        if (frame.rfind(start, 0) != 0 || sscanf(frame.c_str() + start.size(), "%llu lines dropped", &count) != 1)
        {
            return -1;
        }
        return static_cast<long long>(count);
    }
}
