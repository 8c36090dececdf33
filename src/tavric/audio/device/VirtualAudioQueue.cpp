/*
 * Imitates hardware audio queues with a thread that sleeps until each buffer's playing time is
 * over. Buffers belong to the queue and circulate: the client enqueues one, the thread takes it
 * off the front, runs it through the sink or source, and hands it to the callback, which may
 * enqueue it again. One lock guards the list and the running flag, and it is released around
 * sleeps and callbacks. A second, process-wide lock guards the settings that a queue copies when
 * it is created, along with the fault counters.
 */
#include "tavric/audio/device/VirtualAudioQueue.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "shared/base/Platform.h"

namespace VirtualAudio
{

    namespace
    {
        std::mutex g_settingsLock;
        Settings g_settings;

        timespec toTimespec(uint64_t nanos)
        {
            // Splits whole seconds from the rest: 1500000000 ns becomes 1 s and 500000000 ns.
            return timespec{static_cast<time_t>(nanos / 1000000000ull), static_cast<long>(nanos % 1000000000ull)};
        }

        uint64_t monotonicNanos()
        {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
        }

        // Uses up one planned fault from the chosen counter. With a counter of 2 the next two
        // calls return true and the third returns false; it never drops below zero.
        bool takeFault(int Settings::*counter)
        {
            std::lock_guard<std::mutex> guard(g_settingsLock);
            if (g_settings.*counter <= 0)
                return false;
            --(g_settings.*counter);
            return true;
        }
    }

    const std::vector<DeviceInfo>& devices()
    {
        // The order matters: the Queue constructor takes entry 0 as the default input and entry 1
        // as the default output.
        static const std::vector<DeviceInfo> list = {
            {"tavric-virtual-input", "Virtual microphone", "Tavric", "clock-driven input", "0001", true},
            {"tavric-virtual-output", "Virtual speaker", "Tavric", "clock-driven output", "0002", false},
        };
        return list;
    }

    // Queues that already exist keep the sink, source and pump mode they copied, so a change
    // reaches only those created later.
    void configure(Settings settings)
    {
        std::lock_guard<std::mutex> guard(g_settingsLock);
        g_settings = std::move(settings);
    }

    Settings& settingsForTests() { return g_settings; }

    Sink rawFileSink(const std::string& path)
    {
        // Copies of the returned sink share this handle, and the file closes when the last copy is
        // gone. The deleter checks for null because shared_ptr calls it even when fopen failed.
        std::shared_ptr<FILE> file(std::fopen(path.c_str(), "wb"), [](FILE* f) {
            if (f != nullptr)
                std::fclose(f);
        });
        return [file](const int16_t* pcm, size_t count) {
            if (file)
                std::fwrite(pcm, sizeof(int16_t), count, file.get());
        };
    }

    // Loads the whole file up front, so filling a buffer later needs no disk access. A file that
    // can't be opened leaves the list empty, which plays as silence.
    Source loopedRawFileSource(const std::string& path)
    {
        auto samples = std::make_shared<std::vector<int16_t>>();
        if (FILE* file = std::fopen(path.c_str(), "rb"))
        {
            int16_t block[1024];
            size_t read = 0;
            while ((read = std::fread(block, sizeof(int16_t), 1024, file)) > 0)
                samples->insert(samples->end(), block, block + read);
            std::fclose(file);
        }
        // Shared between copies of the source, so a queue created later carries on where the
        // previous one left off.
        auto position = std::make_shared<size_t>(0);
        return [samples, position](int16_t* pcm, size_t count) {
            for (size_t i = 0; i < count; ++i)
            {
                // Besides giving silence, this keeps the wrap-around below from dividing by zero.
                if (samples->empty())
                {
                    pcm[i] = 0;
                    continue;
                }
                pcm[i] = (*samples)[*position];
                *position = (*position + 1) % samples->size();
            }
        };
    }

    Queue::Queue(bool input, const StreamFormat& format, Callback callback, void* user)
        : _input(input), _format(format), _callback(callback), _user(user)
    {
        std::lock_guard<std::mutex> guard(g_settingsLock);
        _sink = g_settings.sink;
        _source = g_settings.source;
        _pumpMode = g_settings.pumpMode;
        _deviceUid = devices()[input ? 0 : 1].uid;
    }

    // Destroying a std::thread that is still joinable ends the program, so the thread is joined
    // first.
    Queue::~Queue() { stop(); }

    // On failure *out is left untouched, so the caller must not rely on it.
    int newOutput(const StreamFormat& format, Callback callback, void* user, Queue** out)
    {
        if (callback == nullptr || out == nullptr || format.sampleRate < 1 || format.channels < 1)
            return kErrInvalidParameter;
        if (takeFault(&Settings::failCreates))
            return kErrInjectedFault;
        *out = new Queue(false, format, callback, user);
        return kNoErr;
    }

    int newInput(const StreamFormat& format, Callback callback, void* user, Queue** out)
    {
        if (callback == nullptr || out == nullptr || format.sampleRate < 1 || format.channels < 1)
            return kErrInvalidParameter;
        if (takeFault(&Settings::failCreates))
            return kErrInjectedFault;
        *out = new Queue(true, format, callback, user);
        return kNoErr;
    }

    int dispose(Queue* queue)
    {
        delete queue;
        return kNoErr;
    }

    int Queue::selectDevice(const std::string& uid)
    {
        const auto& list = devices();
        // The direction must match as well as the id, so an output queue refuses the input device.
        const auto found = std::find_if(list.begin(), list.end(),
                                        [&](const DeviceInfo& d) { return d.uid == uid && d.input == _input; });
        if (found == list.end())
            return kErrInvalidDevice;
        _deviceUid = uid;
        return kNoErr;
    }

    int Queue::allocateBuffer(uint32_t bytes, QueueBuffer** out)
    {
        if (bytes == 0 || out == nullptr)
            return kErrInvalidParameter;
        auto buffer = std::make_unique<QueueBuffer>();
        // Rounds odd sizes up to whole samples: 5 bytes get room for 3.
        buffer->data = std::make_unique<int16_t[]>((bytes + 1) / 2);
        buffer->capacityBytes = bytes;
        std::lock_guard<std::mutex> guard(_lock);
        // The list holds pointers, so the address handed out stays valid when the vector grows.
        _buffers.push_back(std::move(buffer));
        *out = _buffers.back().get();
        return kNoErr;
    }

    int Queue::enqueueBuffer(QueueBuffer* buffer)
    {
        // The sink reads byteSize bytes, so a size above the capacity would take it past the end
        // of the data.
        if (buffer == nullptr || buffer->byteSize > buffer->capacityBytes)
            return kErrInvalidParameter;
        if (takeFault(&Settings::failEnqueues))
            return kErrInjectedFault;
        std::lock_guard<std::mutex> guard(_lock);
        _enqueued.push_back(buffer);
        _wake.notify_all();
        return kNoErr;
    }

    int Queue::start()
    {
        if (takeFault(&Settings::failStarts))
            return kErrInjectedFault;
        std::lock_guard<std::mutex> guard(_lock);
        // A second start must not replace the running thread.
        if (_running)
            return kNoErr;
        _running = true;
        if (!_pumpMode)
            _thread = std::thread([this] { run(); });
        return kNoErr;
    }

    int Queue::stop()
    {
        {
            // The lock is held only for this block; run() needs it to see the flag, so holding it
            // during the join would deadlock.
            std::lock_guard<std::mutex> guard(_lock);
            _running = false;
            _wake.notify_all();
        }
        // A callback may call stop on the queue's own thread, which cannot join itself.
        if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id())
            _thread.join();
        return kNoErr;
    }

    int Queue::flush()
    {
        std::lock_guard<std::mutex> guard(_lock);
        _enqueued.clear();
        return kNoErr;
    }

    int Queue::freeBuffer(QueueBuffer* buffer)
    {
        std::lock_guard<std::mutex> guard(_lock);
        // Taken off the waiting list first, since erasing the owner below destroys the buffer.
        _enqueued.erase(std::remove(_enqueued.begin(), _enqueued.end(), buffer), _enqueued.end());
        _buffers.erase(std::remove_if(_buffers.begin(), _buffers.end(),
                                      [buffer](const std::unique_ptr<QueueBuffer>& b) { return b.get() == buffer; }),
                       _buffers.end());
        return kNoErr;
    }

    size_t Queue::enqueuedCount()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _enqueued.size();
    }

    // Input buffers are timed by capacity because complete() sets their byteSize only afterwards.
    // For example, 6400 bytes at 4 bytes per frame are 1600 frames, which at 16000 Hz last
    // 100000000 ns.
    uint64_t Queue::bufferNanos(const QueueBuffer* buffer) const
    {
        const uint32_t bytes = _input ? buffer->capacityBytes : buffer->byteSize;
        const double frames = static_cast<double>(bytes) / std::max<uint32_t>(_format.bytesPerFrame, 1);
        return static_cast<uint64_t>(frames * 1e9 / _format.sampleRate);
    }

    bool Queue::pump()
    {
        QueueBuffer* buffer = nullptr;
        {
            std::lock_guard<std::mutex> guard(_lock);
            if (!_running || _enqueued.empty())
                return false;
            buffer = _enqueued.front();
            _enqueued.pop_front();
        }
        // Runs outside the lock, because the callback usually enqueues the buffer again and
        // enqueueBuffer takes the same lock.
        complete(buffer);
        return true;
    }

    // The sink must consume a played buffer before the callback refills it, and a captured one
    // must be filled before the callback reads it.
    void Queue::complete(QueueBuffer* buffer)
    {
        if (_input)
        {
            buffer->byteSize = buffer->capacityBytes;
            const size_t samples = buffer->byteSize / 2;
            if (_source)
                _source(buffer->data.get(), samples);
            else
                std::fill(buffer->data.get(), buffer->data.get() + samples, int16_t{0});
        }
        else if (_sink)
        {
            _sink(buffer->data.get(), buffer->byteSize / 2);
        }
        _callback(_user, this, buffer);
    }

    void Queue::run()
    {
        PlatformSetThreadName(_input ? "virtualAudioIn" : "virtualAudioOut");
        uint64_t due = monotonicNanos();
        std::unique_lock<std::mutex> guard(_lock);
        while (_running)
        {
            if (_enqueued.empty())
            {
                _wake.wait(guard, [this] { return !_running || !_enqueued.empty(); });
                // A queue that ran dry restarts its clock from now.
                due = monotonicNanos();
                continue;
            }
            QueueBuffer* buffer = _enqueued.front();
            // Adding to the previous deadline rather than to the current time keeps callback
            // delays from piling up: 100 ms buffers fall due at 100, 200 and 300 ms after the
            // start.
            due += bufferNanos(buffer);
            guard.unlock();
            const timespec until = toTimespec(due);
            // A signal can cut the sleep short. The deadline is absolute, so trying again doesn't
            // lengthen it.
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0)
            {}
            guard.lock();
            if (!_running)
                break;
            // A flush or free during the sleep may have removed this buffer, so the pointer is
            // only compared, not followed.
            if (_enqueued.empty() || _enqueued.front() != buffer)
                continue;
            _enqueued.pop_front();
            guard.unlock();
            complete(buffer);
            guard.lock();
        }
    }

}
