#include "shared/storage/CallerStatement.h"

#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <iterator>

#include "shared/storage/CommonTableExpansion.h"

namespace
{
    // Deterministic functions that read their arguments only, each call costing at most about the
    // length of its arguments and result, which kMaxLength bounds, and each allocating what it
    // builds, which the heap budget refuses past the deadline; like() and glob() are the
    // connection's own (CallerPatterns), which look at the deadline as they go. Left out: random() and
    // randomblob(), whatever reaches outside the statement (fts3_tokenizer, load_extension,
    // sqlite_*), and the functions one call of which SQLite's step handler cannot stop and the
    // length limits do not bound: printf() and format() (a width or precision of two billion is
    // written out one character at a time), instr() and replace() (text times text), trim(),
    // ltrim() and rtrim() (text times the set of characters) and json_patch() (keys times keys).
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
        "max",
        "min",
        "nth_value",
        "ntile",
        "nullif",
        "percent_rank",
        "quote",
        "rank",
        "round",
        "row_number",
        "strftime",
        "substr",
        "substring",
        "sum",
        "time",
        "total",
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

CallerStatementScope::CallerStatementScope(sqlite3* db, const StatementDeadline* deadline)
    : _db(db),
      _length(sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxLength)),
      _sqlLength(sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, kMaxLength)),
      _programSteps(sqlite3_limit(db, SQLITE_LIMIT_VDBE_OP, kMaxProgramSteps)),
      _likePattern(sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kMaxLikePattern)),
      _heap(kHeapBudgetBytes, deadline)
{
    sqlite3_set_authorizer(db, authorize, nullptr);
}

bool CallerStatementScope::isCheapToPrepare(const std::string& sql)
{
    // A longer text is refused by the prepare before it parses anything.
    return sql.size() > static_cast<size_t>(kMaxLength) ||
           CommonTableExpansion::copiesToPrepare(sql) <= kMaxCommonTableCopies;
}

CallerStatementScope::~CallerStatementScope()
{
    sqlite3_set_authorizer(_db, nullptr, nullptr);
    sqlite3_limit(_db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, _likePattern);
    sqlite3_limit(_db, SQLITE_LIMIT_VDBE_OP, _programSteps);
    sqlite3_limit(_db, SQLITE_LIMIT_SQL_LENGTH, _sqlLength);
    sqlite3_limit(_db, SQLITE_LIMIT_LENGTH, _length);
}
