#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class AudioRecordingBuffer;
class ISigner;
class TaskExecutor;

// The timeline store on disk: one directory per group below the root, one ".wav" or ".json"
// file per event. Names that begin with '.' are never events or groups: files are written under
// such a name and then renamed, so a crash leaves the old file or none, never half of one.
namespace TimelineStorage
{
    bool writeFileAtomically(const std::string& path, const std::string& text);
    // The buffer's samples with the stored form as metadata; the caller holds the buffer's lock.
    bool writeWaveAtomically(const std::string& path, AudioRecordingBuffer& buffer, const std::string& json,
                             ISigner* signer);

    // Queues the task unless the queue is missing or refuses it (then the caller runs it).
    bool submitToStorage(TaskExecutor* queue, const char* name, std::function<void()> task);

    struct EventFile
    {
        std::string groupId; // the directory's name
        std::string eventId; // the file's name without the extension
        std::string path;
        bool isWave = false;
        int64_t ageSecs = 0;
        uint64_t size = 0;
    };

    // Every regular ".wav" and ".json" file in the group directories, in directory order; links
    // are neither files nor directories here.
    std::vector<EventFile> gatherEventFiles(const std::string& root, uint64_t* totalSize);
    // Group directories that hold no entry at all, unless `inUse` (given the directory's name) keeps one.
    void removeEmptyGroupDirectories(const std::string& root, const std::function<bool(const std::string&)>& inUse);
    // Temporary files a crash left in the group directories (written before this process started);
    // the number removed.
    size_t removeTemporariesOfEarlierRuns(const std::string& root);
    std::string readWholeFile(const std::string& path);
}
