// The timeline's query over the event index: the filters of the parameters, every value bound,
// or the caller's own single read-only statement on a connection of its own, inside a transaction
// that is always rolled back.

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <variant>
#include <vector>

#include "configuration/records/DiscoveryRecords.h"
#include "shared/base/Logger.h"
#include "shared/base/UtilsBasics.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/storage/CallerConnection.h"
#include "shared/storage/CallerPatterns.h"
#include "shared/storage/CallerStatement.h"
#include "shared/storage/SqlUtils.h"
#include "shared/storage/SqliteHeapBudget.h"
#include "shared/storage/StatementDeadline.h"
#include "shared/timeline/Timeline.h"
#include "shared/timeline/TimelineAnswer.h"

namespace
{
    constexpr const char* TAG = "Timeline";

    // try_lock_for waits on the monotonic clock through pthread_mutex_clocklock, which GCC 12's
    // ThreadSanitizer does not see: it would lose the lock and report its unlock. Its builds wait
    // on the wall clock instead, through a call it knows.
    bool tryLockFor(std::unique_lock<std::timed_mutex>& lock, std::chrono::milliseconds wait)
    {
#if defined(__SANITIZE_THREAD__)
        return lock.try_lock_until(std::chrono::system_clock::now() + wait);
#else
        return lock.try_lock_for(wait);
#endif
    }

    using Value = std::variant<int64_t, std::string>;

    struct Statement
    {
        std::string sql;
        std::vector<Value> values;

        void add(const char* fragment, Value value)
        {
            sql += fragment;
            values.push_back(std::move(value));
        }
    };

    Statement filterStatement(const std::string& groupId, const ConfigurationObjects::TimelineQueryParameters& p)
    {
        Statement s;
        s.sql = "SELECT metadata FROM timeline_events";
        s.add(" WHERE group_id = ?", groupId);
        if (p.onlyCommitted)
        {
            s.sql += " AND NOT in_progress";
        }
        if (!p.onlyAlias.empty())
        {
            s.add(" AND alias = ?", p.onlyAlias);
        }
        if (!p.onlyNodeId.empty())
        {
            s.add(" AND node_id = ? COLLATE NOCASE", p.onlyNodeId);
        }
        if (p.onlyDirection > 0)
        {
            s.add(" AND direction = ?", int64_t{p.onlyDirection});
        }
        if (p.onlyType > 0)
        {
            s.add(" AND type = ?", int64_t{p.onlyType});
        }
        if (p.onlyTxId > 0)
        {
            s.add(" AND tx_id = ?", int64_t{p.onlyTxId});
        }
        if (p.startedOnOrAfter != 0)
        {
            s.add(" AND ts_started >= ?", static_cast<int64_t>(p.startedOnOrAfter));
        }
        if (p.endedOnOrBefore != 0)
        {
            s.add(" AND ts_ended <= ?", static_cast<int64_t>(p.endedOnOrBefore));
        }
        s.sql += " ORDER BY ts_started";
        if (p.mostRecentFirst)
        {
            s.sql += " DESC";
        }
        if (p.maxCount > 0)
        {
            s.add(" LIMIT ?", int64_t{p.maxCount});
        }
        s.sql += ";";
        return s;
    }

    // Between two checks a statement runs this many virtual-machine steps.
    constexpr int kStepsBetweenDeadlineChecks = 100;
    int stopAtDeadline(void* context) { return static_cast<const StatementDeadline*>(context)->passed() ? 1 : 0; }

    bool onlySeparatorsFollow(const char* tail)
    {
        for (const char* p = tail; p != nullptr && *p != '\0'; ++p)
        {
            if (*p != ';' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
            {
                return false;
            }
        }
        return true;
    }

    std::string errorOf(sqlite3* db, int rc)
    {
        const char* message = db != nullptr ? sqlite3_errmsg(db) : "";
        return std::string(message != nullptr ? message : "") + " [dberror=" + std::to_string(rc) + "]";
    }

    std::string columnText(sqlite3_stmt* statement, int column)
    {
        const unsigned char* text = sqlite3_column_text(statement, column);
        return text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }

    // Collects the rows of one query.
    struct QueryContext
    {
        explicit QueryContext(bool records) : passThrough(records), answer(records) {}

        const bool passThrough;
        TimelineAnswer answer;

        // False once the answer has grown past its bound.
        bool addRow(sqlite3_stmt* statement)
        {
            if (sqlite3_column_count(statement) == 0)
            {
                TAVRIC_LOGE(TAG, "no columns passed to callback");
                return true;
            }
            if (passThrough)
            {
                return answer.addRecord(statement);
            }
            const std::string metadata = columnText(statement, 0);
            if (metadata.empty())
            {
                TAVRIC_LOGE(TAG, "null or empty metadata");
                return true;
            }
            TimelineEvent scratch;
            if (!scratch.deserialize(metadata.c_str()))
            {
                TAVRIC_LOGE(TAG, "cannot deserialize metadata [%s]", metadata.c_str());
                return true;
            }
            return answer.addEvent(scratch.documentAsRead(), scratch.getStarted(), scratch.getEnded());
        }
    };

    int bind(sqlite3_stmt* statement, const std::vector<Value>& values)
    {
        for (size_t i = 0; i < values.size(); ++i)
        {
            const int index = static_cast<int>(i + 1);
            const int rc = std::holds_alternative<int64_t>(values[i])
                               ? sqlite3_bind_int64(statement, index, std::get<int64_t>(values[i]))
                               : sqlite3_bind_text(statement, index, std::get<std::string>(values[i]).c_str(), -1,
                                                   SQLITE_TRANSIENT);
            if (rc != SQLITE_OK)
            {
                return rc;
            }
        }
        return SQLITE_OK;
    }

    struct Finalize
    {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    using PreparedStatement = std::unique_ptr<sqlite3_stmt, Finalize>;

    // The caller's statement runs inside a transaction that is always rolled back, on every path.
    class RolledBackTransaction
    {
    public:
        explicit RolledBackTransaction(sqlite3* db) : _db(db)
        {
            SqlUtils::executeSql(_db, nullptr, nullptr, "BEGIN TRANSACTION;", nullptr);
        }
        ~RolledBackTransaction() { SqlUtils::executeSql(_db, nullptr, nullptr, "ROLLBACK TRANSACTION;", nullptr); }
        RolledBackTransaction(const RolledBackTransaction&) = delete;
        RolledBackTransaction& operator=(const RolledBackTransaction&) = delete;

    private:
        sqlite3* const _db;
    };

    // The step handler points at a deadline on the stack: it must be gone before that frame is.
    class DeadlineHandler
    {
    public:
        DeadlineHandler(sqlite3* db, const StatementDeadline& deadline) : _db(db)
        {
            sqlite3_progress_handler(_db, kStepsBetweenDeadlineChecks, stopAtDeadline,
                                     const_cast<StatementDeadline*>(&deadline));
        }
        ~DeadlineHandler() { sqlite3_progress_handler(_db, 0, nullptr, nullptr); }
        DeadlineHandler(const DeadlineHandler&) = delete;
        DeadlineHandler& operator=(const DeadlineHandler&) = delete;

    private:
        sqlite3* const _db;
    };

    int failWith(int rc, const char* message, std::string& error)
    {
        error = std::string(message).append(" [dberror=").append(std::to_string(rc)).append("]");
        return rc;
    }

    // Prepares (the caller's text within its scope, one statement only), binds and steps.
    int run(sqlite3* db, const Statement& statement, QueryContext& context, const StatementDeadline& deadline,
            std::string& error)
    {
        std::optional<CallerStatementScope> scope;
        if (context.passThrough)
        {
            scope.emplace(db, &deadline);
        }
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(db, statement.sql.c_str(), -1, &raw, &tail);
        const PreparedStatement prepared(raw);
        // SQLite reports a program past its length limit as "out of memory"; the heap budget knows
        // whether memory was what it lacked.
        if (rc == SQLITE_NOMEM && scope.has_value() && !scope->refusedMemory())
        {
            return failWith(SQLITE_TOOBIG, "statement too complex", error);
        }
        if (rc != SQLITE_OK)
        {
            error = errorOf(db, rc);
            return rc;
        }
        if (prepared == nullptr)
        {
            // Only blanks or comments: no statement, no rows.
            return SQLITE_OK;
        }
        if (!onlySeparatorsFollow(tail))
        {
            return failWith(SQLITE_MISUSE, "only one statement is allowed", error);
        }
        rc = bind(prepared.get(), statement.values);
        while (rc == SQLITE_OK || rc == SQLITE_ROW)
        {
            rc = sqlite3_step(prepared.get());
            if (rc == SQLITE_ROW && !context.addRow(prepared.get()))
            {
                return failWith(SQLITE_TOOBIG, "query result too big", error);
            }
        }
        if (rc != SQLITE_DONE)
        {
            error = errorOf(db, rc);
        }
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }

    // The engine's own statement, on the shared connection under the transaction lock.
    int runLocked(sqlite3* db, const Statement& statement, QueryContext& context, const StatementDeadline& deadline,
                  std::string& error)
    {
        const DeadlineHandler handler(db, deadline);
        return run(db, statement, context, deadline, error);
    }

    // The caller's statement, on a connection of its own inside a transaction that is always
    // rolled back: it holds nothing the engine's writers wait for, however long it takes.
    int runCallers(sqlite3* shared, const Statement& statement, QueryContext& context, uint64_t lockWaitNanos,
                   const StatementDeadline& deadline, std::string& error)
    {
        // Without its heap budget nothing would stop a row's calls, nor bound the statement's memory.
        if (!SqliteHeapBudget::isInstalled())
        {
            return failWith(SQLITE_MISUSE, "no statement of a caller: SQLite was initialised before the engine", error);
        }
        if (!CallerStatementScope::isCheapToPrepare(statement.sql))
        {
            return failWith(SQLITE_TOOBIG, "too many copies of common table expressions", error);
        }
        const std::unique_ptr<CallerConnection> own = CallerConnection::open(shared, lockWaitNanos, error);
        if (own == nullptr)
        {
            return SQLITE_CANTOPEN;
        }
        if (!CallerPatterns::install(own->handle(), &deadline))
        {
            return failWith(SQLITE_ERROR, "cannot set up the statement's connection", error);
        }
        const RolledBackTransaction transaction(own->handle());
        // Declared after the transaction, so it is off again before the rollback, which must
        // never be interrupted.
        const DeadlineHandler handler(own->handle(), deadline);
        return run(own->handle(), statement, context, deadline, error);
    }
}

namespace
{
    double millisecondsSince(uint64_t began) { return static_cast<double>(Utils::getTickNanos() - began) / 1000000.0; }

    std::string failure(int rc, const char* message, uint64_t began)
    {
        return TimelineAnswer::failure(std::string(message).append(" [dberror=").append(std::to_string(rc)).append("]"),
                                       millisecondsSince(began));
    }

    std::string answer(const std::string& groupId, const Timeline::Settings& settings, const char* parametersJson,
                       uint64_t began)
    {
        ConfigurationObjects::TimelineQueryParameters parameters;
        parameters.clear();
        if (parametersJson != nullptr && *parametersJson != '\0' && !parameters.deserialize(parametersJson))
        {
            TAVRIC_LOGE(TAG, "cannot deserialize query parameters");
            parameters.clear();
        }
        QueryContext context(!parameters.sql.empty());
        Statement statement;
        if (context.passThrough)
        {
            statement.sql = parameters.sql + ";";
        }
        else
        {
            statement = filterStatement(groupId, parameters);
        }

        sqlite3* db = settings.database;
        std::string error;
        int rc = SQLITE_OK;
        if (db == nullptr)
        {
            rc = SQLITE_MISUSE;
            error = " [dberror=" + std::to_string(rc) + "]";
        }
        else
        {
            // Counted from the call: time spent waiting on the query queue is wait too.
            const uint64_t waitEnd = began + static_cast<uint64_t>(settings.queryLockWaitMs) * 1000000u;
            const uint64_t now = Utils::getTickNanos();
            const uint64_t waitLeft = now < waitEnd ? waitEnd - now : 0;
            const StatementDeadline deadline(began + static_cast<uint64_t>(settings.queryRunLimitMs) * 1000000u,
                                             settings.stopping);
            if (context.passThrough)
            {
                rc = runCallers(db, statement, context, waitLeft, deadline, error);
            }
            else
            {
                std::unique_lock<std::timed_mutex> lock(SqlUtils::transactionLock(), std::defer_lock);
                bool locked = false;
                {
                    const SqlUtils::TransactionWaiter waiting;
                    locked = waitLeft > 0 ? tryLockFor(lock, std::chrono::milliseconds(waitLeft / 1000000u))
                                          : lock.try_lock();
                }
                if (!locked)
                {
                    rc = SQLITE_BUSY;
                    error = "database busy [dberror=" + std::to_string(rc) + "]";
                }
                else
                {
                    rc = runLocked(db, statement, context, deadline, error);
                }
            }
            // A statement can pass its limit inside one call, where the handler is not asked; past
            // it the heap budget refuses every allocation.
            if ((rc == SQLITE_OK || rc == SQLITE_NOMEM) && deadline.passed())
            {
                rc = SQLITE_INTERRUPT;
                error = std::string(sqlite3_errstr(rc)) + " [dberror=" + std::to_string(rc) + "]";
            }
        }

        return rc == SQLITE_OK ? context.answer.success(millisecondsSince(began))
                               : TimelineAnswer::failure(error, millisecondsSince(began));
    }
}

std::string Timeline::query(const char* parametersJson) { return query(parametersJson, Utils::getTickNanos()); }

std::string Timeline::query(const char* parametersJson, uint64_t began)
{
    // Reserved first, so that the answer to a failed allocation needs none.
    std::string outOfMemory;
    outOfMemory.reserve(TimelineAnswer::kOutOfMemoryCapacity);
    try
    {
        return answer(_groupId, _settings, parametersJson, began);
    }
    catch (const std::bad_alloc&)
    {
        // Whatever the statement held is gone with the frames that held it, none of which
        // allocates as it goes; the caller still gets an answer.
        TimelineAnswer::outOfMemory(outOfMemory, millisecondsSince(began));
        return outOfMemory;
    }
}

void Timeline::queryLater(std::string parametersJson, QueryAnswer done)
{
    const uint64_t began = Utils::getTickNanos();
    auto shared = std::make_shared<QueryAnswer>(std::move(done));
    TaskExecutor* queue = _settings.queryQueue;
    const bool queued = queue != nullptr && queue->submit(
                                                "timelineQuery",
                                                [self = ReferencePtr<Timeline>(this), json = std::move(parametersJson),
                                                 shared, began] { (*shared)(self->query(json.c_str(), began)); },
                                                TaskExecutor::kBounded);
    if (!queued)
    {
        (*shared)(failure(SQLITE_BUSY, "database busy", began));
    }
}
