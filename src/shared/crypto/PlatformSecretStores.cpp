// The two places a platform secret is kept: a file of the working directory, or a file of the
// user's private secrets directory. Both write 0600 through a temporary file and a rename and
// follow no link, so a planted link never redirects a secret and no reader sees half a value.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "shared/base/UtilsBasics.h"
#include "shared/crypto/Crypto.h"
#include "shared/crypto/PlatformSecrets.h"
#include "shared/util/Utils.h"
#include "shared/util/UtilsFiles.h"

namespace
{
    // Used by the working-directory form, which puts no bound on the size of a secret it reads.
    constexpr size_t NO_LIMIT = std::numeric_limits<size_t>::max();

    // A directory descriptor that closes itself.
    class DirectoryHandle
    {
    public:
        // Takes ownership of the descriptor. A negative value, as openPrivateDirectory() returns
        // on failure, means there is no directory and nothing to close.
        explicit DirectoryHandle(int fd) : _fd(fd) {}
        ~DirectoryHandle()
        {
            if (_fd >= 0)
                close(_fd);
        }
        DirectoryHandle(const DirectoryHandle&) = delete;
        DirectoryHandle& operator=(const DirectoryHandle&) = delete;
        int fd() const { return _fd; }
        bool valid() const { return _fd >= 0; }

    private:
        int _fd;
    };

    // write() may take fewer bytes than asked, so this goes on until all are out. Of 10 bytes with
    // 4 taken, the next round writes 6 from data + 4.
    bool writeAll(int fd, const char* data, size_t length)
    {
        while (length > 0)
        {
            const ssize_t wrote = write(fd, data, length);
            if (wrote < 0 && errno == EINTR)
                continue;
            // A result of 0 counts as failure, because repeating it could loop forever.
            if (wrote <= 0)
                return false;
            data += wrote;
            length -= static_cast<size_t>(wrote);
        }
        return true;
    }

    // Makes the rename itself survive a crash. It is best effort: the secret is already in place,
    // so errors are ignored.
    void syncDirectory(int directory)
    {
        // AT_FDCWD is a marker and not a real descriptor, so it cannot be duplicated or synced;
        // the current directory is opened instead.
        const int fd = directory == AT_FDCWD ? open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : dup(directory);
        if (fd >= 0)
        {
            fsync(fd);
            close(fd);
        }
    }

    // The data is synced before the rename, so that after a crash the name does not point to an
    // empty or partial file. On any failure the temporary file is removed and the former value
    // stays.
    bool writeSecretFile(int directory, const std::string& name, const char* value)
    {
        // The temporary file lies in the target directory because a rename cannot cross file
        // systems. The random part keeps writers apart, and O_EXCL makes a clash fail instead of
        // sharing the file.
        const std::string temporary = "." + name + "." + std::to_string(Crypto::random32()) + ".tmp";
        const int fd = openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const bool written = writeAll(fd, value, strlen(value)) && fsync(fd) == 0;
        const bool closed = close(fd) == 0;
        if (!written || !closed || renameat(directory, temporary.c_str(), directory, name.c_str()) != 0)
        {
            unlinkat(directory, temporary.c_str(), 0);
            return false;
        }
        syncDirectory(directory);
        return true;
    }

    // A regular file of at most `limit` bytes, as a new text for the caller to free.
    bool readSecretFile(int directory, const std::string& name, size_t limit, char** value)
    {
        std::string text;
        // An empty file counts as no secret, just as a missing one does.
        if (!Utils::readRegularFileAt(directory, name.c_str(), O_NOFOLLOW, limit, text) || text.empty())
            return false;
        *value = static_cast<char*>(malloc(text.size() + 1));
        if (*value == nullptr)
            return false;
        memcpy(*value, text.c_str(), text.size() + 1);
        return true;
    }

    // A secret that is already absent counts as deleted.
    bool deleteSecretFile(int directory, const std::string& name)
    {
        return unlinkat(directory, name.c_str(), 0) == 0 || errno == ENOENT;
    }

    // ---- Working-directory form ---------------------------------------------------------------

    bool fileNameOf(const char* name, std::string& fileName)
    {
        // A slash would let the name lead out of the working directory, so it is refused.
        if (name == nullptr || strchr(name, '/') != nullptr)
            return false;
        // The name "token" becomes "tavric_token.secret".
        fileName = std::string("tavric_") + name + ".secret";
        return true;
    }

    // ---- Private-directory form ---------------------------------------------------------------

    bool validName(const char* name)
    {
        if (name == nullptr)
            return false;
        // Looks one byte past the limit at most: that is enough to tell a name that is too long
        // without measuring all of it.
        const size_t length = strnlen(name, kPlatformSecretMaxNameBytes + 1);
        return length > 0 && length <= kPlatformSecretMaxNameBytes;
    }

    // XDG_DATA_HOME is used only when absolute; otherwise HOME is, so "/home/user" gives a base of
    // "/home/user/.local/share". Without an absolute path from either, the result is empty and
    // openPrivateDirectory() fails.
    std::string privateDirectoryPath()
    {
        std::string base = Utils::getEnvString("XDG_DATA_HOME", "");
        if (base.empty() || base[0] != '/')
        {
            const std::string home = Utils::getEnvString("HOME", "");
            if (home.empty() || home[0] != '/')
                return std::string();
            base = home + "/.local/share";
        }
        return base + "/" + kTavricReverseDomainId + "/secrets";
    }

    // The secrets directory, made when missing; refused unless it is ours and private.
    int openPrivateDirectory()
    {
        const std::string path = privateDirectoryPath();
        if (path.empty() || !Utils::makePath(path.c_str(), 0700))
            return -1;
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return -1;
        struct stat info
        {};
        // Checks the opened descriptor and not the path, so the directory examined is the one
        // later used. Any group or other permission bit refuses it: 0700 & 077 is 0, while 0750 &
        // 077 is 050.
        if (fstat(fd, &info) != 0 || info.st_uid != geteuid() || (info.st_mode & 077) != 0)
        {
            close(fd);
            return -1;
        }
        return fd;
    }

    // Hashing lets a name hold slashes or other characters that a file name cannot, and keeps its
    // length fixed. The names cannot be read back from the files.
    std::string hashedNameOf(const char* name)
    {
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_Digest(name, strlen(name), digest, &length, EVP_sha256(), nullptr) != 1)
            return std::string();
        return Utils::bytesToHexString(digest, length);
    }
}

bool PlatformStoreSecret_File(const char* name, const char* value)
{
    std::string fileName;
    return value != nullptr && fileNameOf(name, fileName) && writeSecretFile(AT_FDCWD, fileName, value);
}

// On success the caller owns *value and releases it with free(); on failure it is null.
bool PlatformGetSecret_File(const char* name, char** value)
{
    if (value == nullptr)
        return false;
    *value = nullptr;
    std::string fileName;
    return fileNameOf(name, fileName) && readSecretFile(AT_FDCWD, fileName, NO_LIMIT, value);
}

bool PlatformDeleteSecret_File(const char* name)
{
    std::string fileName;
    return fileNameOf(name, fileName) && deleteSecretFile(AT_FDCWD, fileName);
}

// Refuses a name or value over its limit before touching the disk, which keeps stored values
// within the bound that PlatformSecrets_DispatchGet() reads with.
bool PlatformSecrets_DispatchStore(const char* name, const char* value)
{
    if (!validName(name) || value == nullptr ||
        strnlen(value, kPlatformSecretMaxValueBytes + 1) > kPlatformSecretMaxValueBytes)
        return false;
    DirectoryHandle directory(openPrivateDirectory());
    const std::string fileName = hashedNameOf(name);
    return directory.valid() && !fileName.empty() && writeSecretFile(directory.fd(), fileName, value);
}

bool PlatformSecrets_DispatchGet(const char* name, char** value)
{
    if (value == nullptr)
        return false;
    *value = nullptr;
    if (!validName(name))
        return false;
    // The handle must live until the read is done, since the file is opened relative to its
    // descriptor.
    DirectoryHandle directory(openPrivateDirectory());
    const std::string fileName = hashedNameOf(name);
    return directory.valid() && !fileName.empty() &&
           readSecretFile(directory.fd(), fileName, kPlatformSecretMaxValueBytes, value);
}

// Opening the directory creates it when missing, so deleting a secret from a fresh account
// succeeds: the file is simply not there.
bool PlatformSecrets_DispatchDelete(const char* name)
{
    if (!validName(name))
        return false;
    DirectoryHandle directory(openPrivateDirectory());
    const std::string fileName = hashedNameOf(name);
    return directory.valid() && !fileName.empty() && deleteSecretFile(directory.fd(), fileName);
}
