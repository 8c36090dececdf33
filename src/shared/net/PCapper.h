#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Writes payloads into a classic pcap file, each wrapped in made-up Ethernet, IPv4 and UDP
// headers so that capture viewers decode it as a UDP datagram. Every open and every restart at
// the size cap truncates: the writer never appends to an existing file.
class PCapper
{
public:
    static constexpr size_t kGlobalHeaderBytes = 24;
    // Record header (16) plus Ethernet (14), IPv4 (20) and UDP (8) headers.
    static constexpr size_t kRecordOverheadBytes = 58;

    PCapper();
    virtual ~PCapper();

    PCapper(const PCapper&) = delete;
    PCapper& operator=(const PCapper&) = delete;

    // The cap is maxMegabytes x 1000000 bytes of records; 0 means no cap. Reading mode only
    // opens the file.
    bool open(const char* path, bool forWriting, unsigned int maxMegabytes);
    // Opens the stored path again, keeping path and cap.
    bool _internal_open(bool forWriting);

    void writeRecord(const uint8_t* payload, size_t length);
    void close();

private:
    void fillRecordHeader(size_t length);

    uint8_t _globalHeader[kGlobalHeaderBytes] = {};
    uint8_t _recordHeader[kRecordOverheadBytes] = {};
    FILE* _file = nullptr;
    std::string _path;
    // 64-bit, so that caps of 4295 MB and more do not wrap.
    uint64_t _capBytes = 0;
    uint64_t _bytesWritten = 0;
};
