// RTCP compounds as the group's RTCP connection reads them: the bytes are forwarded as received,
// so the reader must leave them untouched, and a CNAME it takes must come from inside them.

#include <algorithm>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "tavric/group/GroupReceiver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    const std::vector<uint8_t> bytes(data, data + size);
    uint32_t ssrc = 0;
    std::string cname;
    GroupReceiver::processRtcpPacket(bytes.data(), bytes.size(), &ssrc, &cname);
    FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), data));
    FUZZ_CHECK(cname.size() <= 255);
    if (!cname.empty())
        FUZZ_CHECK(std::string(bytes.begin(), bytes.end()).find(cname) != std::string::npos);
    return 0;
}
