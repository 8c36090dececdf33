// The timeline store's walk over its storage directory: the index rebuild, the removal of a crash's
// temporary files and of empty group directories at start, then a grooming run, over a tree the
// input describes. The first byte is the grooming's event count (0 to 3); then records of a kind
// byte, a name (a length byte, then the bytes) and a body (a big-endian 16-bit length, then the
// bytes): a group directory that later records go into, an event file (the body is its content,
// dated now or before the process started), a link in the group or in the root, a FIFO, or a file
// in the root. Every indexed document is the content of a regular event file of a group directory
// (never of a link, a FIFO, a dot-name or anything outside the root), grooming leaves at most its
// count of event files, and nothing outside the root changes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "shared/base/UtilsBasics.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/storage/EngineDatabase.h"
#include "shared/timeline/TimelineManager.h"
#include "shared/util/RiffUtils.h"

namespace
{
    namespace fs = std::filesystem;

    constexpr size_t kMaxName = 48;
    constexpr int64_t kBeforeTheProcessSecs = 86400;
    constexpr const char* kOutsideEvent = R"({"tavricEvent":{"id":"outside","started":1,"type":3}})";

    enum Kind : uint8_t
    {
        kGroup,
        kFile,
        kEarlierFile,
        kLinkInGroup,
        kLinkInRoot,
        kFifo,
        kFileInRoot,
        kKinds
    };

    TaskExecutor& storageQueue()
    {
        static TaskExecutor queue;
        static const bool started = [] {
            queue.setName("slowIo");
            queue.start();
            return true;
        }();
        FUZZ_CHECK(started);
        return queue;
    }

    // A scratch tree below the temporary directory for one input: the store's root and a folder
    // outside it that links may name.
    const fs::path& scratch()
    {
        static fs::path path;
        static const bool made = [] {
            std::error_code error;
            std::string pattern = (fs::temp_directory_path(error) / "tavric-fuzz-timeline-XXXXXX").string();
            if (error || mkdtemp(pattern.data()) == nullptr)
                return false;
            path = pattern;
            std::atexit([] {
                std::error_code ignored;
                fs::remove_all(path, ignored);
            });
            return true;
        }();
        FUZZ_CHECK(made);
        return path;
    }

    std::string nameOf(const std::string& raw)
    {
        std::string name = raw.substr(0, kMaxName);
        for (char& c : name)
        {
            if (c == '/' || c == '\0')
                c = '_';
        }
        return name.empty() || name == "." || name == ".." ? "_" : name;
    }

    // The tree's own links may name the outside folder: a record never writes through one. A FIFO
    // of the name is left as it is: opening it to write would wait for a reader that never comes.
    void writeFile(const fs::path& path, const std::string& content)
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        for (size_t written = 0; written < content.size();)
        {
            const ssize_t count = write(fd, content.data() + written, content.size() - written);
            if (count <= 0)
                break;
            written += static_cast<size_t>(count);
        }
        close(fd);
    }

    std::string readFile(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void dateBeforeTheProcess(const fs::path& path)
    {
        const int64_t then = static_cast<int64_t>(Utils::getWallclockMs() / 1000) - kBeforeTheProcessSecs;
        const timespec times[2] = {{then, 0}, {then, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }

    // Every file below the folder with its content; links are listed, never followed.
    std::map<std::string, std::string> snapshot(const fs::path& folder)
    {
        std::map<std::string, std::string> files;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it);
             it.increment(error))
        {
            const fs::file_status status = it->symlink_status();
            files[it->path().string()] = fs::is_regular_file(status) ? readFile(it->path()) : "<not a file>";
        }
        return files;
    }

    bool isEventFileName(const std::string& name)
    {
        const fs::path path(name);
        return name[0] != '.' && (path.extension() == ".wav" || path.extension() == ".json");
    }

    // The entries of a folder, links not followed; none when it cannot be read.
    std::vector<std::pair<fs::path, fs::file_status>> entriesOf(const fs::path& folder)
    {
        std::vector<std::pair<fs::path, fs::file_status>> entries;
        std::error_code error;
        for (auto it = fs::directory_iterator(folder, error); !error && it != fs::end(it); it.increment(error))
        {
            std::error_code statusError;
            entries.emplace_back(it->path(), it->symlink_status(statusError));
        }
        return entries;
    }

    // What the store may index: the documents of the regular event files of its group directories.
    std::set<std::string> eventDocuments(const fs::path& root, size_t* files)
    {
        std::set<std::string> documents;
        *files = 0;
        for (const auto& [group, groupStatus] : entriesOf(root))
        {
            if (!fs::is_directory(groupStatus) || group.filename().string()[0] == '.')
                continue;
            for (const auto& [path, status] : entriesOf(group))
            {
                if (!fs::is_regular_file(status) || !isEventFileName(path.filename().string()))
                    continue;
                ++*files;
                if (path.extension() == ".json")
                {
                    documents.insert(readFile(path));
                    continue;
                }
                RiffUtils::WaveContents contents;
                if (RiffUtils::readWaveFile(path.c_str(), nullptr, true, false, contents))
                    documents.insert(contents.json);
            }
        }
        return documents;
    }

    std::vector<std::string> indexedDocuments(sqlite3* db)
    {
        std::vector<std::string> documents;
        sqlite3_stmt* statement = nullptr;
        FUZZ_CHECK(sqlite3_prepare_v2(db, "SELECT metadata FROM timeline_events", -1, &statement, nullptr) ==
                   SQLITE_OK);
        while (sqlite3_step(statement) == SQLITE_ROW)
        {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            documents.emplace_back(text != nullptr ? text : "",
                                   static_cast<size_t>(sqlite3_column_bytes(statement, 0)));
        }
        sqlite3_finalize(statement);
        return documents;
    }

    std::string takeText(Fuzz::InputReader& input, size_t length)
    {
        const size_t taken = input.take(length);
        std::string text(reinterpret_cast<const char*>(input.rest()), taken);
        for (size_t i = 0; i < taken; ++i)
            input.byte();
        return text;
    }

    // Builds the tree the records describe; the first byte was taken already.
    void buildTree(Fuzz::InputReader& input, const fs::path& root, const fs::path& outside)
    {
        fs::path group = root / "grp";
        fs::create_directories(group);
        std::error_code ignored;
        while (input.restSize() > 0)
        {
            const uint8_t kind = input.byte() % kKinds;
            const std::string name = nameOf(takeText(input, input.byte()));
            const std::string body = takeText(input, input.u16());
            const uint8_t choice = body.empty() ? 0 : static_cast<uint8_t>(body[0]);
            const std::string rest = body.empty() ? std::string() : body.substr(1);
            switch (kind)
            {
            case kGroup:
                // A name a link in the root took stays that link: later records go to the last group.
                fs::create_directory(root / name, ignored);
                if (fs::is_directory(fs::symlink_status(root / name, ignored)))
                    group = root / name;
                break;
            case kFile: writeFile(group / name, body); break;
            case kEarlierFile:
                writeFile(group / name, body);
                dateBeforeTheProcess(group / name);
                break;
            case kLinkInGroup:
            {
                const fs::path targets[] = {outside / "event.json", outside / "folder", group / nameOf(rest),
                                            outside / "missing", group / name};
                fs::create_symlink(targets[choice % 5], group / name, ignored);
                break;
            }
            case kLinkInRoot:
                fs::create_symlink(choice % 2 == 0 ? outside / "folder" : group, root / name, ignored);
                break;
            case kFifo: mkfifo((group / name).c_str(), 0600); break;
            case kFileInRoot: writeFile(root / name, body); break;
            }
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    const fs::path root = scratch() / "root";
    const fs::path outside = scratch() / "outside";
    fs::create_directories(outside / "folder");
    writeFile(outside / "event.json", kOutsideEvent);
    writeFile(outside / "folder" / "{f}.json", kOutsideEvent);
    writeFile(outside / "folder" / ".{f}.json.1", "partial");
    dateBeforeTheProcess(outside / "folder" / ".{f}.json.1");
    const std::map<std::string, std::string> outsideBefore = snapshot(outside);

    Fuzz::InputReader input(data, size);
    const int maxEvents = input.byte() % 4;
    buildTree(input, root, outside);

    EngineDatabase database;
    database.setLocation(":memory:");
    database.open(false, nullptr);
    FUZZ_CHECK(database.isOpen());
    ConfigurationObjects::EnginePolicyTimelines policy;
    policy.storageRoot = root.string();
    policy.maxEvents = maxEvents;
    policy.disableSigningAndVerification = true;
    {
        TimelineManager manager;
        manager.setStorageQueue(&storageQueue());
        manager.setNodeId("{0f0f0f0f-0000-4000-8000-000000000001}");
        FUZZ_CHECK(manager.configure(&policy, database.getHandle(), true));
        manager.start();

        size_t files = 0;
        const std::set<std::string> documents = eventDocuments(root, &files);
        const std::vector<std::string> indexed = indexedDocuments(database.getHandle());
        FUZZ_CHECK(indexed.size() <= files);
        for (const std::string& document : indexed)
            FUZZ_CHECK(documents.count(document) == 1);

        manager.groomNow();
        eventDocuments(root, &files);
        FUZZ_CHECK(files <= static_cast<size_t>(maxEvents));
        manager.stop();
    }
    FUZZ_CHECK(snapshot(outside) == outsideBefore);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
