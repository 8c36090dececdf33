/*
 * Adapts a codec that lives in a loaded module to the encoder and decoder interfaces. Each object
 * creates one module codec in start, calls it through entries looked up in the module, and
 * destroys it in stop or in the destructor. The encoder passes PCM on in feed, converted when
 * needed, and copies finished payloads out in extract; the decoder lets the module write into the
 * caller's buffer and converts the result there. A non-null handle marks the started state, and
 * the module has to outlive the object because stop still calls it.
 */
#include "tavric/audio/codec/ExternalCodec.h"

#include <algorithm>

#include "shared/base/Logger.h"

namespace
{
    constexpr const char* kExternalEncoderTag = "ExternalEncoder";
    constexpr const char* kExternalDecoderTag = "ExternalDecoder";

    // Gives 0 without a module or a descriptor, so the format getters can be called before start
    // has established either.
    int rateOf(const LoadableModule* module)
    {
        const auto* descriptor = module != nullptr ? module->getCodecDescriptor() : nullptr;
        return descriptor != nullptr ? descriptor->samplingRate : 0;
    }

    int channelsOf(const LoadableModule* module)
    {
        const auto* descriptor = module != nullptr ? module->getCodecDescriptor() : nullptr;
        return descriptor != nullptr ? descriptor->channels : 0;
    }

    // A non-null handle proves that the module and its descriptor exist, which is why the helpers
    // below and the methods holding a handle use the module unchecked. type is a JSON text naming
    // the side to create.
    void* createCodec(LoadableModule* module, const char* type)
    {
        if (module == nullptr || module->getCodecDescriptor() == nullptr)
            return nullptr;
        const auto create = module->entry<LoadableModule::CreateCodec>(LoadableModule::eoCreateCodec);
        return create != nullptr ? create(type) : nullptr;
    }

    // The destroy, start and reset entries are optional: when the module has none, the call is
    // skipped.
    void destroyCodec(LoadableModule* module, void* handle)
    {
        if (const auto destroy = module->entry<LoadableModule::DestroyCodec>(LoadableModule::eoDestroyCodec))
            destroy(handle);
    }

    void startCodec(LoadableModule* module, void* handle)
    {
        if (const auto start = module->entry<LoadableModule::StartCodec>(LoadableModule::eoStartCodec))
            start(handle);
    }

    void resetCodec(LoadableModule* module, void* handle)
    {
        if (const auto reset = module->entry<LoadableModule::ResetCodec>(LoadableModule::eoResetCodec))
            reset(handle);
    }
}

ExternalEncoder::ExternalEncoder(LoadableModule* module) : _module(module), _moduleArea(kEncodeAreaBytes) {}

ExternalEncoder::~ExternalEncoder() { stop(); }

int ExternalEncoder::getImplementationSamplingRate() const { return rateOf(_module); }

int ExternalEncoder::getImplementationChannels() const { return channelsOf(_module); }

bool ExternalEncoder::start()
{
    if (_handle != nullptr)
        return true;
    _handle = createCodec(_module, "{\"type\":\"encoder\"}");
    if (_handle == nullptr)
        return false;
    // extract calls its entry without a null check and feed does the same, so a module lacking
    // either is turned down here. The new handle has to be destroyed and cleared, or the next
    // start would find it and return true.
    if (_module->entry<LoadableModule::FeedCodec>(LoadableModule::eoFeedCodec) == nullptr ||
        _module->entry<LoadableModule::ExtractCodec>(LoadableModule::eoExtractCodec) == nullptr)
    {
        TAVRIC_LOGE(kExternalEncoderTag, "{%p} module '%s' cannot encode: it has no feed or extract entry",
                    static_cast<void*>(this), _module->getName());
        destroyCodec(_module, _handle);
        _handle = nullptr;
        return false;
    }
    TAVRIC_LOGD(kExternalEncoderTag, "{%p} created encoder '%s'", static_cast<void*>(this), _module->getName());
    setRtpTsMultiplier(static_cast<uint16_t>(_module->getCodecDescriptor()->rtpTsMultiplier));
    // The module is told the framing here only, ahead of its own start, so setFramingMs has to be
    // called before this method.
    if (const auto setFraming = _module->entry<LoadableModule::SetCodecFramingMs>(LoadableModule::eoSetCodecFramingMs))
        setFraming(_handle, _framingMs);
    startCodec(_module, _handle);
    return IEncoder::start();
}

bool ExternalEncoder::stop()
{
    if (_handle == nullptr)
        return true;
    TAVRIC_LOGD(kExternalEncoderTag, "{%p} destroyed encoder '%s'", static_cast<void*>(this), _module->getName());
    destroyCodec(_module, _handle);
    // Clearing the handle makes a later stop or the destructor do nothing, and lets start create a
    // new codec.
    _handle = nullptr;
    return true;
}

void ExternalEncoder::reset()
{
    if (_handle != nullptr)
        resetCodec(_module, _handle);
    IEncoder::reset();
}

void ExternalEncoder::feed(const int16_t* pcm, size_t count, AudioUtils::Vad::VadResult_t vad)
{
    if (_handle == nullptr || pcm == nullptr || count == 0)
        return;
    const auto feedCodec = _module->entry<LoadableModule::FeedCodec>(LoadableModule::eoFeedCodec);
    // Without a converter the PCM goes to the module exactly as fed.
    if (!_resampler)
    {
        feedCodec(_handle, pcm, count, vad);
        return;
    }
    // Room for the converted block however the rates and channel counts compare.
    const auto engineRate = static_cast<size_t>(std::max(getSamplingRate(), 1));
    // The extra frame and the 64 are spare room on top of the plain ratio. 960 samples of 48000 Hz
    // stereo count as 481 frames, which for an 8000 Hz mono module makes 481 * 8000 / 48000 + 64 =
    // 144 samples where 80 are due. The lower bounds of 1 avoid a division by zero.
    const size_t frames = count / static_cast<size_t>(std::max(getChannels(), 1)) + 1;
    const size_t room = (frames * static_cast<size_t>(getImplementationSamplingRate()) / engineRate + 64) *
                        static_cast<size_t>(getImplementationChannels());
    // The buffer only grows, so blocks of a steady size cause no further allocation after the
    // first.
    if (_converted.size() < room)
        _converted.resize(room);
    const size_t converted = _resampler->process(pcm, count, _converted.data(), _converted.size());
    if (converted != 0)
        feedCodec(_handle, _converted.data(), converted, vad);
}

size_t ExternalEncoder::extract(uint8_t* out, size_t capacity, size_t* count)
{
    *count = 0;
    if (_handle == nullptr)
        return 0;
    // The module is passed no size, so it has to stay within kEncodeAreaBytes. Its payload length
    // is known only afterwards, which is why it does not write to the caller's buffer directly.
    const size_t bytes = _module->entry<LoadableModule::ExtractCodec>(LoadableModule::eoExtractCodec)(
        _handle, _moduleArea.data(), count);
    // The payload has to fit both the area and the caller's buffer. On a drop count is cleared
    // again, since the module may already have set it.
    if (bytes == 0 || !fits(kExternalEncoderTag, bytes, std::min(capacity, _moduleArea.size())))
    {
        *count = 0;
        return 0;
    }
    std::copy(_moduleArea.begin(), _moduleArea.begin() + static_cast<std::ptrdiff_t>(bytes), out);
    return bytes;
}

ExternalDecoder::ExternalDecoder(LoadableModule* module) : _module(module) {}

ExternalDecoder::~ExternalDecoder() { stop(); }

int ExternalDecoder::getImplementationSamplingRate() const { return rateOf(_module); }

int ExternalDecoder::getImplementationChannels() const { return channelsOf(_module); }

bool ExternalDecoder::start()
{
    if (_handle != nullptr)
        return true;
    _handle = createCodec(_module, "{\"type\":\"decoder\"}");
    if (_handle == nullptr)
        return false;
    // decode calls this entry without a null check, so a module lacking it is refused before the
    // decoder counts as started.
    if (_module->entry<LoadableModule::DecodeCodec>(LoadableModule::eoDecodeCodec) == nullptr)
    {
        TAVRIC_LOGE(kExternalDecoderTag, "{%p} module '%s' cannot decode: it has no decode entry", static_cast<void*>(this),
                    _module->getName());
        destroyCodec(_module, _handle);
        _handle = nullptr;
        return false;
    }
    TAVRIC_LOGD(kExternalDecoderTag, "{%p} created decoder '%s'", static_cast<void*>(this), _module->getName());
    startCodec(_module, _handle);
    return IDecoder::start();
}

bool ExternalDecoder::stop()
{
    if (_handle == nullptr)
        return true;
    TAVRIC_LOGD(kExternalDecoderTag, "{%p} destroyed decoder '%s'", static_cast<void*>(this), _module->getName());
    destroyCodec(_module, _handle);
    _handle = nullptr;
    return true;
}

void ExternalDecoder::reset()
{
    if (_handle != nullptr)
        resetCodec(_module, _handle);
}

int ExternalDecoder::decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity)
{
    _decodeStatus = dsOk;
    if (_handle == nullptr || payload == nullptr || pcm == nullptr || length == 0)
        return 0;
    // The module's samples grow by the conversion; it gets only the share of the area they fit in.
    size_t room = capacity;
    // Each pass scales room by capacity over a larger number, so it shrinks and the loop ends.
    // With a capacity of 1920, an 8000 Hz mono module and a 48000 Hz stereo engine, 1920 samples
    // would become 23040; room drops to 1920 * 1920 / 23040 = 160, which becomes 1920 and fits.
    while (room > 0 && engineSamplesFor(room) > capacity)
        room = room * capacity / engineSamplesFor(room);
    const int decoded =
        _module->entry<LoadableModule::DecodeCodec>(LoadableModule::eoDecodeCodec)(_handle, payload, length, pcm, room);
    if (decoded <= 0)
        return 0;
    // A reported count above room is cut to it, so the conversion starts from no more samples than
    // the module was offered.
    return finishDecode(pcm, std::min(static_cast<size_t>(decoded), room), capacity);
}
