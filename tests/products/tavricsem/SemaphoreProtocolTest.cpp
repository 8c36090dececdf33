/*
 * Drives SemaphoreProtocol through its two entry points, a received blob and a periodic sweep,
 * with a clock that moves only when a test sets it. Requests are built as JSON text, and the
 * descriptors the protocol sends are collected by the fake host and compared as exact text, group
 * and order included. A request also runs a sweep, so one call can lapse, promote and announce
 * tokens. Taking the sent list empties it, so each check sees only what happened since the
 * previous one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "shared/LogLines.h"
#include "shared/base/LogRateLimiter.h"
#include "shared/runtime/TaskExecutor.h"
#include "tavricsem/SemaphoreProtocol.h"

namespace
{
    using Sent = std::vector<std::pair<std::string, std::string>>;

    constexpr const char* kNodeA = "{aaaaaaaa-0000-4000-8000-000000000001}";
    constexpr const char* kNodeB = "{bbbbbbbb-0000-4000-8000-000000000002}";

    // Decides what the protocol sees of the outside: the time, which groups count as tracked, and
    // where descriptors go. G1 to G3 are tracked from the start, so any other name stands for a
    // foreign group.
    class FakeHost : public ISemaphoreProtocolHost
    {
    public:
        uint64_t getNowMs() override { return nowMs; }
        bool isTrackedGroup(const std::string& groupId) override { return tracked.count(groupId) != 0; }
        void sendDescriptor(const std::string& groupId, const std::string& descriptorJson) override
        {
            sent.emplace_back(groupId, descriptorJson);
        }

        Sent take()
        {
            Sent out;
            out.swap(sent);
            return out;
        }

        uint64_t nowMs = 0;
        std::set<std::string> tracked{"G1", "G2", "G3"};
        Sent sent;
    };

    // The stamp is fixed at 500000, far from the test clock, and the expiry is given relative to
    // it. The protocol uses only the difference: with esMinusTs 3000, a request that arrives at
    // 1000 expires at 1000 + (503000 - 500000) = 4000.
    std::string acquire(const std::string& id, const std::string& token, int x, int p, int r, int64_t esMinusTs)
    {
        const int64_t ts = 500000;
        return R"({"tvsem":{"ty":1,"i":")" + id + R"(","t":")" + token + R"(","x":)" + std::to_string(x) + R"(,"p":)" +
               std::to_string(p) + R"(,"r":)" + std::to_string(r) + R"(,"ts":)" + std::to_string(ts) + R"(,"es":)" +
               std::to_string(ts + esMinusTs) + R"(,"us":7}})";
    }

    std::string release(const std::string& id, const std::string& token)
    {
        return R"({"tvsem":{"ty":2,"i":")" + id + R"(","t":")" + token + R"("}})";
    }

    // The keys stand in the sorted order the protocol writes, since the comparison is by text.
    // `owners` is the inside of the array: empty for none, or owner() results joined with commas.
    std::string descriptor(uint64_t ts, const std::string& id, int x, int w, const std::string& owners)
    {
        return R"({"tvsem":{"i":")" + id + R"(","o":[)" + owners + R"(],"ts":)" + std::to_string(ts) +
               R"(,"ty":0,"w":)" + std::to_string(w) + R"(,"x":)" + std::to_string(x) + "}}";
    }

    std::string owner(const std::string& token, uint64_t deadline)
    {
        return R"({"t":")" + token + R"(","u":)" + std::to_string(deadline) + "}";
    }

    // Reduces a list to its token texts, so a check covers membership and order without the
    // deadlines.
    std::vector<std::string> tokens(const std::vector<SemaphoreProtocol::RemoteToken>& list)
    {
        std::vector<std::string> out;
        for (const auto& t : list)
            out.push_back(t.token);
        return out;
    }

    class SemaphoreProtocolTest : public ::testing::Test
    {
    protected:
        void send(uint64_t now, const std::string& group, const std::string& payload, const char* node = kNodeA)
        {
            // The clock is set first because the protocol asks the host for the time while it
            // handles the blob.
            host.nowMs = now;
            protocol.onBlobReceived(group, node, SemaphoreProtocol::kJsonBlobPayloadType, payload);
        }
        void tick(uint64_t now)
        {
            host.nowMs = now;
            protocol.processSemaphores();
        }
        const SemaphoreProtocol::SemaphoreRecord& record(const std::string& id)
        {
            const SemaphoreProtocol::SemaphoreRecord* r = protocol.findRecord(id);
            // A missing record fails the test without ending it, as ASSERT macros cannot be used
            // in a function that returns a value. The empty static record then gives the caller
            // something valid to read.
            EXPECT_NE(r, nullptr) << id;
            static const SemaphoreProtocol::SemaphoreRecord none;
            return r != nullptr ? *r : none;
        }

        RecordingLogger logger;
        FakeHost host;
        SemaphoreProtocol::Settings settings;
        // Has to stay below host and settings: members are initialized in declaration order, and
        // this one is built from both.
        SemaphoreProtocol protocol{host, settings};
    };

    // The full life of one semaphore: creation, a waiting token, refresh, pre-emption, release,
    // expiry with promotion, the last release, the dead mark and the removal.
    TEST_F(SemaphoreProtocolTest, SemaphoreProtocolWorkedExampleByteForByte)
    {
        // One request or tick with the exact descriptors it must cause; an empty `expected`
        // demands silence.
        struct Step
        {
            uint64_t now;
            std::string group; // empty: a tick
            std::string payload;
            Sent expected;
        };
        // A1 refreshes at 12000, which moves its deadline to 12000 + 3000 = 15000. C1 pushes it
        // out at 12500, and when C1 releases at 13000, A1 returns with 15000 unchanged. G3 still
        // hears of that release although its only token is gone. At 14990 nothing is due; at
        // exactly 15000 A1 lapses and B1 takes over until 15000 + 3000 = 18000, all in one tick.
        const std::vector<Step> steps = {
            {10000,
             "G1",
             acquire("door", "a1", 1, 1, 3000, 20000),
             {{"G1", descriptor(10000, "DOOR", 1, 0, owner("A1", 13000))}}},
            {10010, "", "", {}},
            {10100, "G2", acquire("door", "b1", 1, 1, 3000, 5000), {}},
            {12000,
             "G1",
             acquire("door", "a1", 1, 1, 3000, 20000),
             {{"G1", descriptor(12000, "DOOR", 1, 1, owner("A1", 15000))},
              {"G2", descriptor(12000, "DOOR", 1, 1, owner("A1", 15000))}}},
            {12500,
             "G3",
             acquire("door", "c1", 1, 5, 1000, 20000),
             {{"G1", descriptor(12500, "DOOR", 1, 2, owner("C1", 13500))},
              {"G2", descriptor(12500, "DOOR", 1, 2, owner("C1", 13500))},
              {"G3", descriptor(12500, "DOOR", 1, 2, owner("C1", 13500))}}},
            {13000,
             "G3",
             release("door", "c1"),
             {{"G1", descriptor(13000, "DOOR", 1, 1, owner("A1", 15000))},
              {"G2", descriptor(13000, "DOOR", 1, 1, owner("A1", 15000))},
              {"G3", descriptor(13000, "DOOR", 1, 1, owner("A1", 15000))}}},
            {14990, "", "", {}},
            {15000,
             "",
             "",
             {{"G1", descriptor(15000, "DOOR", 1, 0, owner("B1", 18000))},
              {"G2", descriptor(15000, "DOOR", 1, 0, owner("B1", 18000))}}},
            {15010, "G2", R"({"tvsem":{"ty":3}})", {}},
            {16000, "G2", release("door", "b1"), {{"G2", descriptor(16000, "DOOR", 1, 0, "")}}},
            {16010, "", "", {}},
        };
        for (size_t i = 0; i < steps.size(); ++i)
        {
            const Step& step = steps[i];
            if (step.group.empty())
                tick(step.now);
            else
                send(step.now, step.group, step.payload);
            // Taken at every step, so a descriptor sent too early fails at its own step and not at
            // a later one.
            EXPECT_EQ(host.take(), step.expected) << "step " << i << " at " << step.now;
        }

        ASSERT_NE(protocol.findRecord("DOOR"), nullptr);
        // Removal takes two ticks after the last release: the one at 16010 marks the empty record
        // dead, the one at 16020 erases it and logs the line.
        EXPECT_TRUE(protocol.findRecord("DOOR")->dead);
        EXPECT_TRUE(findLines(logger, "D/KPXServer: ", "removing dead semaphore").empty());
        tick(16020);
        EXPECT_TRUE(host.take().empty());
        EXPECT_EQ(protocol.findRecord("DOOR"), nullptr);
        EXPECT_EQ(findLines(logger, "D/KPXServer: ", "removing dead semaphore").size(), 1u);
        EXPECT_EQ(findLines(logger, "D/KPXServer: removing dead semaphore 'DOOR'").size(), 1u);
    }

    // A malformed request changes nothing, runs no sweep (the due expiry stays pending) and gives
    // exactly one error line.
    TEST_F(SemaphoreProtocolTest, SemaphoreProtocolMalformedRequestsChangeNothing)
    {
        struct Row
        {
            const char* what;
            std::string payload;
            const char* error;
        };
        // Shared by the rows whose text is valid JSON but whose fields are missing or of the wrong
        // type.
        const char* failed = "onGroupBlobReceived: failed to process message";
        const std::vector<Row> rows = {
            {"not JSON", R"({"tvsem":{"ty":3})", "onGroupBlobReceived: cannot parse blob content JSON"},
            {"comment", R"({"tvsem":{"ty":3}} /* why */)", "onGroupBlobReceived: cannot parse blob content JSON"},
            {"NUL inside", std::string(R"({"tvsem":{"ty":3}})") + '\0' + "garbage",
             "onGroupBlobReceived: cannot parse blob content JSON"},
            {"NUL at the end", std::string(R"({"tvsem":{"ty":3}})") + '\0',
             "onGroupBlobReceived: cannot parse blob content JSON"},
            {"message not an object", R"([{"tvsem":{"ty":3}}])", failed},
            {"tvsem not an object", R"({"tvsem":[3]})", failed},
            {"ty a string", R"({"tvsem":{"ty":"3"}})", failed},
            {"ty missing", R"({"tvsem":{"i":"DOOR"}})", failed},
            {"ty 7", R"({"tvsem":{"ty":7}})", "onGroupBlobReceived: unknown message type 7"},
            {"i a number in a query", R"({"tvsem":{"ty":3,"i":5}})", failed},
            {"release without t", R"({"tvsem":{"ty":2,"i":"door"}})", failed},
            {"ts true", R"({"tvsem":{"ty":1,"i":"new","t":"n1","x":1,"p":1,"r":1,"ts":true,"es":9,"us":0}})", failed},
            {"x missing", R"({"tvsem":{"ty":1,"i":"new","t":"n1","p":1,"r":1,"ts":1,"es":9,"us":0}})", failed},
            {"update without us", R"({"tvsem":{"ty":1,"i":"door","t":"c1","x":1,"p":9,"r":1,"ts":1,"es":99999}})",
             failed},
        };

        // A1 becomes the owner with deadline 1000 + 1000 = 2000, and B1 and C1 wait behind it in
        // order of arrival.
        send(1000, "G1", acquire("door", "a1", 1, 1, 1000, 60000));
        send(1000, "G1", acquire("door", "b1", 1, 1, 1000, 60000));
        send(1000, "G1", acquire("door", "c1", 1, 1, 1000, 60000));
        host.take();
        uint64_t now = 5000; // A1's deadline has passed: only a sweep would notice
        for (const Row& row : rows)
        {
            now += LogRateLimiter::kDefaultSpacingMs; // each kind of line is written once a second
            host.nowMs = now;
            // Remembers how many lines exist, so that the search below covers this row's lines
            // only.
            const size_t mark = logger.lines().size();
            protocol.onBlobReceived("G1", kNodeA, SemaphoreProtocol::kJsonBlobPayloadType, row.payload);
            EXPECT_TRUE(host.take().empty()) << row.what;
            // Comparing the whole list, and not searching for one text, also fails on a second
            // error line.
            EXPECT_EQ(findLines(logger, "E/", "", mark),
                      std::vector<std::string>{std::string("E/KPXServer: ") + row.error})
                << row.what;
            EXPECT_EQ(protocol.semaphoreCount(), 1u) << row.what;
            const auto& door = record("DOOR");
            EXPECT_EQ(tokens(door.owners), std::vector<std::string>{"A1"}) << row.what;
            EXPECT_EQ(tokens(door.waiting), (std::vector<std::string>{"B1", "C1"})) << row.what;
            // The last row asks for priority 9 for the waiting C1 but lacks "us". Priority 1 here
            // shows that a request is checked completely before any field of the token changes.
            EXPECT_EQ(door.waiting[1].priority, 1) << row.what;
        }
    }

    // Numbers are converted to the field's width with the fraction dropped and out-of-range values
    // wrapped; "ty", "x", "p", "r" and "us" take booleans as 1 and 0.
    TEST_F(SemaphoreProtocolTest, SemaphoreProtocolNumberConversion)
    {
        struct Row
        {
            const char* key;
            const char* value;
            uint64_t expected;
        };
        // 70000 becomes 70000 - 65536 = 4464 in 16 bits, and 4294967301 becomes 5 in 32 bits. A
        // fraction is cut toward zero before the wrap, so -2.7 gives -2, and 65537.5 gives 65537
        // and then 1. A number too large for any integer type, such as 1e300, gives 0.
        const std::vector<Row> rows = {
            {"x", "70000", 4464},
            {"x", "-1", 65535},
            {"x", "1.9", 1},
            {"x", "1e300", 0},
            {"x", "65537.5", 1},
            {"x", "true", 1},
            {"p", "-2.7", static_cast<uint64_t>(int64_t{-2})},
            {"p", "4294967301", 5},
            {"p", "2147483648", static_cast<uint64_t>(int64_t{INT32_MIN})},
            {"p", "false", 0},
            {"us", "-4294967297", static_cast<uint64_t>(int64_t{-1})},
            {"ts", "-1", UINT64_MAX},
            {"ts", "18446744073709551615", UINT64_MAX},
            {"ts", "1.8446744073709552e19", 0},
            {"ts", "-3.5", UINT64_MAX - 2},
        };
        int n = 0;
        for (const Row& row : rows)
        {
            // Each row uses a semaphore of its own, so no earlier token is in the way. With "x" at
            // 0 the token stays waiting; the rows that make it nonzero promote the token.
            nlohmann::json fields = {{"ty", 1},  {"i", "s" + std::to_string(n)},
                                     {"t", "t"}, {"x", 0},
                                     {"p", 0},   {"r", 1000},
                                     {"ts", 0},  {"es", 1000000},
                                     {"us", 0}};
            // Parsing the text keeps the kind of number a sender would produce: signed, unsigned,
            // floating point or boolean.
            fields[row.key] = nlohmann::json::parse(row.value);
            send(100, "G1", nlohmann::json{{"tvsem", fields}}.dump());
            const auto& rec = record("S" + std::to_string(n++));
            ASSERT_EQ(rec.waiting.size() + rec.owners.size(), 1u) << row.key << "=" << row.value;
            // Which list holds the token depends on the converted "x", so both are considered; the
            // assertion above guarantees that one of them is not empty.
            const auto& token = rec.waiting.empty() ? rec.owners[0] : rec.waiting[0];
            const std::string key = row.key;
            // Signed fields go through int64_t so that the sign is extended the same way as in the
            // table: -2 compares as 2^64 - 2 on both sides.
            const uint64_t got = key == "x"    ? rec.maxOwners
                                 : key == "p"  ? static_cast<uint64_t>(int64_t{token.priority})
                                 : key == "us" ? static_cast<uint64_t>(int64_t{token.us})
                                               : token.ts;
            EXPECT_EQ(got, row.expected) << row.key << "=" << row.value;
        }
    }

    // A pre-emption needs a strictly higher priority. Were equal priority enough, two clients
    // could keep taking the semaphore from each other with every request.
    TEST_F(SemaphoreProtocolTest, SemaphoreProtocolEqualPriorityNeverPreempts)
    {
        send(1000, "G1", acquire("s", "a", 1, 1, 5000, 60000));
        send(1100, "G1", acquire("s", "b", 1, 1, 5000, 60000));
        tick(1200);
        EXPECT_EQ(tokens(record("S").owners), std::vector<std::string>{"A"});
        EXPECT_EQ(tokens(record("S").waiting), std::vector<std::string>{"B"});
    }

    // Owners are chosen anew from all tokens by priority and then by arrival. With two places, C
    // at priority 5 comes first and A, the earlier of the equal two, keeps the other, so B goes
    // back to waiting.
    TEST_F(SemaphoreProtocolTest, SemaphoreProtocolHigherPriorityPreemptsAllOwners)
    {
        send(1000, "G1", acquire("s", "a", 2, 1, 5000, 60000));
        send(1000, "G1", acquire("s", "b", 2, 1, 5000, 60000));
        host.take();
        send(1100, "G2", acquire("s", "c", 2, 5, 5000, 60000));
        EXPECT_EQ(tokens(record("S").owners), (std::vector<std::string>{"C", "A"}));
        EXPECT_EQ(tokens(record("S").waiting), std::vector<std::string>{"B"});
        // A keeps the deadline of its first promotion.
        EXPECT_EQ(host.take(), (Sent{{"G1", descriptor(1100, "S", 2, 1, owner("C", 6100) + "," + owner("A", 6000))},
                                     {"G2", descriptor(1100, "S", 2, 1, owner("C", 6100) + "," + owner("A", 6000))}}));
    }

    // With a maximum of 0 the token can only wait. It expires at 1000 + 3000 = 4000, still there
    // at 3990, and its lapse is announced although there was never an owner.
    TEST_F(SemaphoreProtocolTest, SemaphoreProtocolNoOwnersNeverPromotes)
    {
        send(1000, "G1", acquire("s", "a", 0, 9, 5000, 3000));
        EXPECT_TRUE(host.take().empty());
        tick(3990);
        EXPECT_TRUE(record("S").owners.empty());
        EXPECT_TRUE(host.take().empty());
        tick(4000);
        EXPECT_EQ(host.take(), (Sent{{"G1", descriptor(4000, "S", 0, 0, "")}}));
    }

    // An expiry equal to the stamp leaves no lifetime. The sweep that the request itself runs
    // drops the token before it could be promoted, so the single descriptor shows neither owner
    // nor waiter.
    TEST_F(SemaphoreProtocolTest, SemaphoreProtocolExpiryEqualToStampLapsesAtOnce)
    {
        send(1000, "G1", acquire("s", "a", 1, 1, 5000, 0));
        EXPECT_EQ(host.take(), (Sent{{"G1", descriptor(1000, "S", 1, 0, "")}}));
    }

    // A negative refresh interval is a deadline already due, never one wrapped far into the future.
    TEST_F(SemaphoreProtocolTest, SemaphoreProtocolMostNegativeRefreshLapses)
    {
        send(1000, "G1", acquire("s", "a", 1, 1, INT32_MIN, 60000));
        // The deadline is held at the current time, 1000. The token is still announced as owner,
        // because a token promoted in a sweep is first tested for its refresh deadline in the next
        // one.
        EXPECT_EQ(host.take(), (Sent{{"G1", descriptor(1000, "S", 1, 0, owner("A", 1000))}}));
        tick(1010);
        EXPECT_EQ(host.take(), (Sent{{"G1", descriptor(1010, "S", 1, 0, "")}}));

        // A refreshing owner with a negative interval lapses in the sweep its own acquire runs.
        send(2000, "G1", acquire("t", "a", 1, 1, 1000, 60000));
        host.take();
        send(2500, "G1", acquire("t", "a", 1, 1, -2000000000, 60000));
        EXPECT_EQ(host.take(), (Sent{{"G1", descriptor(2500, "T", 1, 0, "")}}));
    }

    // Going back to waiting does not clear the deadline of 1000 + 3000 = 4000, and an acquire sent
    // while waiting does not move it. The request at 3000 therefore does not extend A to 6000: it
    // lapses at 4000, and C stays alone with 2000 + 10000 = 12000.
    TEST_F(SemaphoreProtocolTest, SemaphoreProtocolPreemptedTokenLapsesAtItsOldDeadline)
    {
        send(1000, "G1", acquire("s", "a", 1, 1, 3000, 60000));
        send(2000, "G1", acquire("s", "c", 1, 5, 10000, 60000));
        EXPECT_EQ(tokens(record("S").waiting), std::vector<std::string>{"A"});
        send(3000, "G1", acquire("s", "a", 1, 1, 3000, 60000));
        host.take();
        tick(3990);
        EXPECT_TRUE(host.take().empty());
        tick(4000);
        EXPECT_EQ(host.take(), (Sent{{"G1", descriptor(4000, "S", 1, 0, owner("C", 12000))}}));
    }

    // Owners that lapse in one tick send their descriptors in id order, whatever order the
    // semaphores came in and their deadlines fall in; the dead records go in id order too. The ids
    // include a run that always falls between the same two neighbours, which the sweep's order
    // keys can give room to only by spreading them again.
    TEST_F(SemaphoreProtocolTest, SemaphoreProtocolManyLapsesGoOutInIdOrder)
    {
        std::vector<std::string> ids = {"B", "A"};
        // Adds AZ, AZZ and so on up to 120 characters. Each sorts after the one before it and
        // ahead of B, so the free room lies between the same two keys each time.
        for (std::string squeezed = "A"; squeezed.size() < 120; ids.push_back(squeezed += "Z"))
        {}
        // 7919 shares no factor with 1000, so the 300 numbers are all different and come in a
        // scattered order: S0, S919, S838.
        for (int i = 0; i < 300; ++i)
            ids.push_back("S" + std::to_string((i * 7919) % 1000));
        // The varying interval puts deadlines out of arrival order: the fifth id is due at 1004 +
        // 2004 = 3008, the sixth at 1005 + 2000 = 3005. The last request arrives long before 3000,
        // so nothing lapses during the setup.
        for (size_t i = 0; i < ids.size(); ++i)
            send(1000 + i, "G1", acquire(ids[i], "t", 1, 1, 2000 + static_cast<int>(i % 5), 60000));
        host.take();
        // The ids are already upper case, so the protocol's case folding does not change their
        // order.
        std::vector<std::string> inOrder = ids;
        std::sort(inOrder.begin(), inOrder.end());

        // Empties the host's list, so it can be asked once for each tick.
        auto idsSent = [&] {
            std::vector<std::string> out;
            for (const auto& [group, text] : host.take())
                out.push_back(nlohmann::json::parse(text)["tvsem"]["i"].get<std::string>());
            return out;
        };
        // All deadlines have passed by 4000, so one sweep has to announce every lapse.
        tick(4000);
        EXPECT_EQ(idsSent(), inOrder);
        // The first of these ticks marks the empty records dead, the second removes them.
        tick(4010);
        tick(4020);
        EXPECT_EQ(protocol.semaphoreCount(), 0u);
        std::vector<std::string> removed;
        for (const std::string& line : findLines(logger, "D/KPXServer: removing dead semaphore '"))
            removed.push_back(line.substr(line.find('\'') + 1, line.rfind('\'') - line.find('\'') - 1));
        EXPECT_EQ(removed, inOrder);
    }

    // Ids and tokens are folded to upper case before the lookup, so the second request refreshes
    // the existing token to 2000 + 3000 = 5000 and creates neither a second semaphore nor a
    // waiter.
    TEST_F(SemaphoreProtocolTest, SemaphoreProtocolIdsAndTokensIgnoreCase)
    {
        send(1000, "G1", acquire("door", "a1", 1, 1, 3000, 60000));
        host.take();
        send(2000, "G1", acquire("DoOr", "A1", 1, 1, 3000, 60000));
        EXPECT_EQ(host.take(), (Sent{{"G1", descriptor(2000, "DOOR", 1, 0, owner("A1", 5000))}}));
        EXPECT_EQ(protocol.semaphoreCount(), 1u);
    }

    // A dead record is not revived. The acquire at 1020 disappears with the record in the sweep it
    // triggers, without a descriptor, and the client has to ask again: the request at 1030 finds
    // no record, creates a new one and gets 1030 + 3000 = 4030.
    TEST_F(SemaphoreProtocolTest, SemaphoreProtocolAcquireOnDeadRecordIsRemovedWithIt)
    {
        send(1000, "G1", acquire("s", "a", 1, 1, 3000, 60000));
        send(1000, "G1", release("s", "a"));
        tick(1010);
        ASSERT_TRUE(record("S").dead);
        host.take();
        send(1020, "G1", acquire("s", "b", 1, 1, 3000, 60000));
        EXPECT_EQ(protocol.findRecord("S"), nullptr);
        EXPECT_TRUE(host.take().empty());
        send(1030, "G1", acquire("s", "b", 1, 1, 3000, 60000));
        EXPECT_EQ(host.take(), (Sent{{"G1", descriptor(1030, "S", 1, 0, owner("B", 4030))}}));
    }

    // A token belongs to the node that acquired it. Requests from another node leave it untouched
    // and log a warning that names that node.
    TEST_F(SemaphoreProtocolTest, SemaphoreProtocolOtherNodeCannotReleaseOrRefresh)
    {
        send(1000, "G1", acquire("s", "a", 1, 1, 3000, 60000), kNodeA);
        host.take();
        const size_t mark = logger.lines().size();

        send(1500, "G1", release("s", "a"), kNodeB);
        // Had this been accepted, the deadline would be 2600 + 9000 = 11600 instead of 4000. It
        // comes 1100 ms after the refused release, so a limit of one line a second does not hide
        // the second warning.
        send(2600, "G1", acquire("s", "a", 1, 1, 9000, 60000), kNodeB);
        EXPECT_TRUE(host.take().empty());
        EXPECT_EQ(findLines(logger, "W/KPXServer: ", kNodeB, mark).size(), 2u);
        EXPECT_TRUE(findLines(logger, "D/KPXServer: ", "released", mark).empty());
        ASSERT_EQ(record("S").owners.size(), 1u);
        EXPECT_EQ(record("S").owners[0].refreshDeadlineMs, 4000u);
        EXPECT_EQ(record("S").owners[0].refreshMs, 3000);

        // The node id is compared without regard to case; the same node works from another group,
        // and the descriptor goes to the token's group.
        std::string sameNodeUpper = kNodeA;
        for (char& c : sameNodeUpper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        send(2700, "G2", release("s", "a"), sameNodeUpper.c_str());
        EXPECT_EQ(host.take(), (Sent{{"G1", descriptor(2700, "S", 1, 0, "")}}));
    }

    // Every descriptor a semaphore can produce must fit one datagram, or an owner would never
    // learn that it owns the semaphore: a token that could make it too long is refused.
    TEST_F(SemaphoreProtocolTest, SemaphoreProtocolRefusesTokensWhoseDescriptorCouldNotBeSent)
    {
        // Long enough that one such owner fits into kMaxDescriptorBytes, but two of them together
        // do not.
        const std::string longToken(1990, 'L');
        send(1000, "G1", acquire("two", longToken, 2, 1, 3000, 60000));
        ASSERT_EQ(host.sent.size(), 1u);
        EXPECT_LE(host.take()[0].second.size(), SemaphoreProtocol::kMaxDescriptorBytes);

        const size_t mark = logger.lines().size();
        // With two places both long tokens could own the semaphore at once, so the request is
        // refused on arrival, although it would fit as long as it waited.
        send(1100, "G2", acquire("two", longToken + "2", 2, 1, 3000, 60000));
        EXPECT_TRUE(host.take().empty());
        EXPECT_EQ(findLines(logger, "E/KPXServer: ", "acquire refused for semaphore [TWO]", mark).size(), 1u);
        EXPECT_EQ(tokens(record("TWO").waiting).size(), 0u);

        // The holder still refreshes; a short token still joins, since two owners then fit.
        send(1200, "G1", acquire("two", longToken, 2, 1, 3000, 60000));
        EXPECT_EQ(host.take().size(), 1u);
        send(1300, "G2", acquire("two", "short", 2, 1, 3000, 60000));
        const Sent sent = host.take();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_LE(sent[0].second.size(), SemaphoreProtocol::kMaxDescriptorBytes);
        EXPECT_EQ(record("TWO").owners.size(), 2u);

        // One owner at most: a single long token fits where two would not.
        send(1400, "G1", acquire("one", longToken + "A", 1, 1, 3000, 60000));
        // Waiting tokens appear in a descriptor only as a number, so with one place the two long
        // texts can never stand in the same descriptor.
        send(1400, "G1", acquire("one", longToken + "B", 1, 1, 3000, 60000));
        EXPECT_EQ(record("ONE").owners.size() + record("ONE").waiting.size(), 2u);
    }

    // Any node of a group can create semaphores and tokens: the table stops at its limits, where
    // what it holds still refreshes and releases, and a flood of refused requests writes one line
    // a second.
    TEST_F(SemaphoreProtocolTest, SemaphoreProtocolTableStaysWithinItsLimits)
    {
        SemaphoreProtocol::Settings limited;
        limited.limits.maxSemaphores = 3;
        limited.limits.maxTokens = 5;
        // A second protocol on the same host, since the fixture's own one was built with the
        // default limits.
        SemaphoreProtocol bounded(host, limited);
        auto sendTo = [&](uint64_t now, const std::string& payload) {
            host.nowMs = now;
            bounded.onBlobReceived("G1", kNodeA, SemaphoreProtocol::kJsonBlobPayloadType, payload);
        };
        const uint64_t hour = 3600000;
        // Only S0, S1 and S2 get in, each with one token. That leaves 5 - 3 = 2 tokens for the
        // next loop, so W0 and W1 join S0, which then holds three. The interval of an hour keeps
        // anything from lapsing meanwhile.
        for (int i = 0; i < 1000; ++i)
            sendTo(1000, acquire("s" + std::to_string(i), "t", 1, 1, hour, hour));
        EXPECT_EQ(bounded.semaphoreCount(), 3u);
        for (int i = 0; i < 1000; ++i)
            sendTo(1000, acquire("s0", "w" + std::to_string(i), 1, 1, hour, hour));
        EXPECT_EQ(bounded.tokenCount(), 5u);
        const SemaphoreProtocol::SemaphoreRecord* s0 = bounded.findRecord("S0");
        ASSERT_NE(s0, nullptr);
        EXPECT_EQ(s0->owners.size() + s0->waiting.size(), 3u);
        EXPECT_EQ(findLines(logger, "E/KPXServer: processAcquireRequest : acquire refused").size(), 1u);

        // Held tokens still refresh; a release makes room for one more.
        host.take();
        // A refresh adds no token, so the full table does not stand in its way.
        sendTo(1500, acquire("s0", "t", 1, 1, hour, hour));
        EXPECT_EQ(host.take().size(), 1u);
        sendTo(1600, release("s0", "w0"));
        sendTo(1700, acquire("s0", "late", 1, 1, hour, hour));
        EXPECT_EQ(bounded.tokenCount(), 5u);
        EXPECT_EQ(s0->waiting.back().token, "LATE");

        // The next line a second later counts what it held back.
        sendTo(2100, acquire("s9", "t", 1, 1, hour, hour));
        EXPECT_EQ(findLines(logger, "E/KPXServer: ", "more since the last line").size(), 1u);

        // Semaphores that empty leave the table and give their place to new ones.
        for (int i = 0; i < 3; ++i)
            sendTo(3000, release("s" + std::to_string(i), "t"));
        for (int i = 0; i < 4; ++i)
            sendTo(3000, release("s0", i == 0 ? "late" : "w" + std::to_string(i)));
        // Several ticks are needed, as an empty record is first marked dead and removed only by a
        // later sweep.
        for (uint64_t now = 3010; now < 3050; now += 10)
        {
            host.nowMs = now;
            bounded.processSemaphores();
        }
        EXPECT_EQ(bounded.semaphoreCount(), 0u);
        EXPECT_EQ(bounded.tokenCount(), 0u);
        sendTo(3100, acquire("fresh", "t", 1, 1, hour, hour));
        EXPECT_EQ(bounded.semaphoreCount(), 1u);
    }

    TEST_F(SemaphoreProtocolTest, SemaphoreProtocolSenderCheckCanBeSwitchedOff)
    {
        // The first setting switches the sender check off; the limits keep their defaults. Another
        // node may then release the token, and the descriptor still goes to G1, the group the
        // token was acquired from.
        SemaphoreProtocol open(host, SemaphoreProtocol::Settings{false, {}});
        host.nowMs = 1000;
        open.onBlobReceived("G1", kNodeA, 2, acquire("s", "a", 1, 1, 3000, 60000));
        host.take();
        host.nowMs = 1500;
        open.onBlobReceived("G2", kNodeB, 2, release("s", "a"));
        EXPECT_EQ(host.take(), (Sent{{"G1", descriptor(1500, "S", 1, 0, "")}}));
    }

    // Both requests are well formed, so only the group or the payload type can stop them. They are
    // dropped without an error line, since such traffic is not a fault.
    TEST_F(SemaphoreProtocolTest, SemaphoreProtocolIgnoresUntrackedGroupsAndOtherPayloadTypes)
    {
        send(1000, "G9", acquire("s", "a", 1, 1, 3000, 60000));
        host.nowMs = 1000;
        protocol.onBlobReceived("G1", kNodeA, 6, acquire("s", "a", 1, 1, 3000, 60000));
        EXPECT_TRUE(host.take().empty());
        EXPECT_EQ(protocol.semaphoreCount(), 0u);
        EXPECT_TRUE(findLines(logger, "E/").empty());
    }

    TEST_F(SemaphoreProtocolTest, SemaphoreProtocolReport)
    {
        send(1000, "G1", acquire("door", "a1", 1, 1, 3000, 60000));
        send(1000, "G1", acquire("door", "b1", 1, 1, 3000, 60000));
        std::ostringstream out;
        protocol.writeSemaphoreReport(out);
        const std::string rule(70, '=');
        // Ids are right-aligned in 56 columns: 54 spaces and "ID", or 52 and "DOOR". After the
        // counts come three parts divided by bars, here the owner A1, the waiting B1 and an empty
        // third one.
        EXPECT_EQ(out.str(), "\n" + rule + "\nSEMAPHORES\n" + rule + "\n\n" + std::string(54, ' ') +
                                 "ID  MAX  OWN WAIT O/W/R ....\n" + std::string(56, '-') + " ---- ---- ---- ....\n" +
                                 std::string(52, ' ') + "DOOR    1    1    1 A1 |B1 |\n");
    }
#ifndef NDEBUG
    // The table belongs to the service queue: touching it from any other thread ends the process.
    TEST_F(SemaphoreProtocolTest, SemaphoreProtocolRunsOnlyOnItsQueue)
    {
        TaskExecutor queue;
        // The name has to match the one expected in the death message below.
        queue.setName("kpxSrvMainQ");
        queue.start();
        protocol.setOwningQueue(&queue);
        // Waits for the task to finish, so the host's list can be read from this thread without a
        // race.
        EXPECT_TRUE(queue.submitAndWait("onGroupBlobReceived", [this] {
            protocol.onBlobReceived("G1", kNodeA, 2, acquire("s", "a", 1, 1, 3000, 60000));
        }));
        EXPECT_EQ(host.take().size(), 1u);
        // The statement runs in a child process, so this one survives and goes on to stop the
        // queue. The test is built only without NDEBUG.
        EXPECT_DEATH(protocol.processSemaphores(), "must run on the queue 'kpxSrvMainQ'");
        queue.stop();
    }
#endif
} // namespace
