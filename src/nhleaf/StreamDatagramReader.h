#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/base/LogRateLimiter.h"
#include "shared/base/SmartBuffer.h"

namespace Crypto
{
    class Transformer;
}

// The checks a datagram from the relay's UDP stream passes before its payload is used, in order:
// length, decryption, version, the counter window (keyed form only) and the session. Whatever is
// refused is logged and leaves the window where it was. Used by one thread at a time.
class StreamDatagramReader
{
public:
    static constexpr size_t kPlainHeaderSize = 11;
    static constexpr size_t kHeaderSize = 15;

    // A counter is accepted when it moves the window forward.
    enum class CounterVerdict
    {
        accepted,
        acceptedAfterGap, // more than 24 ahead: loss, or a forgery that decrypted
        rejected          // duplicate, replayed or late
    };
    static CounterVerdict checkCounter(uint32_t last, uint32_t counter);

    struct Accepted
    {
        uint8_t op = 0;
        const uint8_t* payload = nullptr;
        size_t payloadLength = 0;
        uint64_t session = 0;
    };

    explicit StreamDatagramReader(std::string logTag) : _logTag(std::move(logTag)) {}

    // A null decryptor reads the plain form. The decryptor is not owned. Starts a new window.
    void configure(Crypto::Transformer* decryptor, uint64_t sessionId);
    // Decrypts in place; the accepted payload points into the datagram.
    bool read(uint8_t* datagram, size_t length, Accepted& accepted);
    uint32_t lastCounter() const { return _lastCounter.load(); }

private:
    static uint64_t nowMs();

    const std::string _logTag;
    // Every refusal can come once per datagram: each kind gets one line a second.
    struct
    {
        LogRateLimiter tooShort;
        LogRateLimiter undecryptable;
        LogRateLimiter badVersion;
        LogRateLimiter replayed;
        LogRateLimiter resync;
        LogRateLimiter wrongSession;
    } _warnings;
    Crypto::Transformer* _decryptor = nullptr;
    uint64_t _sessionId = 0;
    std::atomic<uint32_t> _lastCounter{0};
    SmartBuffer<unsigned char> _scratch;
};
