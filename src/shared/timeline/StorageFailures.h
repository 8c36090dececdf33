#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// What the timeline store's disk and index refused: event files not stored, groomed event files
// not removed and index rows not written, by reason, group directories not made, and a storage
// root made again after it went
// away. Each kind gets one line at most once per kLineSpacingMs, with the count since the line
// before and in all; what the spacing held back is told at the store's stop (tellUntold), and at
// the latest when the last write that may still add to it has let it go. Shared by the store and
// the writes it hands to the disk writer; every call is safe from several threads at once.
class StorageFailures
{
public:
    static constexpr uint64_t kLineSpacingMs = 1000;
    // Reasons past this many share one count.
    static constexpr size_t kMaxKinds = 32;

    explicit StorageFailures(std::string root) : _root(std::move(root)) {}
    ~StorageFailures();
    StorageFailures(const StorageFailures&) = delete;
    StorageFailures& operator=(const StorageFailures&) = delete;

    void fileNotStored(const std::string& reason);
    void fileNotRemoved(const std::string& reason);
    void rowNotWritten(int sqliteResult);
    void directoryNotMade(const std::string& reason);
    // The root is there: from now on a write that has to make it again says so.
    void rootFound();
    // A write made the root.
    void rootMade();
    void tellUntold();

    uint64_t filesNotStored();
    uint64_t filesNotRemoved();

private:
    struct Kind
    {
        bool isError = false;
        uint64_t untold = 0;
        uint64_t all = 0;
        uint64_t lastLineMs = 0;
        bool told = false;
    };
    struct Line
    {
        bool isError = false;
        std::string text;
    };

    void count(bool isError, const std::string& what);
    static void write(const Line& line);
    static Line lineOf(const std::string& what, Kind& kind);

    const std::string _root;
    std::mutex _lock;
    std::map<std::string, Kind> _kinds;
    uint64_t _filesNotStored = 0;
    uint64_t _filesNotRemoved = 0;
    bool _rootFound = false;
};
