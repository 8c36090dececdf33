#pragma once

#include <vector>

#include "shared/util/LoadableModule.h"
#include "tavric/audio/codec/Codec.h"

// An encoder served by a loaded codec module, in the format its description declares. The module
// keeps its own cache: PCM goes to it as fed, converted to the module's format first.
class ExternalEncoder : public IEncoder
{
public:
    explicit ExternalEncoder(LoadableModule* module);
    ~ExternalEncoder() override;

    // False when the module makes no encoder or lacks its feed and extract entries.
    bool start() override;
    bool stop() override;
    void reset() override;
    void feed(const int16_t* pcm, size_t count, AudioUtils::Vad::VadResult_t vad) override;
    // The module sets the out count. It writes into an area of kEncodeAreaBytes of the wrapper's
    // own; a payload beyond the caller's capacity is dropped.
    size_t extract(uint8_t* out, size_t capacity, size_t* count) override;
    // Only the module knows its payloads: 0.
    size_t getMaxPayloadBytes() const override { return 0; }
    int getImplementationSamplingRate() const override;
    int getImplementationChannels() const override;
    double getSmoothingTxMs() const override { return 0; }

private:
    LoadableModule* const _module;
    void* _handle = nullptr;
    std::vector<int16_t> _converted;
    std::vector<uint8_t> _moduleArea;
};

class ExternalDecoder : public IDecoder
{
public:
    explicit ExternalDecoder(LoadableModule* module);
    ~ExternalDecoder() override;

    // False when the module makes no decoder or lacks its decode entry.
    bool start() override;
    bool stop() override;
    void reset() override;
    // The module decodes into as much of the area as still fits once converted to the engine format.
    int decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity) override;
    int getImplementationSamplingRate() const override;
    int getImplementationChannels() const override;

private:
    LoadableModule* const _module;
    void* _handle = nullptr;
};
