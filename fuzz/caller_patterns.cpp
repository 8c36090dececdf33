// LIKE and GLOB of a caller's statement against SQLite's own: the same answer (a match, none, NULL
// or the same error) for any pattern, text and escape character. The first byte picks LIKE, LIKE
// with ESCAPE or GLOB; the rest is the pattern, the text and the escape, split at zero bytes.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "shared/storage/CallerPatterns.h"
#include "shared/storage/StatementDeadline.h"

namespace
{
    sqlite3* open(bool own)
    {
        static const StatementDeadline never(UINT64_MAX, nullptr);
        sqlite3* db = nullptr;
        FUZZ_CHECK(sqlite3_open(":memory:", &db) == SQLITE_OK);
        // As a caller's statement has it: the pattern's length bounds the matcher's recursion.
        sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 64);
        FUZZ_CHECK(!own || CallerPatterns::install(db, &never));
        return db;
    }

    std::string answer(sqlite3* db, const char* sql, const std::vector<std::string>& values)
    {
        sqlite3_stmt* statement = nullptr;
        FUZZ_CHECK(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK);
        for (size_t i = 0; i < values.size(); ++i)
            sqlite3_bind_text(statement, static_cast<int>(i + 1), values[i].data(), static_cast<int>(values[i].size()),
                              SQLITE_TRANSIENT);
        std::string result;
        if (sqlite3_step(statement) == SQLITE_ROW)
            result = sqlite3_column_type(statement, 0) == SQLITE_NULL
                         ? "null"
                         : std::to_string(sqlite3_column_int(statement, 0));
        else
            result = std::string("error: ") + sqlite3_errmsg(db);
        sqlite3_finalize(statement);
        return result;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    static sqlite3* const own = open(true);
    static sqlite3* const plain = open(false);
    if (size == 0)
        return 0;
    std::vector<std::string> values(3);
    size_t part = 0;
    for (size_t i = 1; i < size; ++i)
    {
        if (data[i] == 0 && part < 2)
            ++part;
        else
            values[part] += static_cast<char>(data[i]);
    }
    const char* const statements[] = {"SELECT ?2 LIKE ?1", "SELECT ?2 LIKE ?1 ESCAPE ?3", "SELECT ?2 GLOB ?1"};
    const char* sql = statements[data[0] % 3];
    FUZZ_CHECK(answer(own, sql, values) == answer(plain, sql, values));
    return 0;
}
