// Semaphore requests through the protocol core, from several groups and nodes over time. Every
// descriptor sent, and every semaphore it names, lists no more owners than its maximum and no
// token twice.
//
//   input  := settings(1: bit 0 sender check) record*
//   record := group(1: bits 0-1 which, bit 7 not a JSON blob) node(1) seconds(1)
//             length(2, big-endian) payload

#include <algorithm>
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "configuration/base/JsonNesting.h"
#include "tavricsem/SemaphoreProtocol.h"

namespace
{
    // Supplies the protocol's clock and group list and checks each descriptor as it is sent, so a
    // broken one stops the run at the send itself rather than at the later record checks.
    class Host : public ISemaphoreProtocolHost
    {
    public:
        uint64_t getNowMs() override { return nowMs; }
        bool isTrackedGroup(const std::string& groupId) override { return groupId != "untracked"; }
        void sendDescriptor(const std::string&, const std::string& descriptorJson) override
        {
            // The lookups use at(), which throws on a missing key instead of supplying a default.
            const nlohmann::json descriptor = ConfigurationObjects::parseJson(descriptorJson);
            const nlohmann::json& body = descriptor.at("tvsem");
            const nlohmann::json& owners = body.at("o");
            FUZZ_CHECK(owners.size() <= body.at("x").get<uint64_t>());
            std::set<std::string> tokens;
            for (const nlohmann::json& owner : owners)
                FUZZ_CHECK(tokens.insert(owner.at("t").get<std::string>()).second);
            // Ids are only ever added, so a semaphore stays under watch after the record that
            // named it.
            ids.insert(body.at("i").get<std::string>());
        }

        uint64_t nowMs = 1000;
        std::set<std::string> ids;
    };

    // One token set serves both loops, so a token that owns and also waits fails, just as one
    // listed twice among the owners does.
    void checkRecord(const SemaphoreProtocol::SemaphoreRecord& record)
    {
        FUZZ_CHECK(record.owners.size() <= record.maxOwners);
        std::set<std::string> tokens;
        for (const auto& token : record.owners)
            FUZZ_CHECK(tokens.insert(token.token).second);
        for (const auto& token : record.waiting)
            FUZZ_CHECK(tokens.insert(token.token).second);
        FUZZ_CHECK(
            std::is_sorted(record.waiting.begin(), record.waiting.end(), SemaphoreProtocol::MY_WAITING_TOKEN_SORTER));
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char* const kGroups[] = {"G1", "G2", "G3", "untracked"};
    // The second and third ids differ only in letter case, and the last is empty.
    static const char* const kNodes[] = {"{aaaaaaaa-0000-4000-8000-000000000001}",
                                         "{BBBBBBBB-0000-4000-8000-000000000002}",
                                         "{bbbbbbbb-0000-4000-8000-000000000002}", ""};
    Fuzz::installLogger();
    Fuzz::InputReader input(data, size);
    Host host;
    SemaphoreProtocol protocol(host, SemaphoreProtocol::Settings{(input.byte() & 0x01) != 0, {}});
    while (input.restSize() > 0)
    {
        const uint8_t group = input.byte();
        const uint8_t node = input.byte();
        // The clock moves before the blob is delivered and never runs back: a byte of 60 adds
        // 60000 ms, and 0 keeps two records at the same instant.
        host.nowMs += uint64_t(input.byte()) * 1000;
        const size_t length = input.take(input.u16());
        // The view is taken before the loop below moves the reader past the payload.
        const std::string_view payload(reinterpret_cast<const char*>(input.rest()), length);
        for (size_t i = 0; i < length; ++i)
            input.byte();

        // A group byte of 0x82 sends to G3 with payload type 3; 0x02 sends the same payload as a
        // JSON blob.
        const uint32_t payloadType = (group & 0x80) != 0 ? 3 : SemaphoreProtocol::kJsonBlobPayloadType;
        protocol.onBlobReceived(kGroups[group & 0x03], kNodes[node & 0x03], payloadType, payload);
        protocol.processSemaphores();
        // Checks every id seen so far, since moving the clock can affect semaphores this record
        // does not name. An id without a record is skipped.
        for (const std::string& id : host.ids)
        {
            if (const auto* record = protocol.findRecord(id))
                checkRecord(*record);
        }
    }
    return 0;
}
