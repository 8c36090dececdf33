/*
 * Writes and reads SAP announcements: a binary header followed by text lines for groups, node,
 * tool and a keyed digest. For sending, groupLine formats one group, and buildDatagrams fills
 * batches by size and has buildDatagram assemble each. readDatagram goes the other way:
 * rejectHeader checks the header, the lines are sorted by prefix, and groups are handed over only
 * when the digest matches. Both directions must feed the digester the same bytes in the same
 * order: the key, then each line without its line end, leaving out the digest line.
 */
#include "shared/discovery/SapAnnouncement.h"

#include <cstring>

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include "shared/base/Logger.h"
#include "shared/crypto/Crypto.h"
#include "shared/util/Utils.h"

namespace
{
    constexpr const char* TAG = "DiscoveryManager";
    // The top three bits hold version 1 and the five flag bits are clear, which is exactly what
    // rejectHeader demands.
    constexpr uint8_t kFirstByte = 0x20;
    constexpr const char* kGroupPrefix = "a=tavricgroup:";
    constexpr const char* kNodePrefix = "a=tavricnode:";
    constexpr const char* kToolPrefix = "a=tool:";
    constexpr const char* kDigestPrefix = "a=tavricdigest:";

    bool startsWith(const std::string& text, const char* prefix)
    {
        return text.compare(0, std::strlen(prefix), prefix) == 0;
    }

    // Changes ASCII letters only and does not depend on the locale, so every node gets the same
    // spelling of an id.
    std::string upper(std::string text)
    {
        for (char& c : text)
        {
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        }
        return text;
    }

    // Spaces separate the fields of a group line, so an id with a space would shift them: "A B"
    // would be read as group A with B as its type.
    bool isAdvertisableId(const std::string& id)
    {
        if (id.empty())
            return false;
        for (const char c : id)
        {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x21 || byte > 0x7E)
                return false;
        }
        return true;
    }

    // A whole decimal int32, else 0.
    int wholeInt(const std::string& text)
    {
        if (text.empty())
            return 0;
        size_t i = text[0] == '-' ? 1 : 0;
        if (i == text.size())
            return 0;
        int64_t value = 0;
        for (; i < text.size(); ++i)
        {
            if (text[i] < '0' || text[i] > '9')
                return 0;
            value = value * 10 + (text[i] - '0');
            // Checked after each digit, so the sum cannot overflow 64 bits however long the text
            // is. One more than INT32_MAX is let through here so that -2147483648 can be read; the
            // positive 2147483648 becomes 0 in the last line.
            if (value > INT32_MAX + int64_t(1))
                return 0;
        }
        value = text[0] == '-' ? -value : value;
        return value < INT32_MIN || value > INT32_MAX ? 0 : static_cast<int>(value);
    }

    // 0 stands for no usable port: "70000", "-5" and "12x" all give 0.
    int wholePort(const std::string& text)
    {
        const int value = text.empty() || text[0] == '-' ? 0 : wholeInt(text);
        return value > 0 && value < 65536 ? value : 0;
    }

    // Opened with the key fed in, or closed when it cannot be set up.
    bool openDigester(Crypto::Digester& digester, const std::string& key)
    {
        // The key goes in ahead of the lines, so two nodes get the same digest only when they hold
        // the same key.
        if (!digester.open() || !digester.add(reinterpret_cast<const uint8_t*>(key.data()), key.size()))
        {
            TAVRIC_LOGE(TAG, "could not setup digester for sap/sdp advert");
            digester.close();
            return false;
        }
        return true;
    }

    // Line ends are not part of the digest, which lets the reader accept LF as well as CR LF.
    void feed(Crypto::Digester& digester, const std::string& line)
    {
        digester.add(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    }

    // Where the reader's warnings go: each names the caller, and the caller's limiter, when it
    // gives one, holds them back.
    struct ReaderWarnings
    {
        const void* owner;
        LogRateLimiter* limiter;

        bool admit() const { return limiter == nullptr || limiter->admit(static_cast<uint64_t>(Utils::getTickMs())); }
        const char* suffix() const { return limiter != nullptr ? limiter->suffix() : ""; }
    };

    // Fields a line leaves out become 0 or empty. "ab 1 R 5000" after the prefix gives id AB, type
    // 1 and R with port 5000 for both receiving and sending. Returns false only when not even an
    // id is there.
    bool readGroupLine(const std::string& line, const ReaderWarnings& w, SapAnnouncement::AdvertisedGroupInfo& group)
    {
        std::vector<std::string> tokens;
        size_t at = std::strlen(kGroupPrefix);
        while (at <= line.size())
        {
            const size_t space = line.find(' ', at);
            const size_t end = space == std::string::npos ? line.size() : space;
            // An empty token ends the reading: in "ab 1  5000" the double space stops it after the
            // type, and the port is not taken.
            if (end == at)
                break;
            tokens.push_back(line.substr(at, end - at));
            at = end + 1;
            if (space == std::string::npos)
                break;
        }
        if (tokens.empty())
            return false;
        // Extra tokens only cause a warning; the group is still taken from the first six, so a
        // longer line remains readable.
        if (tokens.size() > 6 && w.admit())
            TAVRIC_LOGW(TAG, "{%p} sap group advert extended beyond understood tokens [%s]%s", w.owner, line.c_str(),
                        w.suffix());
        group.id = upper(tokens[0]);
        group.type = tokens.size() > 1 ? wholeInt(tokens[1]) : 0;
        group.rxAddress = tokens.size() > 2 ? tokens[2] : "";
        group.rxPort = tokens.size() > 3 ? wholePort(tokens[3]) : 0;
        group.txAddress = tokens.size() > 4 ? tokens[4] : "";
        group.txPort = tokens.size() > 5 ? wholePort(tokens[5]) : 0;
        // The counterpart of groupLine, which leaves the second address out when it equals the
        // first. A missing half replaces the whole pair, so an address is never combined with a
        // port from the other pair.
        if (group.txAddress.empty() || group.txPort == 0)
        {
            group.txAddress = group.rxAddress;
            group.txPort = group.rxPort;
        }
        return true;
    }

    // Returns true when the datagram is to be refused. The order of the checks matters: the first
    // length test covers the fixed fields read after it, and the second must come before the
    // payload type is compared.
    bool rejectHeader(const uint8_t* data, size_t length, const ReaderWarnings& w)
    {
        // Each unsupported bit is paired with the name used in its warning. A first byte of 0x24
        // passes the version test and is refused for its 'messageType' field.
        static constexpr struct
        {
            uint8_t mask;
            const char* field;
        } kFlags[] = {{0x10, "address type"},
                      {0x08, "'reserved' field"},
                      {0x04, "'messageType' field"},
                      {0x02, "'encrypted' field"},
                      {0x01, "'compressed' field"}};
        if (length < 8)
        {
            if (w.admit())
                TAVRIC_LOGW(TAG, "{%p} inbound sap packet is too small%s", w.owner, w.suffix());
            return true;
        }
        if ((data[0] & 0xE0) != 0x20)
        {
            if (w.admit())
                TAVRIC_LOGW(TAG, "{%p} inbound sap packet has an invalid or unsupported version%s", w.owner,
                            w.suffix());
            return true;
        }
        for (const auto& flag : kFlags)
        {
            if ((data[0] & flag.mask) != 0)
            {
                if (w.admit())
                    TAVRIC_LOGW(TAG, "{%p} inbound sap packet has an invalid or unsupported %s%s", w.owner, flag.field,
                                w.suffix());
                return true;
            }
        }
        if (data[1] != 0)
        {
            if (w.admit())
                TAVRIC_LOGW(TAG, "{%p} inbound sap packet has an invalid or unsupported 'auth_len' field%s", w.owner,
                            w.suffix());
            return true;
        }
        // Only a hash of zero is refused here; whether the text itself is accepted is decided by
        // the digest in readDatagram.
        if (data[2] == 0 && data[3] == 0)
        {
            if (w.admit())
                TAVRIC_LOGW(TAG, "{%p} inbound sap packet has an invalid or unsupported 'hash' field%s", w.owner,
                            w.suffix());
            return true;
        }
        // Asks for at least one byte of text after the header.
        if (length < SapAnnouncement::kHeaderLength + 1)
        {
            if (w.admit())
                TAVRIC_LOGW(TAG, "{%p} inbound sap packet failed size check #1%s", w.owner, w.suffix());
            return true;
        }
        // The comparison includes the terminating zero, so a longer type that merely starts the
        // same way is refused.
        if (std::memcmp(data + 8, SapAnnouncement::kPayloadType, std::strlen(SapAnnouncement::kPayloadType) + 1) != 0)
        {
            if (w.admit())
                TAVRIC_LOGW(TAG, "{%p} inbound sap packet has an invalid or unsupported payload mime type%s", w.owner,
                            w.suffix());
            return true;
        }
        return false;
    }
}

namespace SapAnnouncement
{
    // Returns "" when the group cannot be announced, which callers must skip. Group X of type 1
    // with R and 5000 in both directions becomes "X 1 R 5000" after the prefix; a sending port of
    // 5002 adds " R 5002".
    std::string groupLine(const AdvertisedGroupInfo& group)
    {
        if (!isAdvertisableId(group.id))
        {
            TAVRIC_LOGE(TAG, "not advertising a group whose id holds spaces, control or non-ASCII bytes");
            return {};
        }
        std::string line = std::string(kGroupPrefix) + group.id + " " + std::to_string(group.type) + " " +
                           group.rxAddress + " " + std::to_string(group.rxPort);
        if (group.rxAddress != group.txAddress || group.rxPort != group.txPort)
            line += " " + group.txAddress + " " + std::to_string(group.txPort);
        if (line.size() > kMaxGroupLineLength)
        {
            TAVRIC_LOGE(TAG, "not advertising group %s: its sap line of %zu characters exceeds %zu", group.id.c_str(),
                        line.size(), kMaxGroupLineLength);
            return {};
        }
        return line;
    }

    // Assembles one datagram without checking its size, which is up to buildDatagrams. When text
    // is given, it receives the payload without the header.
    std::vector<uint8_t> buildDatagram(const std::vector<std::string>& groupLines, const std::string& nodeId,
                                       const std::string& tool, const std::string& digestKey,
                                       const std::string& sapAddress, std::string* text)
    {
        std::vector<std::string> lines = groupLines;
        // The reader takes no value from this line but does feed it to the digest, so it cannot be
        // changed on one side alone.
        lines.emplace_back("t=0 0");
        if (!nodeId.empty())
            lines.push_back(kNodePrefix + nodeId);
        if (!tool.empty())
            lines.push_back(kToolPrefix + tool);

        Crypto::Digester digester;
        const bool digesting = openDigester(digester, digestKey);
        std::string payload;
        for (const std::string& line : lines)
        {
            if (digesting)
                feed(digester, line);
            payload += line + "\r\n";
        }
        // Added after finalize because the digest cannot cover itself; the reader leaves this line
        // out of its own computation too.
        if (digesting && digester.finalize())
            payload += std::string(kDigestPrefix) + digester.getDigestHexString() + "\r\n";

        std::vector<uint8_t> datagram(kHeaderLength + payload.size());
        datagram[0] = kFirstByte;
        datagram[1] = 0;
        // Readers refuse a hash of 0, so a text whose CRC is 0 still goes out.
        uint16_t hash = Utils::crc16(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
        hash = hash == 0 ? 1 : hash;
        // High byte first: a hash of 0x1234 is sent as 0x12, 0x34.
        datagram[2] = static_cast<uint8_t>(hash >> 8);
        datagram[3] = static_cast<uint8_t>(hash & 0xFF);
        in_addr source{};
        // inet_pton already yields network byte order, so the four bytes are copied as they are. A
        // text that is not an IPv4 address leaves them zero.
        if (inet_pton(AF_INET, sapAddress.c_str(), &source) == 1)
            std::memcpy(&datagram[4], &source, 4);
        std::memcpy(&datagram[8], kPayloadType, std::strlen(kPayloadType) + 1);
        std::memcpy(&datagram[kHeaderLength], payload.data(), payload.size());
        if (text != nullptr)
            *text = payload;
        return datagram;
    }

    // Fills datagrams in the order of the lines and starts a new one when the next line would not
    // fit. With 200 fixed bytes, a limit of 300 and three lines of 38 characters, two lines make
    // 280, the third would make 320, so it goes into a second datagram of 240.
    std::vector<std::vector<uint8_t>> buildDatagrams(const std::vector<std::string>& groupLines,
                                                     const std::string& nodeId, const std::string& tool,
                                                     const std::string& digestKey, const std::string& sapAddress,
                                                     size_t maxBytes)
    {
        // What every datagram carries besides its group lines: the header, "t=0 0", the node and
        // tool lines and the digest line, each line with its CR LF.
        const size_t digestLine = std::strlen(kDigestPrefix) + 64 + 2;
        size_t fixed = kHeaderLength + std::strlen("t=0 0") + 2 + digestLine;
        if (!nodeId.empty())
            fixed += std::strlen(kNodePrefix) + nodeId.size() + 2;
        if (!tool.empty())
            fixed += std::strlen(kToolPrefix) + tool.size() + 2;

        std::vector<std::vector<uint8_t>> datagrams;
        std::vector<std::string> batch;
        size_t size = fixed;
        auto flush = [&] {
            if (!batch.empty())
                datagrams.push_back(buildDatagram(batch, nodeId, tool, digestKey, sapAddress, nullptr));
            batch.clear();
            size = fixed;
        };
        for (const std::string& line : groupLines)
        {
            const size_t lineSize = line.size() + 2;
            // Measured against an otherwise empty datagram: such a line would not fit even after a
            // flush, so it is skipped and the others go on.
            if (fixed + lineSize > maxBytes)
            {
                TAVRIC_LOGE(TAG, "not advertising a group: its sap line does not fit a datagram of %zu bytes",
                            maxBytes);
                continue;
            }
            if (size + lineSize > maxBytes)
                flush();
            batch.push_back(line);
            size += lineSize;
        }
        // Sends the last, partly filled batch. With an empty batch it does nothing, so no datagram
        // goes out without a group.
        flush();
        return datagrams;
    }

    // Returns false when the header or digest is refused, and true without groups when no node is
    // named. After false, out may already hold a tool and node id that no digest has confirmed,
    // but no groups.
    bool readDatagram(const uint8_t* data, size_t length, const std::string& digestKey, const void* owner,
                      Received& out, LogRateLimiter* warnings)
    {
        out = Received();
        ReaderWarnings w{owner, warnings};
        if (rejectHeader(data, length, w))
            return false;
        std::string text(reinterpret_cast<const char*>(data) + kHeaderLength, length - kHeaderLength);
        // Cuts the text at its first zero byte, so whatever follows is neither read nor digested.
        text.resize(std::strlen(text.c_str()));
        Crypto::Digester digester;
        // The digest is what proves an announcement: without a digester nothing is taken.
        if (!openDigester(digester, digestKey))
            return false;

        std::string receivedDigest;
        std::vector<AdvertisedGroupInfo> groups;
        size_t at = 0;
        while (at < text.size())
        {
            // Either character ends a line. CR LF therefore leaves an empty piece between the two,
            // which is skipped below.
            const size_t end = text.find_first_of("\r\n", at);
            const std::string clean = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? text.size() : end + 1;
            if (clean.empty())
                continue;
            // Comes before the line is sorted by prefix, so lines this reader does not understand
            // still count. Otherwise an announcement with an additional kind of line would fail
            // its digest.
            if (!startsWith(clean, kDigestPrefix))
                feed(digester, clean);
            if (startsWith(clean, "t="))
                continue;
            if (startsWith(clean, kToolPrefix))
                out.tool = clean.substr(std::strlen(kToolPrefix));
            else if (startsWith(clean, kNodePrefix))
                out.nodeId = upper(clean.substr(std::strlen(kNodePrefix)));
            else if (startsWith(clean, kDigestPrefix))
                receivedDigest = clean.substr(std::strlen(kDigestPrefix));
            else if (AdvertisedGroupInfo group; startsWith(clean, kGroupPrefix))
            {
                // Groups are gathered in a local list, because the digest may arrive only after
                // them.
                if (readGroupLine(clean, w, group))
                    groups.push_back(std::move(group));
            }
            else if (w.admit())
                TAVRIC_LOGW(TAG, "{%p} cannot understand sap/sdp [%s]%s", w.owner, clean.c_str(), w.suffix());
        }
        // Without a node id the groups are left behind and the digest is not checked;
        // processSapPacket then stops at the empty list.
        if (out.nodeId.empty())
            return true;
        const std::string& computed = digester.finalize() ? digester.getDigestHexString() : std::string();
        // The sizes must be equal first, since CRYPTO_memcmp reads the full length from both
        // sides. Its running time does not depend on where the texts differ. A missing digest line
        // has size 0 and fails here.
        if (computed.empty() || receivedDigest.size() != computed.size() ||
            CRYPTO_memcmp(receivedDigest.data(), computed.data(), computed.size()) != 0)
        {
            if (w.admit())
                TAVRIC_LOGW(TAG, "{%p} digest does not check out%s", w.owner, w.suffix());
            return false;
        }
        out.groups = std::move(groups);
        return true;
    }
}
