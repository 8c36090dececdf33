/*
 * Turns one received datagram into an op and a payload, or refuses it at the first check that
 * fails. configure comes first and selects the keyed or plain form; read then runs once per
 * datagram. The only protocol state kept between datagrams is _lastCounter, which checkCounter
 * compares with the new counter and read stores once the session has matched too. A refused
 * datagram leaves the caller's Accepted untouched, but its buffer may already hold the decrypted
 * bytes.
 */
#include "nhleaf/StreamDatagramReader.h"

#include <cstring>

#include <sys/types.h>

#include "shared/base/Logger.h"
#include "shared/crypto/Crypto.h"
#include "shared/runtime/TimerManager.h"

namespace
{
    // Separates two kinds of acceptance, not acceptance from refusal: after 100, counter 124 is
    // accepted and 125 is acceptedAfterGap, which read merely logs.
    constexpr uint32_t kResyncDistance = 24;

    uint64_t readBigEndian64(const uint8_t* at)
    {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i)
        {
            value = value << 8 | at[i];
        }
        return value;
    }
}

// Measures how far the counter lies ahead of the last one, modulo 2^32, so a wrap counts as
// progress. From UINT32_MAX to 1 the raw difference is 2, less one for the skipped 0, which gives
// a distance of 1.
StreamDatagramReader::CounterVerdict StreamDatagramReader::checkCounter(uint32_t last, uint32_t counter)
{
    // 0 means that nothing has been accepted since configure, so there is nothing to compare with.
    if (last == 0)
    {
        return CounterVerdict::accepted;
    }
    if (counter == 0 || counter == last)
    {
        return CounterVerdict::rejected;
    }
    // The transmit counter skips 0, so a wrap is one step shorter.
    const uint32_t raw = counter > last ? counter - last : counter - last - 1;
    // Read as signed, the upper half of the range is negative and means behind: after 100, counter
    // 90 gives -11 and is refused.
    const int32_t distance = static_cast<int32_t>(raw);
    if (distance < 0)
    {
        return CounterVerdict::rejected;
    }
    return static_cast<uint32_t>(distance) > kResyncDistance ? CounterVerdict::acceptedAfterGap
                                                             : CounterVerdict::accepted;
}

uint64_t StreamDatagramReader::nowMs() { return static_cast<uint64_t>(TimerManager::getNowMs()); }

void StreamDatagramReader::configure(Crypto::Transformer* decryptor, uint64_t sessionId)
{
    _decryptor = decryptor;
    _sessionId = sessionId;
    // Makes checkCounter take the next datagram whatever its counter.
    _lastCounter = 0;
}

bool StreamDatagramReader::read(uint8_t* datagram, size_t length, Accepted& accepted)
{
    const char* tag = _logTag.c_str();
    const ssize_t bytesRead = static_cast<ssize_t>(length);
    size_t plainLength = length;
    size_t payloadOffset = kPlainHeaderSize;
    uint32_t counter = 0;
    if (_decryptor != nullptr)
    {
        if (length <= 16)
        {
            // The limiter decides only about the log line; the datagram is refused either way.
            if (_warnings.tooShort.admit(nowMs()))
                TAVRIC_LOGE(tag, "bytesRead=%zd but not sufficient%s", bytesRead, _warnings.tooShort.suffix());
            return false;
        }
        _scratch.reserve(length + Crypto::Transformer::MAX_ENCRYPT_GROWTH + 1);
        plainLength = _decryptor->transform(datagram, length, 0, _scratch.data);
        if (plainLength == 0)
        {
            if (_warnings.undecryptable.admit(nowMs()))
                TAVRIC_LOGE(tag, "decryption failure%s", _warnings.undecryptable.suffix());
            return false;
        }
        // A short ciphertext can decrypt to less than a header.
        if (plainLength < kHeaderSize)
        {
            if (_warnings.tooShort.admit(nowMs()))
                TAVRIC_LOGE(tag, "bytesRead=%zd but not sufficient%s", bytesRead, _warnings.tooShort.suffix());
            return false;
        }
        // Copied back so that both forms are read from the same buffer below, and so that the
        // payload stays valid when the next read reuses the scratch.
        std::memcpy(datagram, _scratch.data, plainLength);
        // The casts keep the shifts unsigned; a byte of 128 or more shifted by 24 would not fit a
        // signed int.
        counter = static_cast<uint32_t>(datagram[11]) << 24 | static_cast<uint32_t>(datagram[12]) << 16 |
                  static_cast<uint32_t>(datagram[13]) << 8 | datagram[14];
        payloadOffset = kHeaderSize;
    }
    else if (length < kPlainHeaderSize)
    {
        if (_warnings.tooShort.admit(nowMs()))
            TAVRIC_LOGE(tag, "bytesRead=%zd but not sufficient%s", bytesRead, _warnings.tooShort.suffix());
        return false;
    }
    if (datagram[0] != 1)
    {
        if (_warnings.badVersion.admit(nowMs()))
            TAVRIC_LOGE(tag, "bytesRead=%zd but unsupported version %d%s", bytesRead, datagram[0],
                        _warnings.badVersion.suffix());
        return false;
    }
    // Stays 0 in the plain form, which carries no counter.
    const uint32_t last = _lastCounter.load();
    if (_decryptor != nullptr)
    {
        const CounterVerdict verdict = checkCounter(last, counter);
        if (verdict == CounterVerdict::rejected)
        {
            if (_warnings.replayed.admit(nowMs()))
                TAVRIC_LOGE(tag, "bytesRead=%zd duplicate/replayed or late packet ctr=%u lastCtr=%u%s", bytesRead,
                            counter, last, _warnings.replayed.suffix());
            return false;
        }
        // Not a refusal: a large jump still goes on to the session check.
        if (verdict == CounterVerdict::acceptedAfterGap && _warnings.resync.admit(nowMs()))
        {
            TAVRIC_LOGW(tag, "SKU UDP ctr resync bytesRead=%zd lastCtr=%u newCtr=%u (gap loss or spoof)%s", bytesRead,
                        last, counter, _warnings.resync.suffix());
        }
    }
    const uint64_t session = readBigEndian64(datagram + 3);
    if (session != _sessionId)
    {
        if (_warnings.wrongSession.admit(nowMs()))
            TAVRIC_LOGE(tag, "received session %llu does not match active session %llu%s",
                        static_cast<unsigned long long>(session), static_cast<unsigned long long>(_sessionId),
                        _warnings.wrongSession.suffix());
        return false;
    }
    // Only a datagram of this session moves the window: a forgery that happened to decrypt must
    // not push it ahead of the real traffic.
    if (_decryptor != nullptr)
    {
        // The window moves right up to this counter, so skipped ones that arrive later are
        // refused: after 100 and then 105, 103 is late. Atomic because the housekeeping reads it
        // from another thread.
        _lastCounter = counter;
    }
    // The op is passed on unchecked; the caller must deal with unknown values.
    accepted.op = datagram[2];
    accepted.payload = datagram + payloadOffset;
    // Cannot go below zero, as both forms were checked against their header size. 40 decrypted
    // bytes leave a payload of 25.
    accepted.payloadLength = plainLength - payloadOffset;
    accepted.session = session;
    return true;
}
