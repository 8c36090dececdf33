// SSDP NOTIFY datagrams and Cistech GV1 announcements, each from an exact-size copy so that a
// read past the datagram shows: accepted notices name a device, a version and a location, a
// version past 64 bits is refused with its digits, and Cistech fields stay within 63 characters.

#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "shared/discovery/DeviceAnnouncements.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[size == 0 ? 1 : size]);
    std::copy(data, data + size, exact.get());

    DeviceAnnouncements::SsdpNotify notice;
    if (DeviceAnnouncements::readSsdpNotify(exact.get(), size, notice))
    {
        FUZZ_CHECK(!notice.id.empty() && !notice.location.empty() && notice.version > 0);
        FUZZ_CHECK(notice.validitySecs > 0);
        FUZZ_CHECK(notice.tooLarge.empty());
    }
    // A version refused as too large holds more digits than 2^64 - 1 and nothing else.
    FUZZ_CHECK(notice.tooLarge.empty() ||
               (notice.tooLarge.size() >= 20 && notice.tooLarge.find_first_not_of("0123456789") == std::string::npos));
    DeviceAnnouncements::CistechAnnouncement announcement;
    if (DeviceAnnouncements::readCistechAnnouncement(exact.get(), size, announcement))
    {
        FUZZ_CHECK(announcement.name.size() <= 63 && announcement.address.size() <= 63 &&
                   announcement.port.size() <= 63);
        FUZZ_CHECK(size >= 46 + announcement.name.size() + announcement.address.size() + announcement.port.size() + 3);
    }
    return 0;
}
