// What a LAN peer names itself reaches the log escaped: a device id of any bytes makes one line
// of printable text.

#include <gtest/gtest.h>

#include "shared/LoggerTestSupport.h"
#include "shared/discovery/DiscoveryManager.h"
#include "shared/discovery/DiscoveryProcessState.h"
#include "shared/discovery/DiscoveryTestSupport.h"

#include <string>

TEST(PeerTextInLogLines, ADevicesIdReachesItsLineEscaped)
{
    const struct
    {
        const char* id;
        const char* written;
    } rows[] = {{"\xff\xfe\x80", "\\xFF\\xFE\\x80"}, {"a\tb", "a\\x09b"}, {"x\xc2\x9b[2Jy", "x\\xC2\\x9B[2Jy"}};
    for (const auto& row : rows)
    {
        TestLogger log;
        BufferPool pool;
        DiscoveryTest::RecordingListener listener;
        DiscoveryProcessState state;
        ConfigurationObjects::DiscoveryConfiguration configuration;
        ReferencePtr<DiscoveryManager> manager = makeReferenced<DiscoveryManager>();
        manager->setDiscoveryListener(&listener);
        manager->setDiscoveryState(&state);
        manager->configure(&configuration);
        manager->start();
        // A location on another host than the sender's: refused with a line naming the device.
        const std::string notice = std::string("NOTIFY * HTTP/1.1\r\nX-ZELMAR-ID: ") + row.id +
                                   "\r\nX-ZELMAR-CV: 1\r\nLOCATION: http://10.9.9.9/cfg\r\n\r\n";
        manager->processSsdpPacket(
            DiscoveryTest::datagramFrom(pool, DiscoveryTest::bytesOf(notice), "127.0.0.1").get());
        manager->stop();
        manager->setDiscoveryListener(nullptr);
        EXPECT_EQ(log.count(std::string("ssdp zelmar device ") + row.written +
                            " names a location whose host is not its sender"),
                  1u)
            << row.written;
    }
}
