#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/runtime/DiskWriter.h"

class ISigner;
class TaskExecutor;

// The timeline store on disk: one directory per group below the root, one ".wav" or ".json"
// file per event. Names that begin with '.' are never events or groups: files are written under
// such a name and then renamed, so a crash leaves the old file or none, never half of one.
namespace TimelineStorage
{
    // How a change of the store's files ended: `error` is the system's reason when the disk
    // refused it, `failure` a reason of the store's own otherwise (a WAVE file that could not be
    // completed). `madeRoot`: the storage root was missing and the change made it.
    struct WriteResult
    {
        int error = 0;
        const char* failure = nullptr;
        bool madeRoot = false;

        bool ok() const { return error == 0 && failure == nullptr; }
        // In words, for a line or the application ("the disk is full (No space left on device)").
        std::string reason() const;
    };

    // Nothing is logged: the caller counts and tells what failed.
    WriteResult writeFileAtomically(const std::string& path, const std::string& text);
    // The group directory, with the root when it is missing.
    WriteResult makeGroupDirectory(const std::string& directory);

    // A finalized buffer's samples, taken from it for the disk.
    struct Pcm
    {
        std::unique_ptr<int16_t[]> samples;
        size_t count = 0;
        int samplingRate = 0;
        int channels = 0;
    };
    // The samples with the stored form as metadata.
    WriteResult writeWaveAtomically(const std::string& path, const Pcm& pcm, const std::string& json, ISigner* signer);

    // Queues the task unless the queue is missing or refuses it (then the caller runs it).
    bool submitToStorage(TaskExecutor* queue, const char* name, std::function<void()> task);
    // Hands the write to the disk writer, which may drop it (false); without one (a record
    // outside any store) the write runs on the calling thread.
    bool writeLater(DiskWriter* writer, const char* what, const std::string& target, size_t bytes,
                    DiskWriter::Write write);

    // A name of a group directory or an event file below the root: nothing that leaves the root,
    // and no dot-name, which grooming and the index pass over.
    bool isUsableName(const std::string& name);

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
    // The names of the group directories below the root.
    std::vector<std::string> listGroupDirectories(const std::string& root);
    // Those of the named group directories that hold no entry at all.
    void removeEmptyGroupDirectories(const std::string& root, const std::vector<std::string>& groups);
    // Temporary files a crash left in the group directories (written before this process started);
    // the number removed.
    size_t removeTemporariesOfEarlierRuns(const std::string& root);
    std::string readWholeFile(const std::string& path);
}
