#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Audio queues without sound hardware: an output queue consumes its buffers at real-time pace
// into a sink, an input queue fills them at real-time pace from a source. Each started queue has
// one thread paced on the monotonic clock (absolute sleeps, so it never drifts); stop and
// dispose join it, after which no callback runs. In pump mode nothing runs by itself: pump()
// completes one buffer, for tests.
namespace VirtualAudio
{

    // Statuses: 0 success, anything else a failure.
    constexpr int kNoErr = 0;
    constexpr int kErrInvalidDevice = -66680;
    constexpr int kErrInjectedFault = -66681;
    constexpr int kErrInvalidState = -66682;
    constexpr int kErrInvalidParameter = -50;

    struct StreamFormat
    {
        double sampleRate = 16000;
        uint32_t channels = 2;
        uint32_t bytesPerFrame = 4;
    };

    struct QueueBuffer
    {
        std::unique_ptr<int16_t[]> data;
        uint32_t capacityBytes = 0;
        uint32_t byteSize = 0;
    };

    class Queue;
    using Callback = void (*)(void* user, Queue* queue, QueueBuffer* buffer);

    // Where played audio goes, and where captured audio comes from.
    using Sink = std::function<void(const int16_t* pcm, size_t count)>;
    using Source = std::function<void(int16_t* pcm, size_t count)>;

    // The one virtual input and one virtual output, both default.
    struct DeviceInfo
    {
        std::string uid;
        std::string name;
        std::string manufacturer;
        std::string model;
        std::string serialNumber;
        bool input = false;
    };
    const std::vector<DeviceInfo>& devices();

    // Process-wide settings of the virtual devices; read when a queue is created.
    struct Settings
    {
        Sink sink;     // none: played audio is discarded
        Source source; // none: silence
        bool pumpMode = false;
        // Test faults: the next n enqueues, starts or creations fail.
        int failEnqueues = 0;
        int failStarts = 0;
        int failCreates = 0;
    };
    void configure(Settings settings);
    Settings& settingsForTests();
    // Sinks and sources of raw 16-bit files.
    Sink rawFileSink(const std::string& path);
    Source loopedRawFileSource(const std::string& path);

    class Queue
    {
    public:
        ~Queue();
        Queue(const Queue&) = delete;
        Queue& operator=(const Queue&) = delete;

        int selectDevice(const std::string& uid);
        int allocateBuffer(uint32_t bytes, QueueBuffer** out);
        int enqueueBuffer(QueueBuffer* buffer);
        int start();
        int stop();
        int flush();
        int freeBuffer(QueueBuffer* buffer);

        // Pump mode: completes the oldest enqueued buffer; false when none is enqueued.
        bool pump();
        size_t enqueuedCount();
        const std::string& deviceUid() const { return _deviceUid; }

    private:
        friend int newOutput(const StreamFormat&, Callback, void*, Queue**);
        friend int newInput(const StreamFormat&, Callback, void*, Queue**);
        friend int dispose(Queue*);
        Queue(bool input, const StreamFormat& format, Callback callback, void* user);

        void run();
        void complete(QueueBuffer* buffer);
        uint64_t bufferNanos(const QueueBuffer* buffer) const;

        const bool _input;
        const StreamFormat _format;
        const Callback _callback;
        void* const _user;
        Sink _sink;
        Source _source;
        bool _pumpMode;
        std::string _deviceUid;
        std::vector<std::unique_ptr<QueueBuffer>> _buffers;
        std::mutex _lock;
        std::condition_variable _wake;
        std::deque<QueueBuffer*> _enqueued;
        bool _running = false;
        std::thread _thread;
    };

    int newOutput(const StreamFormat& format, Callback callback, void* user, Queue** out);
    int newInput(const StreamFormat& format, Callback callback, void* user, Queue** out);
    // Stops (joining the thread) and frees the queue with its buffers.
    int dispose(Queue* queue);

}
