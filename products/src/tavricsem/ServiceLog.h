#pragma once

// Log lines of the service: nothing is formatted for a level that is off, and a missing
// process logger is no fault.

#include "shared/base/Logger.h"

#define TAVRICSEM_LOG(level, method, tag, ...)                                                                         \
    do                                                                                                                 \
    {                                                                                                                  \
        if (g_logger != nullptr && g_logger->proceedAtLevel(level))                                                    \
            g_logger->method(tag, __VA_ARGS__);                                                                        \
    } while (0)

#define SVC_LOG_D(tag, ...) TAVRICSEM_LOG(ILogger::debug, d, tag, __VA_ARGS__)
#define SVC_LOG_I(tag, ...) TAVRICSEM_LOG(ILogger::info, i, tag, __VA_ARGS__)
#define SVC_LOG_W(tag, ...) TAVRICSEM_LOG(ILogger::warning, w, tag, __VA_ARGS__)
#define SVC_LOG_E(tag, ...) TAVRICSEM_LOG(ILogger::error, e, tag, __VA_ARGS__)
#define SVC_LOG_F(tag, ...) TAVRICSEM_LOG(ILogger::fatal, f, tag, __VA_ARGS__)
