#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/base/SmartBuffer.h"
#include "tavric/audio/AudioEntity.h"
#include "tavric/audio/dsp/Vad.h"

// The area the transmit paths encode into. No encoder writes past the capacity it is given.
constexpr size_t kEncodeAreaBytes = 4096;

// An encoder: PCM is fed in the engine format and taken out as RTP payloads.
class IEncoder : public AudioEntity
{
public:
    IEncoder();
    ~IEncoder() override = default;

    // Prepares the converter between the engine format and the implementation format.
    bool start() override;
    void reset() override { _pcmCache.length = 0; }

    virtual void feed(const int16_t* pcm, size_t count, AudioUtils::Vad::VadResult_t vad);
    // One payload of at most capacity bytes when the cache holds a packet's worth, else 0; count
    // gets the samples to advance the RTP timestamp by. A packet that would not fit is dropped
    // with its input.
    virtual size_t extract(uint8_t* out, size_t capacity, size_t* count) = 0;
    // The largest payload extract writes at the current settings (a started encoder); 0 when the
    // codec cannot tell ahead.
    virtual size_t getMaxPayloadBytes() const = 0;
    // Whether the block count rather than the framing sets the packet (Codec 2, MELPe).
    virtual bool framesByBlocks() const { return false; }
    virtual void setFramingMs(uint16_t ms);
    virtual uint16_t getFramingMs() const { return _framingMs; }
    virtual void setBlockCount(uint16_t count) { _blockCount = count; }
    virtual uint16_t getBlockCount() const { return _blockCount; }
    virtual void setRtpTsMultiplier(uint16_t multiplier) { _rtpTsMultiplier = multiplier; }
    virtual uint16_t getRtpTsMultiplier() const { return _rtpTsMultiplier; }
    virtual void shiftCache(size_t count);
    virtual int getImplementationSamplingRate() const = 0;
    virtual int getImplementationChannels() const = 0;
    virtual double getSmoothingTxMs() const = 0;

    void setRtpPayloadType(uint16_t type) { _rtpPayloadType = type; }
    uint16_t getRtpPayloadType() const { return _rtpPayloadType; }
    size_t getCachedSamples() const { return _pcmCache.length; }

protected:
    // Samples of the engine format for one packet, and of the implementation format.
    size_t inputSamplesPerPacket() const;
    size_t expectedSamplesPerPacket() const;
    // The first input cached samples in the implementation format: the cache itself, or their
    // conversion. Null when the conversion yields other than expected (produced says how many).
    const int16_t* implementationInput(size_t input, size_t expected, size_t* produced);
    // False when a packet of bytes exceeds capacity: the cached PCM is dropped, as these settings
    // make no packet that fits, and an error is logged once per encoder.
    bool fits(const char* tag, size_t bytes, size_t capacity);

    uint16_t _rtpPayloadType = 0;
    uint16_t _framingMs = 0;
    uint16_t _blockCount = 0;
    SmartBuffer<int16_t> _pcmCache;
    uint16_t _rtpTsMultiplier = 0;
    bool _oversizeReported = false;
};

// A decoder: one RTP payload in, PCM out in the engine format.
class IDecoder : public AudioEntity
{
public:
    enum DecodeStatus_t : int
    {
        dsOk = 0,
        dsCodecError = 1,
        dsResampleFailed = 2
    };

    ~IDecoder() override = default;

    // Prepares the converter from the implementation format to the engine format.
    bool start() override;
    void reset() override {}

    virtual int decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity) = 0;
    virtual bool supportsPlc() const { return false; }
    virtual int decodePlc(int16_t*, size_t) { return 0; }
    virtual int getImplementationSamplingRate() const = 0;
    virtual int getImplementationChannels() const = 0;

    void setRtpPayloadType(uint16_t type) { _rtpPayloadType = type; }
    uint16_t getRtpPayloadType() const { return _rtpPayloadType; }
    int getDecodeStatus() const { return _decodeStatus; }
    // RTP timestamp units per millisecond of the payloads this decoder reads (the sender's
    // multiplier): 8 unless the codec's clock says otherwise.
    void setRtpTsMultiplier(uint16_t multiplier) { _rtpTsMultiplier = multiplier; }
    uint16_t getRtpTsMultiplier() const { return _rtpTsMultiplier; }

protected:
    // Samples of the engine format that count implementation-format samples become, rounded up.
    size_t engineSamplesFor(size_t count) const;
    // Resamples count implementation-format samples in place; 0 (status 2) when it yields none.
    int finishDecode(int16_t* pcm, size_t count, size_t capacity);
    // True (status 1) when count implementation-format samples, or what they become in the engine
    // format, would not fit the caller's capacity.
    bool refuseBeyondCapacity(size_t count, size_t capacity);

    uint16_t _rtpPayloadType = 0;
    int _decodeStatus = dsOk;
    uint16_t _rtpTsMultiplier = 8;
};
