#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "shared/runtime/TavricSemaphore.h"
#include "tavric/Tavric.h"
#include "tavric/audio/AudioInput.h"
#include "tavric/audio/AudioOutput.h"

// The control callback of a device the application implements (the public header's type): its
// parameter is always 0; creation answers the new instance id (below 1 a failure), start answers 0
// on success.
using AudioDeviceCtlFunc = TavricAudioDeviceCtl_t;

// A microphone the application feeds: its PCM arrives in the internal format on "engineMainQ".
class ApplicationMicrophone : public AudioInput
{
public:
    ApplicationMicrophone() = default;
    ~ApplicationMicrophone() override;

    bool start() override;
    bool stop() override;
    void setDeviceCtlFunc(AudioDeviceCtlFunc callback);
    size_t readFrom(const int16_t* pcm, size_t count);

private:
    int32_t control(TavricAudioDeviceCtlOp_t op);

    AudioDeviceCtlFunc _controlCallback = nullptr;
    // An instance hears adStop once after each adStart, or once before its adDestroy when it never
    // started.
    std::atomic<bool> _stopOwed{true};
};

// A speaker the application reads: readInto waits on the caller's thread for the mix that
// "engineMainQ" makes.
class ApplicationSpeaker : public AudioOutput
{
public:
    // What one read serves at most, so that its count stays exact as a 16-bit result.
    static constexpr size_t kMaxReadSamples = 32767;

    ApplicationSpeaker() = default;
    ~ApplicationSpeaker() override;

    bool startDevice() override;
    void stopDevice() override;
    void onAudioPolled(long count, void* ctx1, void* ctx2) override;
    void setDeviceCtlFunc(AudioDeviceCtlFunc callback);
    // The caller's thread, never "engineMainQ": the samples mixed, whole frames of the internal
    // format (0 for a count below one frame), 0 when stopped. Reads of several
    // threads take turns, each waiting for the mix into its own buffer; a stop ends a read only once
    // its queued mix has run or been dropped, so the caller may free the buffer when it returns.
    int readInto(int16_t* dst, size_t count);

private:
    int32_t control(TavricAudioDeviceCtlOp_t op);
    // Spins briefly for the poll to complete: the hand-off usually comes back within microseconds,
    // and sleeping for it costs a wake-up of each side.
    bool pollCompletedSoon(uint64_t ticket) const;

    TavricSemaphore _polledSignal;
    // Held for a whole read: a poll mixes into its reader's buffer, which must outlive it.
    std::mutex _readLock;
    // Makes a reader's check of the running state and its submission one step for a stop.
    std::mutex _submitLock;
    // Each read's poll carries its ticket; the mix reports the ticket it completed.
    uint64_t _lastTicket = 0;
    std::atomic<uint64_t> _completedTicket{0};
    AudioDeviceCtlFunc _controlCallback = nullptr;
    std::atomic<bool> _running{false};
    // An instance hears adStop once after each adStart, or once before its adDestroy when it never
    // started.
    std::atomic<bool> _stopOwed{true};
    std::atomic<int64_t> _polledCount{0};
};
