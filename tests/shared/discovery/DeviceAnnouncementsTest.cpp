/*
 * Feeds the two announcement readers, one for SSDP NOTIFY text and one for binary Cistech
 * datagrams, with input on both sides of their limits. The SSDP cases are a table built from
 * shared header pieces; the Cistech ones start from a well-formed datagram that is then cut or
 * altered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/discovery/DeviceAnnouncements.h"
#include "shared/discovery/DiscoveryTestSupport.h"

using DeviceAnnouncements::SsdpNotify;

TEST(DeviceAnnouncementsTest, SsdpNotices)
{
    struct Case
    {
        std::string text;
        bool ok;
        // Compared only for accepted notices; refused rows hold a 0 that is not looked at.
        long validitySecs;
    };
    const std::string head = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n";
    const std::string device = "X-ZELMAR-ID: dev-1\r\nX-ZELMAR-CV: 7\r\nLOCATION: http://10.0.0.9/cfg\r\n";
    // With no max-age, or with 0, a notice lasts 900 seconds, and the upper limit is 86400. An id,
    // a location and a nonzero version are required, while a lower-case method and a missing final
    // blank line are tolerated.
    const Case cases[] = {
        {head + device + "\r\n", true, 900},
        {head + device + "CACHE-CONTROL: max-age=60\r\n\r\n", true, 60},
        {head + device + "Cache-Control: max-age = 0\r\n\r\n", true, 900},
        {head + device + "CACHE-CONTROL: max-age=86400\r\n\r\n", true, 86400},
        // Past a day, and past what a long holds: a day.
        {head + device + "CACHE-CONTROL: max-age=86401\r\n\r\n", true, 86400},
        {head + device + "CACHE-CONTROL: max-age=99999999999999999999\r\n\r\n", true, 86400},
        {"notify * HTTP/1.1\r\n" + device, true, 900},
        {head + "X-ZELMAR-ID: dev-1\r\nX-ZELMAR-CV: 0\r\nLOCATION: http://10.0.0.9/cfg\r\n\r\n", false, 0},
        {head + "X-ZELMAR-ID: dev-1\r\nX-ZELMAR-CV: 7\r\n\r\n", false, 0},
        {head + "X-ZELMAR-CV: 7\r\nLOCATION: http://10.0.0.9/cfg\r\n\r\n", false, 0},
        {"M-SEARCH * HTTP/1.1\r\n" + device, false, 0},
        {"NOTIFY * HTTP/1.1", false, 0},
    };
    for (const Case& c : cases)
    {
        // A fresh notice for each row keeps fields from an earlier one from hiding a field the
        // reader failed to set.
        SsdpNotify notice;
        EXPECT_EQ(c.ok, DeviceAnnouncements::readSsdpNotify(reinterpret_cast<const uint8_t*>(c.text.data()),
                                                            c.text.size(), notice))
            << c.text;
        if (!c.ok)
            continue;
        EXPECT_EQ("dev-1", notice.id);
        EXPECT_EQ(7, notice.version);
        EXPECT_EQ("http://10.0.0.9/cfg", notice.location);
        EXPECT_EQ(c.validitySecs, notice.validitySecs) << c.text;
    }
}

TEST(DeviceAnnouncementsTest, CistechAnnouncements)
{
    const std::vector<uint8_t> golden = DiscoveryTest::cistechDatagram("Radio1", "10.0.0.5", "5000");
    DeviceAnnouncements::CistechAnnouncement announcement;
    ASSERT_TRUE(DeviceAnnouncements::readCistechAnnouncement(golden.data(), golden.size(), announcement));
    EXPECT_EQ("Radio1", announcement.name);
    EXPECT_EQ("10.0.0.5", announcement.address);
    EXPECT_EQ("5000", announcement.port);

    std::vector<uint8_t> unterminated = golden;
    // Dropping just the last byte is enough for a refusal, so the reader does not accept a final
    // field that runs to the end of the data.
    unterminated.pop_back();
    std::vector<uint8_t> noLabels = golden;
    noLabels[14] = 'x';
    const std::vector<std::vector<uint8_t>> refused = {
        std::vector<uint8_t>(golden.begin(), golden.begin() + 33),
        std::vector<uint8_t>(golden.begin(), golden.begin() + 40),
        std::vector<uint8_t>(golden.begin(), golden.begin() + 46),
        unterminated,
        noLabels,
        DiscoveryTest::cistechDatagram(std::string(64, 'n').c_str(), "10.0.0.5", "5000"),
    };
    for (const auto& datagram : refused)
    {
        // Copied to an exact-size heap block, so a read past the end shows under ASan.
        std::vector<uint8_t> exact(datagram);
        exact.shrink_to_fit();
        EXPECT_FALSE(DeviceAnnouncements::readCistechAnnouncement(exact.data(), exact.size(), announcement))
            << exact.size();
    }
    // The name limit is tested from both sides: 63 characters pass here, and 64 were refused
    // above.
    const auto longest = DiscoveryTest::cistechDatagram(std::string(63, 'n').c_str(), "10.0.0.5", "5000");
    EXPECT_TRUE(DeviceAnnouncements::readCistechAnnouncement(longest.data(), longest.size(), announcement));
}
