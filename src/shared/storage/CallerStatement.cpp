#include "shared/storage/CallerStatement.h"

#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <iterator>

namespace
{
    // Deterministic functions that read their arguments only. Left out: random() and randomblob(),
    // whatever reaches outside the statement (fts3_tokenizer, load_extension, sqlite_*), and instr()
    // and replace(), whose one call costs the square of kMaxLength.
    constexpr const char* kAllowedFunctions[] = {
        "->",
        "->>",
        "abs",
        "avg",
        "char",
        "coalesce",
        "count",
        "cume_dist",
        "date",
        "datetime",
        "dense_rank",
        "first_value",
        "format",
        "glob",
        "group_concat",
        "hex",
        "ifnull",
        "iif",
        "json",
        "json_array",
        "json_array_length",
        "json_extract",
        "json_group_array",
        "json_group_object",
        "json_insert",
        "json_object",
        "json_patch",
        "json_quote",
        "json_remove",
        "json_replace",
        "json_set",
        "json_type",
        "json_valid",
        "julianday",
        "lag",
        "last_value",
        "lead",
        "length",
        "like",
        "likelihood",
        "likely",
        "lower",
        "ltrim",
        "max",
        "min",
        "nth_value",
        "ntile",
        "nullif",
        "percent_rank",
        "printf",
        "quote",
        "rank",
        "round",
        "row_number",
        "rtrim",
        "strftime",
        "substr",
        "substring",
        "sum",
        "time",
        "total",
        "trim",
        "typeof",
        "unicode",
        "unixepoch",
        "unlikely",
        "upper",
    };

    int authorize(void*, int action, const char*, const char* name, const char*, const char*)
    {
        switch (action)
        {
        case SQLITE_SELECT:
        case SQLITE_READ:
        case SQLITE_RECURSIVE: return SQLITE_OK;
        case SQLITE_FUNCTION: return CallerStatementScope::isAllowedFunction(name) ? SQLITE_OK : SQLITE_DENY;
        default: return SQLITE_DENY;
        }
    }
}

bool CallerStatementScope::isAllowedFunction(const char* name)
{
    return name != nullptr && std::any_of(std::begin(kAllowedFunctions), std::end(kAllowedFunctions),
                                          [name](const char* allowed) { return strcasecmp(allowed, name) == 0; });
}

CallerStatementScope::CallerStatementScope(sqlite3* db)
    : _db(db),
      _length(sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxLength)),
      _sqlLength(sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, kMaxLength)),
      _likePattern(sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kMaxLikePattern)),
      _softHeapLimit(sqlite3_soft_heap_limit64(-1)),
      _hardHeapLimit(sqlite3_hard_heap_limit64(-1))
{
    const int64_t used = sqlite3_memory_used();
    const auto within = [](int64_t current, int64_t bound) { return current > 0 ? std::min(current, bound) : bound; };
    sqlite3_hard_heap_limit64(within(_hardHeapLimit, used + kHeapHeadroomBytes));
    // The page caches give way first, so that the statement's own values fail last.
    sqlite3_soft_heap_limit64(within(_softHeapLimit, used + kHeapHeadroomBytes / 2));
    sqlite3_set_authorizer(db, authorize, nullptr);
}

CallerStatementScope::~CallerStatementScope()
{
    sqlite3_set_authorizer(_db, nullptr, nullptr);
    sqlite3_hard_heap_limit64(_hardHeapLimit);
    sqlite3_soft_heap_limit64(_softHeapLimit);
    sqlite3_limit(_db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, _likePattern);
    sqlite3_limit(_db, SQLITE_LIMIT_SQL_LENGTH, _sqlLength);
    sqlite3_limit(_db, SQLITE_LIMIT_LENGTH, _length);
}
