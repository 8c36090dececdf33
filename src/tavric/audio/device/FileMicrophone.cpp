/*
 * Plays a file as if it were microphone input. start hands the file to a loader thread, which
 * loads and converts it, claims the microphone and registers it with the core timer; from then on
 * timer ticks push chunks to the targets. stop may arrive at any point of this, so the ticket's
 * lock decides whether it joins the loader or leaves it behind.
 */
#include "tavric/audio/device/FileMicrophone.h"

#include "shared/base/Logger.h"
#include "shared/base/Platform.h"

namespace
{
    constexpr const char* TAG = "FileMicrophone";
}

FileMicrophone::~FileMicrophone()
{
    // The thread is checked too, because playback that reached the end of the file has cleared
    // _running itself, and destroying a joinable std::thread terminates the program.
    if (_running || _readerThread.joinable())
        FileMicrophone::stop();
}

void FileMicrophone::setFile(const std::string& path, int repeats)
{
    _path = path;
    _infinite = repeats < 0;
    // Counts the extra passes: 2 plays the file three times.
    _repeatsLeft = repeats < 0 ? 0 : repeats;
}

bool FileMicrophone::start()
{
    if (_running)
        return true;
    if (!AudioInput::start())
    {
        notifySubscriber(IAudioEntityNotification::neStartFailed);
        return false;
    }
    // Playback that ended by itself leaves its finished thread joinable, and assigning over a
    // joinable std::thread terminates the program.
    if (_readerThread.joinable())
        _readerThread.join();
    _running = true;
    _ticket = std::make_shared<LoadTicket>();
    _readerThread =
        std::thread([this, ticket = _ticket, path = _path, rate = _internalRate, channels = _internalChannels] {
            PlatformSetThreadName("fileMicrophone");
            ReferencePtr<CachedAudioResource> resource;
            if (loadAndClaim(*ticket, path, rate, channels, resource))
                beginStreaming(std::move(resource));
        });
    // True means only that loading has begun; a file that cannot be loaded is reported later
    // through neStartFailed.
    return true;
}

ReferencePtr<CachedAudioResource> FileMicrophone::loadResource(const std::string& path, int rate, int channels)
{
    auto resource = makeReferenced<CachedAudioResource>();
    // Whatever load refuses is read as raw samples in the requested format, which then need no
    // conversion.
    if (!resource->load(path.c_str()) && !resource->loadRaw(path.c_str(), rate, channels))
        return nullptr;
    if (!resource->ensureFormatMatches(rate, channels))
    {
        TAVRIC_LOGE(TAG, "unsupported format for '%s'", path.c_str());
        return nullptr;
    }
    return resource;
}

bool FileMicrophone::loadAndClaim(LoadTicket& ticket, const std::string& path, int rate, int channels,
                                  ReferencePtr<CachedAudioResource>& resource)
{
    resource = loadResource(path, rate, channels);
    std::lock_guard<std::mutex> guard(ticket.lock);
    if (ticket.abandoned)
    {
        TAVRIC_LOGD(TAG, "stopped while loading '%s'", path.c_str());
        return false;
    }
    ticket.claimed = true;
    return true;
}

void FileMicrophone::beginStreaming(ReferencePtr<CachedAudioResource> resource)
{
    if (resource == nullptr)
    {
        notifySubscriber(IAudioEntityNotification::neStartFailed);
        return;
    }
    if (!_running)
        return;
    _resource = std::move(resource);
    _position = 0;
    _ticksPerChunk = static_cast<int>(_streamingIntervalMs / 10);
    // Samples per 10 ms times ticks: 60 ms at 16000 Hz mono is 6 * 16 * 10 = 960.
    _chunkSamples =
        static_cast<size_t>(_ticksPerChunk) * static_cast<size_t>((_internalChannels * _internalRate) / 1000) * 10;
    _ticksLeft = _ticksPerChunk;
    // Set after the resource, position and counters, since a tick uses them once it sees this
    // flag.
    _streaming = true;
    notifySubscriber(IAudioEntityNotification::neStarted);
    std::lock_guard<std::mutex> guard(_registrationLock);
    if (_running && _engine != nullptr)
        _engine->registerForCoreTimer(this, kTickNs);
}

void FileMicrophone::onHighResTimerTick(uint64_t, uint64_t)
{
    if (!_running || !_streaming)
        return;
    if (--_ticksLeft > 0)
        return;
    _ticksLeft = _ticksPerChunk;
    const size_t available = _resource->getSampleCount();
    // Only whole chunks are sent: with 2500 samples and chunks of 960, the pass ends at position
    // 1920 and the last 580 are not played.
    if (_position + _chunkSamples > available)
    {
        // A file that holds no whole chunk would be read past its end on every chunk.
        const bool loopable = _chunkSamples > 0 && _chunkSamples <= available;
        if (loopable && _infinite)
        {
            TAVRIC_LOGD(TAG, "restarting infinite streaming on '%s'", _path.c_str());
            _position = 0;
        }
        else if (loopable && _repeatsLeft > 0)
        {
            --_repeatsLeft;
            _position = 0;
            TAVRIC_LOGD(TAG, "restarting looped streaming on '%s', %d repeats left", _path.c_str(), _repeatsLeft);
        }
        else
        {
            _running = false;
            TAVRIC_LOGD(TAG, "end of file on '%s'", _path.c_str());
            notifySubscriber(IAudioEntityNotification::nePlaybackCompleted);
            return;
        }
    }
    notifyTargets(_resource->getSamples() + _position, _chunkSamples);
    _position += _chunkSamples;
}

bool FileMicrophone::stop()
{
    {
        // Once this lock is released, the loader has either registered already or will see
        // _running cleared and not register.
        std::lock_guard<std::mutex> guard(_registrationLock);
        _running = false;
    }
    if (_engine != nullptr)
        _engine->unregisterFromHigResTimer(this, kTickNs);
    _streaming = false;
    bool loaderClaimed = true;
    if (_ticket != nullptr)
    {
        std::lock_guard<std::mutex> guard(_ticket->lock);
        _ticket->abandoned = true;
        loaderClaimed = _ticket->claimed;
    }
    // A stop called from the loader thread itself, say from a notification, must not join its own
    // thread.
    if (_readerThread.joinable() && _readerThread.get_id() != std::this_thread::get_id())
    {
        if (loaderClaimed)
            _readerThread.join();
        else
            _readerThread.detach();
    }
    notifySubscriber(IAudioEntityNotification::neStopped);
    return true;
}
