/*
 * Writes payloads to a pcap capture file, wrapping each in made-up Ethernet, IPv4 and UDP headers
 * so that ordinary capture tools can read them. open() stores the path and the cap, and reopen()
 * starts the file with the global header. Each record then goes out as a header and its payload.
 * When a record would exceed the cap, the file is truncated and started again, so older records
 * are lost. The record header is a shared member, so writes must not overlap.
 */
#include "shared/net/PCapFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "shared/base/BigEndian.h"

namespace
{

    // Tells readers that timestamps are in microseconds and, by its byte order in the file, that
    // the pcap fields are little-endian.
    constexpr uint32_t kMagicMicroseconds = 0xA1B2C3D4;
    constexpr uint32_t kSnapshotLength = 0x200000;
    constexpr uint32_t kLinkTypeEthernet = 1;
    constexpr uint16_t kEtherTypeIpv4 = 0x0800;
    constexpr uint8_t kTimeToLive = 63;
    constexpr uint8_t kProtocolUdp = 17;
    constexpr uint16_t kSourcePort = 998;
    constexpr uint16_t kDestinationPort = 999;

    void putLe16(uint8_t* at, uint16_t value)
    {
        at[0] = static_cast<uint8_t>(value);
        at[1] = static_cast<uint8_t>(value >> 8);
    }

    void putLe32(uint8_t* at, uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
        {
            at[i] = static_cast<uint8_t>(value >> (8 * i));
        }
    }

} // namespace

PCapFile::PCapFile()
{
    putLe32(_globalHeader, kMagicMicroseconds);
    // Format version 2.4, as major and minor numbers.
    putLe16(_globalHeader + 4, 2);
    putLe16(_globalHeader + 6, 4);
    putLe32(_globalHeader + 16, kSnapshotLength);
    putLe32(_globalHeader + 20, kLinkTypeEthernet);
}

PCapFile::~PCapFile() { close(); }

bool PCapFile::open(const std::string& path, bool forWriting, unsigned int maxMegabytes)
{
    _path = path;
    // Megabytes are decimal, so 5 gives 5000000 bytes; 0 turns the cap off.
    _capBytes = static_cast<uint64_t>(maxMegabytes) * 1000000u;
    return reopen(forWriting);
}

bool PCapFile::reopen(bool forWriting)
{
    close();
    // The global header is not counted towards the cap.
    _bytesWritten = 0;
    if (_path.empty())
    {
        return false;
    }
    // Capture paths carry configured names: a symbolic link planted there is not followed.
    const int flags = forWriting ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY;
    // O_CLOEXEC keeps the descriptor from leaking into programs the process executes.
    const int fd = ::open(_path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
    {
        return false;
    }
    _file = fdopen(fd, forWriting ? "wb" : "rb");
    if (_file == nullptr)
    {
        ::close(fd);
        // A failed fdopen does not take over the descriptor, which is why it is closed separately.
        return false;
    }
    if (forWriting)
    {
        std::fwrite(_globalHeader, 1, sizeof(_globalHeader), _file);
        // Puts the header on disk's side of the stdio buffer at once, so even a capture without
        // records is readable.
        std::fflush(_file);
    }
    return true;
}

void PCapFile::close()
{
    if (_file != nullptr)
    {
        std::fclose(_file);
        _file = nullptr;
    }
}

void PCapFile::flush()
{
    if (_file != nullptr)
    {
        std::fflush(_file);
    }
}

void PCapFile::fillRecordHeader(const timeval& stamp, size_t length)
{
    // Fields not set below, such as the MAC and IP addresses, stay zero.
    std::memset(_recordHeader, 0, sizeof(_recordHeader));
    // Lengths beyond the 16-bit IP and UDP fields wrap there; the pcap lengths stay whole.
    const uint32_t captured = static_cast<uint32_t>(length + 42);
    putLe32(_recordHeader + 0, static_cast<uint32_t>(stamp.tv_sec));
    putLe32(_recordHeader + 4, static_cast<uint32_t>(stamp.tv_usec));
    putLe32(_recordHeader + 8, captured);
    putLe32(_recordHeader + 12, captured);
    // The pcap record header takes 16 bytes, so Ethernet starts at 16, IPv4 at 30 and UDP at 50.
    // These network fields are big-endian, unlike the pcap fields above.
    BigEndian::write16(_recordHeader + 28, kEtherTypeIpv4);
    // IP version 4 with a header of five 32-bit words, 20 bytes.
    _recordHeader[30] = 0x45;
    // Adds 20 bytes of IP and 8 of UDP header. A payload of 100 gives 128 here, 108 in the UDP
    // length and 142 in the pcap lengths, which also count 14 bytes of Ethernet.
    BigEndian::write16(_recordHeader + 32, static_cast<uint16_t>(length + 28));
    _recordHeader[38] = kTimeToLive;
    _recordHeader[39] = kProtocolUdp;
    BigEndian::write16(_recordHeader + 50, kSourcePort);
    BigEndian::write16(_recordHeader + 52, kDestinationPort);
    BigEndian::write16(_recordHeader + 54, static_cast<uint16_t>(length + 8));
}

void PCapFile::writeRecord(const timeval& stamp, const uint8_t* payload, size_t length)
{
    // Checked before the cap: an empty call must never restart (and so wipe) the file, and a
    // closed file stays closed until it is opened again.
    if (length == 0 || payload == nullptr || _file == nullptr)
    {
        return;
    }
    const uint64_t recordBytes = static_cast<uint64_t>(length) + kRecordOverheadBytes;
    if (_capBytes != 0 && _bytesWritten + recordBytes > _capBytes)
    {
        // If this fails, the file stays closed and later records are dropped until it is opened
        // again. A single record larger than the cap is still written after the restart.
        if (!reopen(true))
        {
            return;
        }
    }
    fillRecordHeader(stamp, length);
    std::fwrite(_recordHeader, 1, sizeof(_recordHeader), _file);
    // Not flushed here, so recent records may sit in the stdio buffer until flush() or close().
    std::fwrite(payload, 1, length, _file);
    _bytesWritten += recordBytes;
}
