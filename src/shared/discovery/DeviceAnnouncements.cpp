/*
 * Reads two kinds of device datagrams into plain structs, working on raw bytes that carry no
 * terminator, so the searches are bounded by the datagram's length. readSsdpNotify checks the
 * request line, lets the header parser split the rest and picks out the few headers it knows,
 * whereas readCistechAnnouncement relies on fixed offsets. Both reset `out` first, but on false it
 * may hold part of what was read, so use it as an announcement only after true.
 */
#include "shared/discovery/DeviceAnnouncements.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "shared/util/Utils.h"
#include "shared/util/UtilsHttp.h"

namespace
{
    constexpr size_t kMaxHeaders = 64;
    constexpr size_t kMaxTaggedValue = 255;

    constexpr size_t kLabelsOffset = 13;
    constexpr uint8_t kLabels[] = {'g', 'v', '1', 0x05, '_',  'r', 'o', 'i', 'p', 0x04,
                                   '_', 't', 'c', 'p',  0x05, 'l', 'o', 'c', 'a', 'l'};
    constexpr size_t kFieldsOffset = 46;
    constexpr size_t kMaxFieldLength = 63;

    // Header names point into the datagram and are not terminated, hence the length test before
    // the comparison. A null name marks the continuation of a folded header.
    bool nameIs(const phr_header& header, const char* name)
    {
        return header.name != nullptr && header.name_len == std::strlen(name) &&
               strncasecmp(header.name, name, header.name_len) == 0;
    }

    bool endsField(uint8_t byte) { return byte == 0x00 || byte == 0x22 || byte == 0x2D; }

    // A version is compared as the whole number it is: its leading digits after an optional '+'
    // (a '-' makes it no version). False, with the digits in `tooLarge`, past 2^64 - 1.
    bool readVersion(const std::string& text, uint64_t& version, std::string& tooLarge)
    {
        version = 0;
        size_t at = text.find_first_not_of(" \t");
        if (at == std::string::npos || text[at] == '-')
            return true;
        at += text[at] == '+' ? 1 : 0;
        // With only digits left the search gives npos, which min turns into the text's length.
        // "+42abc" gives 42, "abc" gives 0.
        const size_t end = std::min(text.find_first_not_of("0123456789", at), text.size());
        for (size_t i = at; i < end; ++i)
        {
            const auto digit = static_cast<uint64_t>(text[i] - '0');
            // Tested before multiplying, as unsigned overflow would wrap unnoticed. At
            // 1844674407370955161 a next digit of 5 still fits and gives 2^64 - 1, while 6 is
            // refused.
            if (version > (UINT64_MAX - digit) / 10)
            {
                version = 0;
                tooLarge = text.substr(at, end - at);
                return false;
            }
            version = version * 10 + digit;
        }
        return true;
    }
}

namespace DeviceAnnouncements
{
    bool readSsdpNotify(const uint8_t* data, size_t length, SsdpNotify& out)
    {
        out = SsdpNotify();
        const char* text = reinterpret_cast<const char*>(data);
        if (length < 9 || strncasecmp(text, "NOTIFY * ", 9) != 0)
            return false;
        const void* lineEnd = memmem(text, length, "\r\n", 2);
        if (lineEnd == nullptr)
            return false;
        const char* headersStart = static_cast<const char*>(lineEnd) + 2;
        phr_header headers[kMaxHeaders];
        size_t count = kMaxHeaders;
        phr_parse_headers(headersStart, length - static_cast<size_t>(headersStart - text), headers, &count, 0);

        long maxAge = 0;
        for (size_t i = 0; i < count; ++i)
        {
            const std::string value(headers[i].value, headers[i].value_len);
            if (nameIs(headers[i], "X-ZELMAR-ID"))
                out.id = value;
            else if (nameIs(headers[i], "X-ZELMAR-CV"))
            {
                // The last header of a name wins, so digits kept from an earlier one must not
                // linger.
                out.tooLarge.clear();
                readVersion(value, out.version, out.tooLarge);
            }
            else if (nameIs(headers[i], "LOCATION"))
                out.location = value;
            else if (nameIs(headers[i], "CACHE-CONTROL"))
            {
                char found[kMaxTaggedValue + 1] = {};
                bool present = false;
                const size_t copied =
                    Utils::extractTaggedHeaderValue(value.c_str(), "max-age", found, kMaxTaggedValue, &present);
                maxAge = present && copied > 0 ? std::strtol(found, nullptr, 10) : 0;
            }
        }
        // Leaves tooLarge set only when the version is the one thing that refuses the notice.
        if (out.id.empty() || out.location.empty())
            out.tooLarge.clear();
        if (out.version == 0 || out.id.empty() || out.location.empty())
            return false;
        // A missing, zero or negative max-age gives 900 seconds; 100000 is cut to 86400.
        out.validitySecs = maxAge > 0 ? std::min(maxAge, kMaxValiditySecs) : kDefaultValiditySecs;
        return true;
    }

    bool readCistechAnnouncement(const uint8_t* data, size_t length, CistechAnnouncement& out)
    {
        out = CistechAnnouncement();
        // The labels end at 13 + 20 = 33, before the fields start, so this one length test also
        // covers the memcmp.
        if (length <= kFieldsOffset || std::memcmp(data + kLabelsOffset, kLabels, sizeof(kLabels)) != 0)
            return false;
        std::string* fields[] = {&out.name, &out.address, &out.port};
        size_t at = kFieldsOffset;
        for (std::string* field : fields)
        {
            const size_t start = at;
            while (at < length && !endsField(data[at]))
                ++at;
            // A field of 63 bytes passes and one of 64 is refused; an empty field passes.
            if (at == length || at - start > kMaxFieldLength)
                return false;
            field->assign(reinterpret_cast<const char*>(data) + start, at - start);
            ++at;
        }
        return true;
    }
}
