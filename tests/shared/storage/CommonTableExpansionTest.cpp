#include <gtest/gtest.h>

#include <string>

#include "shared/storage/CommonTableExpansion.h"

TEST(CommonTableExpansionTest, CountsTheCopiesAPrepareWouldMake)
{
    std::string chain = "WITH c0 AS (SELECT 1 AS a)";
    for (int i = 1; i <= 40; ++i)
        chain += ", c" + std::to_string(i) + " AS (SELECT * FROM c" + std::to_string(i - 1) + " x, c" +
                 std::to_string(i - 1) + " y)";
    chain += " SELECT * FROM c40";
    // The same chain written last-first: SQLite resolves a name against the whole WITH list.
    std::string backwards = "WITH c16 AS NOT MATERIALIZED (SELECT * FROM c15 x, c15 y)";
    for (int i = 15; i >= 1; --i)
        backwards += ", c" + std::to_string(i) + " AS NOT MATERIALIZED (SELECT x.a a FROM c" + std::to_string(i - 1) +
                     " x, c" + std::to_string(i - 1) + " y)";
    backwards += ", c0 AS NOT MATERIALIZED (SELECT 1 AS a) SELECT count(*) FROM c16";
    struct Case
    {
        std::string sql;
        uint64_t copies;
    };
    const Case cases[] = {
        {"SELECT * FROM timeline_events", 0},
        {"WITH a AS (SELECT 1) SELECT * FROM a", 1},
        {"WITH a AS (SELECT 1), b AS NOT MATERIALIZED (SELECT * FROM a x, a y) SELECT * FROM b, b", 6},
        {"WITH a(n) AS MATERIALIZED (SELECT 1), b AS (SELECT * FROM a JOIN a JOIN a) SELECT * FROM b", 4},
        // A recursive definition's own name copies nothing.
        {"WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT * FROM c", 1},
        // Names are matched quoted or not, in any case; literals and comments are not names.
        {"WITH a AS (SELECT 1) SELECT * FROM \"A\", [a], `a`, A", 4},
        {"WITH a AS (SELECT 1) SELECT 'a', 'it''s a' /* a a */ -- a\n FROM a", 1},
        // A nested definition counts where it is named.
        {"WITH a AS (SELECT 1), b AS (WITH i AS (SELECT * FROM a, a) SELECT * FROM i, i) SELECT * FROM b", 7},
        // A later definition of a name stands for it from there on.
        {"WITH a AS (SELECT 1) SELECT * FROM (WITH a AS (SELECT 2), b AS (SELECT * FROM a, a) SELECT * FROM b), a", 4},
        {chain, CommonTableExpansion::kSaturated},
        {backwards, (uint64_t{1} << 17) - 1},
        {"WITH b AS (SELECT * FROM a, a), a AS (SELECT 1) SELECT * FROM b", 3},
        // A circular pair (which SQLite refuses) ends the count rather than looping.
        {"WITH a AS (SELECT * FROM b), b AS (SELECT * FROM a) SELECT * FROM a", 2},
        // Of two definitions of one name the dearer counts.
        {"WITH a AS (SELECT 1) SELECT * FROM (WITH a AS (SELECT * FROM b, b), b AS (SELECT 2) SELECT * FROM a)", 3},
        // Unfinished texts end where they end.
        {"WITH a AS (SELECT * FROM a", 0},
        {"WITH a AS (SELECT 1) SELECT \"a", 1},
        {"WITH", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.copies, CommonTableExpansion::copiesToPrepare(c.sql)) << c.sql.substr(0, 120);
}
