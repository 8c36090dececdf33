#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct sqlite3_stmt;

// The compact text of a timeline query's answer, written row by row as the rows come, with its
// keys in ascending byte order. The rows are kept as text only: a tree of them cost many times
// their text (hundreds of megabytes for a caller's statement within the bound), and a tree's
// destruction allocates, which ends the process when memory has run out.
class TimelineAnswer
{
public:
    // Bytes of the rows' text an answer may carry: names and values as written, quotes,
    // escapes and separators included.
    static constexpr size_t kMaxRowBytes = 16 * 1000 * 1000;
    // What the answer to a failed allocation needs, reserved before the query.
    static constexpr size_t kOutOfMemoryCapacity = 96;

    // Records (a caller's statement: column names to texts) or events.
    explicit TimelineAnswer(bool records) : _records(records) {}

    // Each false once the rows would pass kMaxRowBytes.
    bool addRecord(sqlite3_stmt* statement);
    bool addEvent(const nlohmann::json& event, uint64_t started, uint64_t ended);

    size_t count() const { return _count; }

    std::string success(double execMs) const;
    static std::string failure(const std::string& error, double execMs);
    // Into `reserved`, whose capacity is kOutOfMemoryCapacity: allocates nothing.
    static void outOfMemory(std::string& reserved, double execMs);

private:
    bool add(const std::string& row);

    const bool _records;
    std::string _rows;
    size_t _count = 0;
    uint64_t _earliestStart = UINT64_MAX;
    uint64_t _latestEnd = 0;
    // A record's columns in the order of their names; of equal names the last.
    std::vector<int> _columns;
    bool _columnsKnown = false;
};
