#include <gtest/gtest.h>

#include <sys/stat.h>

#include "shared/timeline/TimelineIndex.h"
#include "shared/timeline/TimelineTestSupport.h"

namespace
{
    // Six rows of group "grp" (one still open, two transmitted audio) and one of another group.
    class TimelineQueryTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            timeline = store.start().allocateTimeline("grp", "Group");
            add("e1", "grp", 1, 1, 100, false, "alice", "{AAAA0000-0000-4000-8000-000000000001}");
            add("e2", "grp", 1, 2, 200, false, "bob", "");
            add("e3", "grp", 1, 2, 300, false, "x", "");
            add("e4", "grp", 3, 0, 400, false, "", "");
            add("e5", "grp", 1, 1, 500, true, "alice", "");
            add("e6", "grp", 3, 0, 600, false, "", "");
            add("o1", "other", 3, 0, 700, false, "", "");
        }

        void add(const char* id, const char* group, uint32_t type, uint32_t direction, uint64_t started, bool open,
                 const char* alias, const char* nodeId)
        {
            TimelineEvent event;
            ASSERT_TRUE(event.deserialize(nlohmann::json{
                {"tavricEvent", {{"id", id}, {"type", type}, {"started", started}, {"ended", open ? 0 : started + 50}}}}
                                              .dump()
                                              .c_str()));
            event.groupId.set(group);
            event.direction.set(direction);
            event.alias.set(alias);
            event.nodeId.set(nodeId);
            TimelineIndex::Row row = event.indexRow(event.toJsonString(true));
            row.inProgress = open;
            EXPECT_EQ(SQLITE_DONE, TimelineIndex::write(store.db(), row, true));
        }

        std::vector<std::string> idsOf(const nlohmann::json& result)
        {
            std::vector<std::string> ids;
            for (const auto& event : result.at("events"))
                ids.push_back(event.at("id"));
            return ids;
        }

        TimelineTest::Store store;
        ReferencePtr<Timeline> timeline;
    };
}

TEST_F(TimelineQueryTest, FiltersSelectAndOrderTheGroupsEvents)
{
    struct Case
    {
        const char* parameters;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"", {"e6", "e4", "e3", "e2", "e1"}},
        {"not json", {"e6", "e4", "e3", "e2", "e1"}},
        {R"({"maxCount":0,"onlyCommitted":false})", {"e1", "e2", "e3", "e4", "e5", "e6"}},
        {R"({"maxCount":2,"mostRecentFirst":true})", {"e6", "e4"}},
        {R"({"onlyType":1,"onlyDirection":2})", {"e2", "e3"}},
        {R"({"onlyAlias":"alice","onlyCommitted":false})", {"e1", "e5"}},
        {R"({"onlyAlias":"x' OR '1'='1"})", {}},
        {R"({"onlyNodeId":"{aaaa0000-0000-4000-8000-000000000001}"})", {"e1"}},
        {R"({"startedOnOrAfter":200,"endedOnOrBefore":450})", {"e2", "e3", "e4"}},
    };
    for (const Case& c : cases)
    {
        const auto result = nlohmann::json::parse(timeline->query(c.parameters));
        ASSERT_TRUE(result.at("success").get<bool>()) << c.parameters << result;
        EXPECT_EQ(c.ids, idsOf(result)) << c.parameters;
        EXPECT_EQ(c.ids.size(), result.at("count").get<size_t>()) << c.parameters;
        EXPECT_TRUE(result.at("execMs").is_number()) << c.parameters;
    }
    const auto all = nlohmann::json::parse(timeline->query(""));
    EXPECT_EQ(100u, all.at("started").get<uint64_t>());
    EXPECT_EQ(650u, all.at("ended").get<uint64_t>());
    EXPECT_EQ(1u, store.logger.linesStartingWith("E/Timeline: cannot deserialize query parameters").size());
}

TEST_F(TimelineQueryTest, CallersOwnStatementNeverChangesTheDatabaseNorMakesFiles)
{
    const std::string attached = store.root.file("attached.db");
    struct Case
    {
        std::string sql;
        bool success;
    };
    const Case cases[] = {
        {"DELETE FROM timeline_events", true},
        {"COMMIT; DELETE FROM timeline_events", false},
        {"DELETE FROM timeline_events; SELECT 1", false},
        {"ATTACH DATABASE '" + attached + "' AS x", false},
        {"PRAGMA journal_mode = OFF", false},
        {"SAVEPOINT s", false},
        {"SELEC event_id FROM timeline_events", false},
    };
    for (const Case& c : cases)
    {
        const auto result = nlohmann::json::parse(timeline->query(nlohmann::json{{"sql", c.sql}}.dump().c_str()));
        EXPECT_EQ(c.success, result.at("success").get<bool>()) << c.sql << result;
        if (c.success)
        {
            EXPECT_EQ(nlohmann::json::array(), result.at("records")) << c.sql;
            EXPECT_EQ(0, result.at("count")) << c.sql;
        }
        else
        {
            EXPECT_NE(std::string::npos, result.at("errorMessage").get<std::string>().find("[dberror=")) << c.sql;
            EXPECT_FALSE(result.contains("records")) << c.sql;
        }
        EXPECT_EQ(7u, store.rows()) << c.sql;
    }
    struct stat info;
    EXPECT_NE(0, stat(attached.c_str(), &info));

    const auto read = nlohmann::json::parse(
        timeline->query(R"({"sql":"SELECT event_id, node_id, alias FROM timeline_events WHERE alias = 'bob'"})"));
    ASSERT_TRUE(read.at("success").get<bool>());
    EXPECT_EQ((nlohmann::json::array({{{"event_id", "e2"}, {"node_id", ""}, {"alias", "bob"}}})), read.at("records"));
}

TEST(TimelineQueryNoDatabaseTest, EveryQueryFails)
{
    RecordingLogger logger;
    ReferencePtr<Timeline> timeline = makeReferenced<Timeline>("grp", "Group");
    const auto result = nlohmann::json::parse(timeline->query(""));
    EXPECT_FALSE(result.at("success").get<bool>());
    EXPECT_EQ(" [dberror=21]", result.at("errorMessage"));
    EXPECT_TRUE(result.contains("execMs"));
}
