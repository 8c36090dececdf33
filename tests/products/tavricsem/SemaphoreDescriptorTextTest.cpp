/*
 * Checks buildSemaphoreDescriptor() against the same descriptor built as a JSON document and
 * dumped. Each row fills a record directly, with no request involved, and sets the host clock,
 * from which the protocol takes the "ts" value. The rows aim at places where hand-written JSON can
 * differ: separators between owners, the largest integers, escapes and zero bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavricsem/SemaphoreProtocol.h"

namespace
{
    // Only the clock matters here; the other two methods exist because the interface requires
    // them.
    class ClockHost : public ISemaphoreProtocolHost
    {
    public:
        uint64_t getNowMs() override { return nowMs; }
        bool isTrackedGroup(const std::string&) override { return true; }
        void sendDescriptor(const std::string&, const std::string&) override {}

        uint64_t nowMs = 0;
    };

    // The descriptor as the project's JSON document writer gives it: the reference the direct
    // writer must match byte for byte.
    std::string documentDescriptor(const SemaphoreProtocol::SemaphoreRecord& record, uint64_t ts)
    {
        // Starting from an explicit array makes a record without owners give "o":[] and not null.
        nlohmann::json owners = nlohmann::json::array();
        for (const auto& t : record.owners)
            owners.push_back({{"t", t.token}, {"u", t.refreshDeadlineMs}});
        // The library keeps object keys sorted, so the order written here does not matter: the
        // text comes out as i, o, ts, ty, w, x, and the direct writer has to use that order too.
        return nlohmann::json{{"tvsem",
                               {{"ty", 0},
                                {"ts", ts},
                                {"i", record.id},
                                {"x", record.maxOwners},
                                {"w", static_cast<uint64_t>(record.waiting.size())},
                                {"o", std::move(owners)}}}}
            .dump();
    }

    SemaphoreProtocol::RemoteToken token(const std::string& text, uint64_t deadline)
    {
        SemaphoreProtocol::RemoteToken t;
        t.token = text;
        t.refreshDeadlineMs = deadline;
        return t;
    }

    // Gives 33 bytes: 0x00 to 0x1F, then 0x7F. They are pushed one at a time because a string
    // built from a literal would end at the leading zero byte. JSON requires escapes for the first
    // 32 but not for 0x7F.
    std::string everyControlByte()
    {
        std::string text;
        for (int c = 0; c < 0x20; ++c)
            text.push_back(static_cast<char>(c));
        return text + "\x7f";
    }

    TEST(SemaphoreDescriptorText, DescriptorMatchesTheDocumentWriterByteForByte)
    {
        struct Row
        {
            const char* what;
            std::string id;
            uint16_t maxOwners;
            std::vector<SemaphoreProtocol::RemoteToken> owners;
            size_t waiting;
            uint64_t ts;
        };
        // Texts with a zero byte are built with an explicit length; without it "A\0B" would shrink
        // to "A" and the row would test nothing. The row beyond ASCII holds UTF-8 sequences of
        // two, three and four bytes, which the document writer copies unescaped.
        const std::vector<Row> rows = {
            {"no owner", "DOOR", 1, {}, 0, 16000},
            {"one owner, waiters", "DOOR", 1, {token("A1", 13000)}, 2, 10000},
            {"several owners", "S", 3, {token("C", 6100), token("A", 6000), token("B", 0)}, 7, 1100},
            {"largest numbers", "MAX", UINT16_MAX, {token("T", UINT64_MAX)}, 100000, UINT64_MAX},
            {"escapes", "Q\"U\\O/TE", 2, {token("TAB\tNL\nCR\rBS\bFF\f", 1), token(everyControlByte(), 2)}, 1, 3},
            {"NUL inside", std::string("A\0B", 3), 1, {token(std::string("\0", 1), 5)}, 0, 5},
            {"beyond ASCII", "\xC3\x89T\xC3\x89", 1, {token("\xE2\x82\xAC\xF0\x9F\x94\x92", 9)}, 0, 9},
            {"empty texts", "", 0, {token("", 0)}, 0, 0},
        };
        ClockHost host;
        SemaphoreProtocol protocol(host, {});
        for (const Row& row : rows)
        {
            SemaphoreProtocol::SemaphoreRecord record;
            record.id = row.id;
            record.maxOwners = row.maxOwners;
            record.owners = row.owners;
            // Only the number of waiting tokens reaches the descriptor, so default-made ones are
            // enough.
            record.waiting.resize(row.waiting);
            // The clock must be set before the build, since the reference receives the same value
            // as its "ts".
            host.nowMs = row.ts;
            EXPECT_EQ(protocol.buildSemaphoreDescriptor(record), documentDescriptor(record, row.ts)) << row.what;
        }
    }
} // namespace
