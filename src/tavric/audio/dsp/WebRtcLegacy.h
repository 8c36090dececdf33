#pragma once

#include <cstddef>
#include <cstdint>

// The legacy AGC and voice detector of webrtc-audio-processing 0.3: the library exports them but
// ships no header, so the few entry points used are declared here.
extern "C"
{
    struct WebRtcAgcConfig
    {
        int16_t targetLevelDbfs; // 0..31, dB below full scale
        int16_t compressionGaindB;
        uint8_t limiterEnable;
    };

    void* WebRtcAgc_Create();
    void WebRtcAgc_Free(void* agcInst);
    int WebRtcAgc_Init(void* agcInst, int32_t minLevel, int32_t maxLevel, int16_t agcMode, uint32_t fs);
    int WebRtcAgc_set_config(void* agcInst, WebRtcAgcConfig config);
    int WebRtcAgc_Process(void* agcInst, const int16_t* const* inNear, size_t numBands, size_t samples,
                          int16_t* const* out, int32_t inMicLevel, int32_t* outMicLevel, int16_t echo,
                          uint8_t* saturationWarning);

    struct WebRtcVadInst;
    WebRtcVadInst* WebRtcVad_Create();
    void WebRtcVad_Free(WebRtcVadInst* handle);
    int WebRtcVad_Init(WebRtcVadInst* handle);
    int WebRtcVad_set_mode(WebRtcVadInst* handle, int mode);
    int WebRtcVad_Process(WebRtcVadInst* handle, int fs, const int16_t* audioFrame, size_t frameLength);
    int WebRtcVad_ValidRateAndFrameLength(int rate, size_t frameLength);
}
