#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "shared/net/PCapFile.h"

// Captures packets into a classic pcap file (PCapFile) without making its callers wait for the
// disk: a frozen file system or a dead file server must not hold the queue that sends or receives.
// The file is opened, written, flushed, restarted at its cap and closed only on the capturer's own
// "pcapWriter" thread. A record is copied into a queue of at most kMaxQueuedRecords records and
// kMaxQueuedBytes bytes (payload and headers); one that finds it full is dropped and counted, with
// a warning at most once per kDropLineSpacingMs. Closing and destruction hand what is left to the
// thread and return; the thread, detached, shares the queue and the file with the capturer and
// frees them once it has written the rest, however long the disk takes. At most kMaxWriterThreads
// such threads live in the process, those stuck on a dead disk included: an open that would start
// one more fails. Every call is safe from several threads at once.
class PCapper
{
public:
    static constexpr size_t kGlobalHeaderBytes = PCapFile::kGlobalHeaderBytes;
    static constexpr size_t kRecordOverheadBytes = PCapFile::kRecordOverheadBytes;
    static constexpr size_t kMaxQueuedRecords = 1024;
    static constexpr size_t kMaxQueuedBytes = 1u << 20;
    static constexpr uint64_t kDropLineSpacingMs = 1000;
    static constexpr int kMaxWriterThreads = 64;

    // Run on the writer thread.
    using Prepare = std::function<void()>;
    using Opened = std::function<void(bool opened)>;

    PCapper();
    virtual ~PCapper();

    PCapper(const PCapper&) = delete;
    PCapper& operator=(const PCapper&) = delete;

    // The cap is maxMegabytes x 1000000 bytes of records; 0 means no cap. Reading mode only
    // opens the file. Waits for the writer's answer, and so for the disk: not for a watched queue.
    bool open(const char* path, bool forWriting, unsigned int maxMegabytes);
    // Opens for writing without waiting: the writer runs `prepare` (may be empty), opens the file
    // and tells `opened` the outcome. Records that follow wait in the queue for the open.
    void openInBackground(const char* path, unsigned int maxMegabytes, Prepare prepare, Opened opened);

    // Never waits for the disk. Does nothing for an empty record, or while the capturer is closed
    // or its file could not be opened or restarted.
    void writeRecord(const uint8_t* payload, size_t length);
    // Never waits: the writer closes the file once what came before is written.
    void close();

    // Waits until the writer has done all that was handed to it; false when that takes longer.
    bool waitUntilWritten(int64_t timeoutMs);
    uint64_t droppedRecords() const;

private:
    struct Shared;

    void request(const char* path, bool forWriting, unsigned int maxMegabytes, Prepare prepare, Opened opened);

    std::shared_ptr<Shared> _shared;
};
