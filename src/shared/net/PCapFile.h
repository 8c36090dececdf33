#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// One classic pcap file: payloads wrapped in made-up Ethernet, IPv4 and UDP headers so that
// capture viewers decode each as a UDP datagram. Every open and every restart at the size cap
// truncates: it never appends to an existing file. Blocks on the disk, so only the capture's
// writer thread uses it (see PCapper).
class PCapFile
{
public:
    static constexpr size_t kGlobalHeaderBytes = 24;
    // Record header (16) plus Ethernet (14), IPv4 (20) and UDP (8) headers.
    static constexpr size_t kRecordOverheadBytes = 58;

    PCapFile();
    ~PCapFile();

    PCapFile(const PCapFile&) = delete;
    PCapFile& operator=(const PCapFile&) = delete;

    // The cap is maxMegabytes x 1000000 bytes of records; 0 means no cap. Reading mode only
    // opens the file.
    bool open(const std::string& path, bool forWriting, unsigned int maxMegabytes);
    bool isOpen() const { return _file != nullptr; }

    // Stamped with the time the packet was captured, not the time it reaches the disk. A record
    // that passes the cap starts the file afresh; when that fails the file stays closed.
    void writeRecord(const timeval& stamp, const uint8_t* payload, size_t length);
    void flush();
    void close();

private:
    bool reopen(bool forWriting);
    void fillRecordHeader(const timeval& stamp, size_t length);

    uint8_t _globalHeader[kGlobalHeaderBytes] = {};
    uint8_t _recordHeader[kRecordOverheadBytes] = {};
    FILE* _file = nullptr;
    std::string _path;
    // 64-bit, so that caps of 4295 MB and more do not wrap.
    uint64_t _capBytes = 0;
    uint64_t _bytesWritten = 0;
};
