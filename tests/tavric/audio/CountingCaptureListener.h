#pragma once

// A capture subscriber that counts the samples offered to it and wants none encoded.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tavric/audio/AudioInterfaces.h"

class CountingCaptureListener : public IAudioCapturedNotification
{
public:
    bool onAudioCapturePreEncode(const int16_t*, size_t count, AudioUtils::Vad::VadResult_t) override
    {
        received += count;
        return false;
    }
    void onEncodedAudioCaptured(const uint8_t*, size_t, size_t, AudioUtils::Vad::VadResult_t) override {}
    uint32_t onAudioCaptureQueryEncoderKey() override { return key; }
    uint32_t onAudioCaptureQueryEncoderFramingSize() override { return 20; }
    int onAudioCaptureQueryEncoderBlockCount() override { return 0; }
    bool onAudioCaptureQueryEncoderAllowDtx() override { return false; }
    void onAudioCaptureProvidedInfo(uint16_t, uint16_t, uint16_t, uint16_t, double) override {}

    // The encoder key asked for; 0 is refused by every microphone.
    uint32_t key = 0;
    std::atomic<size_t> received{0};
};
