/*
 * Five logging macros share one wrapper that asks g_logger whether the level is enabled before it
 * calls the logger method named by a letter. The tag and the arguments are evaluated only when
 * that test passes, so they must not carry side effects the program needs.
 */
#pragma once

#include "shared/base/Logger.h"

// Log lines of the crypto layer; every call is guarded because g_logger may be null.
#define CRYPTO_LOG_AT(level, method, tag, ...)                                                                         \
    do                                                                                                                 \
    {                                                                                                                  \
        if (g_logger != nullptr && g_logger->proceedAtLevel(static_cast<ILogger::Level>(level)))                       \
            g_logger->method(tag, __VA_ARGS__);                                                                        \
    } while (0)

// The number is cast to ILogger::Level unchecked, so it has to stay paired with its method letter.
#define CRYPTO_LOGF(tag, ...) CRYPTO_LOG_AT(0, f, tag, __VA_ARGS__)
#define CRYPTO_LOGE(tag, ...) CRYPTO_LOG_AT(1, e, tag, __VA_ARGS__)
#define CRYPTO_LOGW(tag, ...) CRYPTO_LOG_AT(2, w, tag, __VA_ARGS__)
#define CRYPTO_LOGI(tag, ...) CRYPTO_LOG_AT(3, i, tag, __VA_ARGS__)
#define CRYPTO_LOGD(tag, ...) CRYPTO_LOG_AT(4, d, tag, __VA_ARGS__)
