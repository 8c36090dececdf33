/*
 * Puts event files on disk and finds them again in a tree of one root, one directory per group and
 * the files inside. Both writers take the same path: an exclusive temporary in the target's own
 * directory, the content, the close, then a rename over the final name, so a reader of that name
 * never meets half a file. A WriteResult travels through these steps and keeps the first error
 * met. The walks skip dot-names unless asked otherwise, which hides unfinished writes from them,
 * and lstat keeps them from following links out of the tree. Temporaries that an earlier process
 * left are told from live ones by comparing their modification time with this process's start.
 */
#include "shared/timeline/TimelineStorage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "configuration/base/WireText.h"
#include "shared/base/Logger.h"
#include "shared/base/UtilsBasics.h"
#include "shared/crypto/Crypto.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/util/RiffUtils.h"
#include "shared/util/UtilsFiles.h"

namespace
{
    constexpr const char* TAG = "TimelineStorage";
    constexpr mode_t kFileMode = 0640;
    constexpr int kDirectoryMode = 0750;

    // Nanoseconds since the epoch, the same scale as a file's st_mtim, so the two compare
    // directly: 2 s and 5 ns give 2000000005.
    int64_t wallclockNanos()
    {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

    // No temporary file of this process is older than this.
    const int64_t g_processStartNanos = wallclockNanos();

    // The directory of an event file, and its root when that is missing.
    bool makeDirectory(const std::string& directory, TimelineStorage::WriteResult& result)
    {
        // The parent is looked at before makePath runs, since afterwards it exists either way. For
        // "/data/tl/g1" that is "/data/tl"; a slash at position 0 is left out because the parent
        // would be "/".
        const size_t slash = directory.rfind('/');
        struct stat info;
        const bool rootMissing = slash != std::string::npos && slash > 0 &&
                                 lstat(directory.substr(0, slash).c_str(), &info) != 0 && errno == ENOENT;
        if (!Utils::makePath(directory.c_str(), kDirectoryMode))
        {
            result.error = errno;
            return false;
        }
        result.madeRoot = rootMissing;
        return true;
    }

    // A new, exclusive dot-name beside the target; its descriptor, or -1 with the reason in the
    // result. The group directory is made again when it is missing: housekeeping removes a
    // directory left empty.
    int createTemporary(const std::string& path, std::string& temporary, TimelineStorage::WriteResult& result)
    {
        // "/r/g/a.json" gets a temporary such as "/r/g/.a.json.123". Sharing the directory keeps
        // the later rename within one file system, and isTemporaryName must keep recognising this
        // form.
        const size_t slash = path.rfind('/');
        const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        temporary = directory + "/." + name + "." + std::to_string(Crypto::random32());
        // O_EXCL makes a name already in use an error instead of opening another write's file.
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        int fd = open(temporary.c_str(), flags, kFileMode);
        if (fd < 0 && errno == ENOENT && makeDirectory(directory, result))
        {
            fd = open(temporary.c_str(), flags, kFileMode);
        }
        // When makeDirectory failed, its errno is already in the result and says more than that of
        // the failed open.
        if (fd < 0 && result.error == 0)
        {
            result.error = errno;
        }
        return fd;
    }

    // This uses the strerror_r that returns a pointer. The text may be a static string and not in
    // the buffer, so only the returned pointer is used.
    std::string systemWords(int error)
    {
        char buffer[128];
        return strerror_r(error, buffer, sizeof(buffer));
    }

    // A written temporary takes the path's place; one whose write failed goes.
    void commitTemporary(const std::string& temporary, const std::string& path, TimelineStorage::WriteResult& result)
    {
        // Call it only once the descriptor is closed, so that an error reported by the close still
        // stops the rename. A file already at the path is replaced in one step, and stays
        // untouched when the write failed.
        if (!result.ok())
        {
            unlink(temporary.c_str());
            return;
        }
        if (rename(temporary.c_str(), path.c_str()) != 0)
        {
            // Saved before the unlink, which may set errno itself.
            result.error = errno;
            unlink(temporary.c_str());
        }
    }

    bool isDotName(const char* name) { return name[0] == '.'; }

    // Only the last dot counts and case matters: "a.b.wav" is a wave, "a.WAV" is no event file.
    // Without a dot, isWave is left as it was.
    bool hasEventExtension(const std::string& name, bool& isWave)
    {
        const size_t dot = name.rfind('.');
        if (dot == std::string::npos)
        {
            return false;
        }
        const std::string extension = name.substr(dot + 1);
        isWave = extension == "wav";
        return isWave || extension == "json";
    }

    // A directory that cannot be opened counts as empty. Entries come in no particular order, and
    // with dot-names the visitor is also handed "." and "..", which it must turn down itself.
    template <typename Visit>
    void forEachEntry(const std::string& directory, Visit visit, bool withDotNames = false)
    {
        DIR* dir = opendir(directory.c_str());
        if (dir == nullptr)
        {
            return;
        }
        while (const dirent* entry = readdir(dir))
        {
            if (withDotNames || !isDotName(entry->d_name))
            {
                visit(std::string(entry->d_name));
            }
        }
        closedir(dir);
    }

    bool isDirectoryNoLink(const std::string& path)
    {
        struct stat info;
        return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }

    // A file stamped exactly at the given time does not count as before it, and a link is never a
    // regular file here.
    bool isRegularFileWrittenBefore(const std::string& path, int64_t wallclockNanos)
    {
        struct stat info;
        return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
               static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec < wallclockNanos;
    }

    // The names createTemporary gives: '.', an event file's name, '.', decimal digits.
    bool isTemporaryName(const std::string& name)
    {
        // In ".a.json.123" the last dot is at 7, "123" is all digits and the middle, "a.json", has
        // an event extension. Requiring the dot past 1 rejects names with nothing in the middle,
        // such as ".123".
        const size_t dot = name.rfind('.');
        bool isWave = false;
        return name.size() > 1 && name[0] == '.' && dot > 1 && dot + 1 < name.size() &&
               name.find_first_not_of("0123456789", dot + 1) == std::string::npos &&
               hasEventExtension(name.substr(1, dot - 1), isWave);
    }
}

namespace TimelineStorage
{
    std::string WriteResult::reason() const
    {
        // A failure text goes first: it describes a write that stopped without a system error to
        // explain it.
        if (failure != nullptr)
        {
            return failure;
        }
        switch (error)
        {
        case ENOSPC: return "the disk is full (" + systemWords(error) + ")";
        case EDQUOT: return "the disk quota is used up (" + systemWords(error) + ")";
        case EROFS: return "the disk is read-only (" + systemWords(error) + ")";
        default: return systemWords(error);
        }
    }

    WriteResult writeFileAtomically(const std::string& path, const std::string& text)
    {
        WriteResult result;
        std::string temporary;
        const int fd = createTemporary(path, temporary, result);
        if (fd < 0)
        {
            return result;
        }
        size_t done = 0;
        while (done < text.size())
        {
            // A write may take only part: if 4 of 10 bytes go, the next round offers the remaining
            // 6. Empty text skips the loop and leaves an empty file.
            const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
            if (wrote < 0 && errno == EINTR)
            {
                continue;
            }
            // Zero bytes written sets no errno and would repeat for ever, so it ends the loop as
            // EIO.
            if (wrote <= 0)
            {
                result.error = wrote < 0 ? errno : EIO;
                break;
            }
            done += static_cast<size_t>(wrote);
        }
        // Some file systems report a failed write only at the close, so its result counts, but an
        // earlier error is kept.
        if (close(fd) != 0 && result.error == 0)
        {
            result.error = errno;
        }
        commitTemporary(temporary, path, result);
        return result;
    }

    WriteResult makeGroupDirectory(const std::string& directory)
    {
        WriteResult result;
        // The returned bool can be dropped because the result already carries the error.
        makeDirectory(directory, result);
        return result;
    }

    WriteResult writeWaveAtomically(const std::string& path, const Pcm& pcm, const std::string& json, ISigner* signer)
    {
        WriteResult result;
        std::string temporary;
        const int fd = createTemporary(path, temporary, result);
        if (fd < 0)
        {
            return result;
        }
        // From here the stream owns the descriptor and fclose closes it. If fdopen fails,
        // ownership stays here, hence the close and unlink by hand.
        std::FILE* file = fdopen(fd, "wb");
        if (file == nullptr)
        {
            result.error = errno;
            close(fd);
            unlink(temporary.c_str());
            return result;
        }
        const char* failed = RiffUtils::writePcm16BitWave(file, pcm.channels, pcm.samplingRate, pcm.samples.get(),
                                                          pcm.count, json.c_str(), signer);
        // Taken at once, before other calls can change it.
        const int error = errno;
        if (failed != nullptr)
        {
            // The stream's error flag separates a file that refused the bytes, which has an errno
            // to report, from a WAVE that could not be built or signed.
            if (std::ferror(file))
            {
                result.error = error != 0 ? error : EIO;
            }
            else
            {
                result.failure = "the WAVE file could not be completed";
            }
        }
        // fclose flushes what is still buffered, so a full disk may show up only here.
        if (std::fclose(file) != 0 && result.ok())
        {
            result.error = errno;
        }
        commitTemporary(temporary, path, result);
        return result;
    }

    // False means that the task was not queued and will not run; it is never run on the calling
    // thread instead.
    bool submitToStorage(TaskExecutor* queue, const char* name, std::function<void()> task)
    {
        return queue != nullptr && queue->isAcceptingTasks() && queue->submit(name, std::move(task));
    }

    bool writeLater(DiskWriter* writer, const char* what, const std::string& target, size_t bytes,
                    DiskWriter::Write write)
    {
        // Without a writer the write runs here, before the return. True then says only that it
        // ran; its own outcome has to reach the caller through the closure.
        if (writer == nullptr)
        {
            write();
            return true;
        }
        return writer->submit(what, target, bytes, std::move(write));
    }

    bool isUsableName(const std::string& name)
    {
        // A leading dot is refused because the walks pass over dot-names: a group or event stored
        // under one would not be found again.
        return !name.empty() && name[0] != '.' && ConfigurationObjects::isSafePathComponent(name);
    }

    std::vector<EventFile> gatherEventFiles(const std::string& root, uint64_t* totalSize)
    {
        std::vector<EventFile> files;
        uint64_t total = 0;
        // Read once, so that all ages share one reference. A file stamped in the future gets a
        // negative age.
        const int64_t nowSecs = static_cast<int64_t>(Utils::getWallclockMs() / 1000);
        forEachEntry(root, [&](const std::string& group) {
            const std::string directory = root + "/" + group;
            if (!isDirectoryNoLink(directory))
            {
                return;
            }
            forEachEntry(directory, [&](const std::string& name) {
                EventFile file;
                if (!hasEventExtension(name, file.isWave))
                {
                    return;
                }
                file.path = directory + "/" + name;
                struct stat info;
                // The entry may have gone since the directory was read, or be a link or a
                // directory. It is skipped before the total grows, so the total always matches the
                // files returned.
                if (lstat(file.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
                {
                    TAVRIC_LOGE(TAG, "failed to stat '%s'", file.path.c_str());
                    return;
                }
                file.groupId = group;
                // Only the last extension is cut: "a.b.wav" gives the id "a.b".
                file.eventId = name.substr(0, name.rfind('.'));
                file.ageSecs = nowSecs - static_cast<int64_t>(info.st_mtim.tv_sec);
                file.size = static_cast<uint64_t>(info.st_size);
                total += file.size;
                files.push_back(std::move(file));
            });
        });
        if (totalSize != nullptr)
        {
            *totalSize = total;
        }
        return files;
    }

    std::vector<std::string> listGroupDirectories(const std::string& root)
    {
        // Unlike gatherEventFiles, this also reports groups that hold no event file, which is what
        // a search for empty directories needs.
        std::vector<std::string> groups;
        forEachEntry(root, [&](const std::string& group) {
            if (isDirectoryNoLink(root + "/" + group))
            {
                groups.push_back(group);
            }
        });
        return groups;
    }

    void removeEmptyGroupDirectories(const std::string& root, const std::vector<std::string>& groups)
    {
        // No look inside comes first, so a file created meanwhile cannot be lost: its directory
        // stays. A writer that finds its directory gone makes it again in createTemporary.
        for (const std::string& group : groups)
        {
            // rmdir refuses a directory that still holds anything, dot-names included.
            rmdir((root + "/" + group).c_str());
        }
    }

    size_t removeTemporariesOfEarlierRuns(const std::string& root)
    {
        size_t removed = 0;
        forEachEntry(root, [&](const std::string& group) {
            const std::string directory = root + "/" + group;
            if (!isDirectoryNoLink(directory))
            {
                return;
            }
            auto removeStale = [&](const std::string& name) {
                const std::string path = directory + "/" + name;
                // The name is tested first, which drops ".", ".." and finished event files without
                // a system call. The time test spares temporaries that this process is still
                // writing.
                if (isTemporaryName(name) && isRegularFileWrittenBefore(path, g_processStartNanos) &&
                    unlink(path.c_str()) == 0)
                {
                    ++removed;
                }
            };
            // Dot-names must be asked for here, as the default would hide every temporary.
            forEachEntry(directory, removeStale, true);
        });
        return removed;
    }

    std::string readWholeFile(const std::string& path)
    {
        // A file that cannot be opened yields an empty string, just as an empty file does, so
        // callers cannot tell the two apart. Binary mode and the iterators keep zero bytes.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
}
