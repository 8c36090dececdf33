// SAP group announcements as the SAP receiver hands them over: an accepted group written again
// and read back gives the same group, and no group id holds a byte that would break a line.

#include <string>

#include "FuzzSupport.h"
#include "configuration/policy/DiscoveryConfiguration.h"
#include "shared/discovery/SapAnnouncement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    static const std::string key = ConfigurationObjects::DiscoverySap().digestKey;
    SapAnnouncement::Received received;
    if (!SapAnnouncement::readDatagram(data, size, key, nullptr, received))
        return 0;
    FUZZ_CHECK(received.groups.empty() || !received.nodeId.empty());
    for (const auto& group : received.groups)
    {
        FUZZ_CHECK(group.id.find_first_of("\r\n ") == std::string::npos);
        const std::string line = SapAnnouncement::groupLine(group);
        if (line.empty())
            continue;
        const auto again = SapAnnouncement::buildDatagram({line}, received.nodeId, "", key, "224.2.127.254", nullptr);
        SapAnnouncement::Received reread;
        FUZZ_CHECK(SapAnnouncement::readDatagram(again.data(), again.size(), key, nullptr, reread));
        FUZZ_CHECK(reread.groups.size() == 1);
        FUZZ_CHECK(reread.groups[0].id == group.id && reread.groups[0].type == group.type &&
                   reread.groups[0].rxAddress == group.rxAddress && reread.groups[0].rxPort == group.rxPort &&
                   reread.groups[0].txAddress == group.txAddress && reread.groups[0].txPort == group.txPort);
    }
    return 0;
}
