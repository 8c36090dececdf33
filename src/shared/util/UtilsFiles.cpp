/*
 * Works on paths, whole files, advisory locks and directory trees through POSIX calls. Bounded
 * reads open the file without blocking, inspect the open descriptor rather than the path and only
 * then read, while readTextFile and writeTextFile take turns through an exclusive flock. Listings
 * go through one visitor that classifies entries by their link targets, whereas recursive deletion
 * works from open directory descriptors and does not enter links. No state is kept between calls,
 * but descriptors and streams from openRegularFile and fileOpen belong to the caller, who must
 * close them.
 */
#include "shared/util/UtilsFiles.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/base/Logger.h"
#include "shared/util/Utils.h"

namespace Utils
{

    namespace
    {

        constexpr const char* TAG = "Utils";
        constexpr size_t kMaxPathLength = 1023;
        constexpr size_t kMaxNameLength = 255;

        bool isSeparator(char c) { return c == '/' || c == '\\'; }

        // A signal that arrives while flock waits makes it fail with EINTR, so the call is
        // repeated until it succeeds or fails for another reason; errno is then that of the last
        // attempt.
        int flockRetrying(int fd, int operation)
        {
            int rc;
            do
            {
                rc = flock(fd, operation);
            } while (rc != 0 && errno == EINTR);
            return rc;
        }

        // write may take fewer bytes than it was given, so the rest is offered again: if 4 of 10
        // bytes are accepted, the next call gets the remaining 6. After false a part may already
        // be written.
        bool writeAll(int fd, const char* data, size_t length)
        {
            while (length > 0)
            {
                const ssize_t written = write(fd, data, length);
                if (written < 0)
                {
                    if (errno == EINTR)
                        continue;
                    return false;
                }
                data += written;
                length -= static_cast<size_t>(written);
            }
            return true;
        }

        struct DirectoryEntry
        {
            std::string fullPath;
            std::string name;
            std::string extension;
            // Both flags stay false for devices, sockets and FIFOs, so these appear in neither
            // listing.
            bool isDir = false;
            bool isFile = false;
        };

        // Lists a directory; entries are classified by what their path leads to.
        template <typename Visit>
        bool forEachEntry(const char* path, Visit visit)
        {
            if (path == nullptr)
                return false;
            std::string directory(path);
            // One trailing separator is dropped so that "/tmp/" joins as "/tmp/a"; the size check
            // keeps a lone "/" from becoming an empty path, which opendir would refuse.
            if (directory.size() > 1 && isSeparator(directory.back()))
                directory.pop_back();
            if (directory.size() > kMaxPathLength)
                return false;
            DIR* listing = opendir(directory.c_str());
            if (listing == nullptr)
                return false;
            while (const struct dirent* raw = readdir(listing))
            {
                DirectoryEntry entry;
                entry.name = raw->d_name;
                entry.fullPath = directory + "/" + entry.name;
                if (entry.name.size() > kMaxNameLength || entry.fullPath.size() > kMaxPathLength)
                    continue;
                struct stat st
                {};
                // stat follows links: a link to a directory counts as one, and a dangling link
                // fails here and is left out.
                if (stat(entry.fullPath.c_str(), &st) != 0)
                    continue;
                // The last dot counts even in first place, so ".profile" has the extension
                // "profile" here, while getFileExtension gives "" for it.
                const size_t dot = entry.name.rfind('.');
                entry.extension = dot == std::string::npos ? std::string() : entry.name.substr(dot + 1);
                entry.isDir = S_ISDIR(st.st_mode);
                entry.isFile = S_ISREG(st.st_mode);
                visit(entry);
            }
            closedir(listing);
            return true;
        }

        // Deletes the contents of an open directory without following links; the directory itself stays.
        int deleteContents(int directoryFd)
        {
            // On success the listing owns directoryFd and closedir closes it; on failure it is
            // closed by hand. Either way the caller must not use or close the descriptor again.
            DIR* listing = fdopendir(directoryFd);
            if (listing == nullptr)
            {
                close(directoryFd);
                return 0;
            }
            int count = 0;
            while (const struct dirent* raw = readdir(listing))
            {
                const char* name = raw->d_name;
                if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                    continue;
                struct stat st
                {};
                // Without following links, a link to a directory is not a directory here, so the
                // link itself is unlinked below and its target stays untouched.
                const bool isDir = fstatat(dirfd(listing), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
                if (isDir)
                {
                    // The name could have been replaced by a link since fstatat; O_NOFOLLOW makes
                    // the open fail then instead of leading out of the tree. Each level keeps its
                    // descriptor open while the deeper ones are emptied, so depth costs
                    // descriptors as well as stack.
                    const int child = openat(dirfd(listing), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                    if (child >= 0)
                        count += deleteContents(child);
                    unlinkat(dirfd(listing), name, AT_REMOVEDIR);
                }
                else
                {
                    unlinkat(dirfd(listing), name, 0);
                }
                ++count;
            }
            closedir(listing);
            return count;
        }

    }

    std::string getFullFileName(const std::string& path)
    {
        for (size_t i = path.size(); i > 1; --i)
        {
            if (isSeparator(path[i - 1]))
                return path.substr(i);
        }
        return path;
    }

    std::string getFileBaseName(const std::string& path)
    {
        const std::string name = getFullFileName(path);
        const size_t dot = name.rfind('.');
        // A dot in first place does not start an extension: ".profile" stays whole, while
        // "b.tar.gz" loses only its last part and gives "b.tar".
        return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    }

    std::string getFileExtension(const std::string& path)
    {
        const std::string name = getFullFileName(path);
        const size_t dot = name.rfind('.');
        return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
    }

    std::string getFileParentDirName(const std::string& path)
    {
        std::vector<std::string> elements = tokenize(path, "/\\", false);
        // With fewer than two elements there is no parent, and size() - 2 below would wrap round
        // to a huge index.
        if (path.find_first_of("/\\") == std::string::npos || elements.size() < 2)
            return {};
        return elements[elements.size() - 2];
    }

    std::string getSystemAppStorageDirectory(const char* name)
    {
        std::string directory = "/etc";
        if (name != nullptr && *name != '\0')
            directory += std::string("/") + name;
        return directory;
    }

    std::string getTempDirectory()
    {
        std::string directory = "/tmp";
        // The first variable that can be copied and is not empty wins, so TMP hides TMPDIR when
        // both are set.
        for (const char* name : {"TMP", "TEMP", "TMPDIR", "USERPROFILE"})
        {
            char value[kMaxPathLength + 1] = {};
            if (copyEnvVar(name, value, sizeof(value)) && value[0] != '\0')
            {
                directory = value;
                break;
            }
        }
        while (!directory.empty() && isSeparator(directory.back()))
            directory.pop_back();
        return directory;
    }

    std::string makeTempFile(const char* directory, const char* prefix, const char* /*third*/)
    {
        std::string base = directory != nullptr && *directory != '\0' ? std::string(directory) : getTempDirectory();
        if (base.empty())
            base = "/tmp";
        // mkostemp overwrites the six X characters in place and creates the file, so the pattern
        // must be writable and afterwards holds the real name. The empty file stays on disk, and
        // removing it is up to the caller.
        std::string pattern = base + "/" + (prefix != nullptr ? prefix : "") + "XXXXXX";
        const int fd = mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0)
            return {};
        close(fd);
        return pattern;
    }

    bool makePath(const char* path, int mode)
    {
        if (path == nullptr || *path == '\0')
            return false;
        std::string copy = replaceString(path, "\\", "/");
        // Creates the parents from left to right. The search starts at 1 so that a leading slash
        // does not give an empty prefix: "/a/b/c" makes "/a", then "/a/b", and the last mkdir
        // makes the whole path.
        for (size_t slash = copy.find('/', 1); slash != std::string::npos; slash = copy.find('/', slash + 1))
        {
            const std::string prefix = copy.substr(0, slash);
            // A doubled slash ends the prefix in "/" and names a directory already handled: in
            // "/a//b" the prefix "/a/" is skipped after "/a".
            if (prefix.back() == '/')
                continue;
            if (mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
                return false;
        }
        // EEXIST counts as success whatever has that name, even a regular file, so a caller that
        // needs a directory must check, as ensureDirectoryIsAvailable does with stat.
        return mkdir(copy.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST;
    }

    void ensureDirectoryIsAvailable(std::string& directory, const char* subPath)
    {
        // subPath is appended without a separator, so it has to bring its own leading slash:
        // "/run/user" and "/app" give "/run/user/app".
        const std::string sub = subPath != nullptr ? subPath : "";
        if (!directory.empty())
        {
            if (directory[0] == '$')
            {
                char value[kMaxPathLength + 1] = {};
                if (copyEnvVar(directory.c_str() + 1, value, sizeof(value)))
                    directory = std::string(value) + sub;
            }
            makePath(directory.c_str(), 0755);
            struct stat st
            {};
            if (stat(directory.c_str(), &st) != 0)
            {
                TAVRIC_LOGE(TAG, "directory '%s' does not exist", directory.c_str());
            }
            else if (!S_ISDIR(st.st_mode))
            {
                TAVRIC_LOGF(TAG, "directory '%s' is not a directory", directory.c_str());
            }
            else
            {
                return;
            }
        }
        directory = getTempDirectory() + sub;
        makePath(directory.c_str(), 0755);
    }

    bool readRegularFile(const char* path, size_t maxBytes, std::string& out)
    {
        return readRegularFileAt(AT_FDCWD, path, 0, maxBytes, out);
    }

    bool readRegularFileAt(int directory, const char* path, int openFlags, size_t maxBytes, std::string& out)
    {
        out.clear();
        if (path == nullptr || path[0] == 0)
            return false;
        const int fd = openat(directory, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | openFlags);
        if (fd < 0)
            return false;
        struct stat st
        {};
        // fstat looks at the descriptor, so the file checked is the file read even if the path
        // changes in between. The size check turns large files away before the first read.
        bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= maxBytes;
        char buffer[8192];
        while (ok)
        {
            const ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                ok = n == 0;
                break;
            }
            out.append(buffer, static_cast<size_t>(n));
            // Checked again after each block, since the file can grow after fstat and files in
            // /proc commonly report size 0. At most one buffer beyond maxBytes is held before the
            // read stops.
            ok = out.size() <= maxBytes;
        }
        close(fd);
        if (!ok)
            out.clear();
        return ok;
    }

    std::string whyNotRegularFile(unsigned int mode)
    {
        if (S_ISREG(mode))
            return {};
        return S_ISDIR(mode) ? "is a directory" : "is not a regular file";
    }

    int openRegularFile(const char* path, struct stat& opened, std::string& why)
    {
        why.clear();
        // A null path is opened as "", which fails with ENOENT, so it gets an error text like a
        // missing file.
        const int fd = open(path != nullptr ? path : "", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
        {
            why = std::strerror(errno);
            return -1;
        }
        // What was opened counts, not what the path named a moment before.
        if (fstat(fd, &opened) != 0)
            why = std::strerror(errno);
        else
            why = whyNotRegularFile(opened.st_mode);
        // An empty reason means a regular file, and the descriptor then passes to the caller.
        if (why.empty())
            return fd;
        close(fd);
        return -1;
    }

    bool readRegularFileLocked(const char* path, uint64_t lockWaitMs, size_t maxBytes, std::string& out,
                               std::string& why)
    {
        constexpr int kLockPollMs = 10;
        out.clear();
        struct stat opened
        {};
        const int fd = openRegularFile(path, opened, why);
        if (fd < 0)
            return false;
        // Refused before a byte is read: a sparse file of gigabytes costs nothing to make.
        if (static_cast<uint64_t>(opened.st_size) > maxBytes)
        {
            why = "is " + std::to_string(opened.st_size) + " bytes, more than the " + std::to_string(maxBytes) +
                  " it may have";
            close(fd);
            return false;
        }
        const int64_t deadline = getTickMs() + static_cast<int64_t>(lockWaitMs);
        // flock has no time limit of its own, so the lock is tried without waiting and polled
        // every 10 ms. The clock is read after a failed try: a wait of 0 still makes one attempt,
        // and a wait of 25 gives up at the try about 30 ms in.
        while (flock(fd, LOCK_SH | LOCK_NB) != 0)
        {
            const int error = errno;
            if (error == EINTR)
                continue;
            if (error != EWOULDBLOCK)
                why = std::strerror(error);
            else if (getTickMs() >= deadline)
                why = "is locked by another process";
            else
            {
                usleep(kLockPollMs * 1000);
                continue;
            }
            close(fd);
            return false;
        }
        char buffer[65536];
        for (;;)
        {
            const ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                why = std::strerror(errno);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<size_t>(n));
            // A file that grows while it is read.
            if (out.size() > maxBytes)
            {
                why = "grew past the " + std::to_string(maxBytes) + " bytes it may have while it was read";
                break;
            }
        }
        flock(fd, LOCK_UN);
        close(fd);
        // why doubles as the failure flag: openRegularFile left it empty, so text in it now comes
        // from a failed read or the size limit, and the partial content is dropped.
        if (!why.empty())
            out.clear();
        return why.empty();
    }

    std::string readTextFile(const char* path)
    {
        if (path == nullptr)
            return {};
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return {};
        std::string text;
        struct stat st
        {};
        // The exclusive lock keeps writeTextFile out between fstat and the reads, so its
        // truncation cannot make the measured size wrong.
        if (flockRetrying(fd, LOCK_EX) == 0)
        {
            if (fstat(fd, &st) == 0)
            {
                std::string content(static_cast<size_t>(st.st_size), '\0');
                size_t got = 0;
                while (got < content.size())
                {
                    const ssize_t n = read(fd, content.data() + got, content.size() - got);
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n <= 0)
                        break;
                    got += static_cast<size_t>(n);
                }
                // A file that ended early gives "" rather than a part. Assigning from c_str() ends
                // the text at the first zero byte.
                if (got == content.size())
                    text.assign(content.c_str());
            }
            flock(fd, LOCK_UN);
        }
        close(fd);
        return text;
    }

    bool writeTextFile(const char* path, const char* text)
    {
        if (path == nullptr)
            return false;
        // No O_TRUNC here: it would empty the file at open, before the lock is held, while a
        // reader may still be working under its own lock.
        const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            return false;
        bool ok = false;
        if (flockRetrying(fd, LOCK_EX) == 0)
        {
            const char* content = text != nullptr ? text : "";
            // A null text writes an empty file. Since the old content goes first, a failed write
            // leaves the file empty or partly written.
            ok = ftruncate(fd, 0) == 0 && writeAll(fd, content, std::strlen(content));
            flock(fd, LOCK_UN);
        }
        close(fd);
        return ok;
    }

    bool fileLock(FILE* file, FileLockMode_t lock)
    {
        if (file == nullptr)
            return false;
        // Values that ask for no lock succeed, so fileOpen with flmNone returns the stream instead
        // of closing it.
        if (lock != flmShared && lock != flmExclusive)
            return true;
        return flockRetrying(fileno(file), lock == flmShared ? LOCK_SH : LOCK_EX) == 0;
    }

    void fileUnlock(FILE* file)
    {
        if (file != nullptr)
            flock(fileno(file), LOCK_UN);
    }

    FILE* fileOpen(const char* path, const char* mode, FileLockMode_t lock)
    {
        if (path == nullptr || mode == nullptr)
            return nullptr;
        FILE* file = fopen(path, mode);
        if (file != nullptr && !fileLock(file, lock))
        {
            fclose(file);
            return nullptr;
        }
        return file;
    }

    void fileClose(FILE* file)
    {
        if (file == nullptr)
            return;
        fileUnlock(file);
        fclose(file);
    }

    void deleteFile(const char* path)
    {
        if (path != nullptr)
            unlink(path);
    }

    void deleteDir(const char* path)
    {
        if (path != nullptr)
            rmdir(path);
    }

    std::vector<std::string> getDirectorySubdirectories(const char* path)
    {
        std::vector<std::string> names;
        forEachEntry(path, [&](const DirectoryEntry& entry) {
            if (entry.isDir)
                names.push_back(entry.name);
        });
        return names;
    }

    std::vector<std::string> getDirectoryFiles(const char* path, const char** extensions)
    {
        std::vector<std::string> names;
        forEachEntry(path, [&](const DirectoryEntry& entry) {
            if (!entry.isFile)
                return;
            // Null takes each regular file. A list is searched up to its null end for an exact,
            // case-sensitive match: {"txt", nullptr} takes "a.txt" but not "a.TXT", and a list
            // with only the end mark takes none.
            bool wanted = extensions == nullptr;
            for (const char** ext = extensions; !wanted && *ext != nullptr; ++ext)
                wanted = entry.extension == *ext;
            if (wanted)
                names.push_back(entry.name);
        });
        return names;
    }

    bool isDirectoryEmpty(const char* path)
    {
        bool hasFile = false;
        forEachEntry(path, [&](const DirectoryEntry& entry) { hasFile = hasFile || entry.isFile; });
        return !hasFile;
    }

    int recursiveDelete(const char* path)
    {
        if (path == nullptr)
            return 0;
        const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
        {
            rmdir(path);
            return 1;
        }
        // deleteContents takes over the descriptor and closes it, so there is no close here; the
        // emptied directory can then be removed by its path.
        const int count = deleteContents(fd);
        rmdir(path);
        return count + 1;
    }

}
