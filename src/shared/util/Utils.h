#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/base/TavricIds.h"
#include "shared/base/UtilsBasics.h"

// Stateless helpers shared by every component. None of them throws for bad input: failures
// come back as false, 0, a default or the empty text.
namespace Utils
{

    // A point on the wall clock, always meant as UTC.
    using Timepoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

    std::string timepointStringIso8601(Timepoint tp);
    // Text that does not start with "%Y-%m-%dT%H:%M:%S" gives the epoch.
    Timepoint timepointFromIso8601(const char* text);
    Timepoint makeTimepoint(int year, int month, int day, int hour, int minute, int second);

    std::vector<std::string> tokenize(const std::string& text, const char* delimiters, bool reverse);
    std::string& trim(std::string& text, const char* characters);
    std::string& ltrim(std::string& text, const char* characters);
    std::string& rtrim(std::string& text, const char* characters);
    std::string replaceString(std::string text, const std::string& from, const std::string& to);
    // Expands "$@{NAME}" from the environment; values may bring in further placeholders, so the
    // expansion is bounded (see kMaxEnvReplacements and kMaxEnvExpandedLength).
    std::string replaceEnvPlaceHolders(const char* text);
    constexpr int kMaxEnvReplacements = 64;
    constexpr size_t kMaxEnvExpandedLength = 1024 * 1024;
    std::string makeValidTavricId(const char* text);
    const char* stristr(const char* text, const char* needle);
    // The value given to `tag` in a header text ("tag = value" or quoted); out is not terminated.
    size_t extractTaggedHeaderValue(const char* text, const char* tag, char* out, size_t outSize, bool* found);
    std::string secsToHumanString(uint64_t seconds);
    char* utf8cpy(char* dst, const char* src, size_t n, bool terminate);
    std::vector<std::string> splitTagList(const char* text);
    bool isTagFromOneListInAnother(const std::vector<std::string>& a, const std::vector<std::string>& b);
    void convertDosToUnix(std::string& text);
    // The returned text lives in a per-thread buffer that the thread's next call overwrites.
    const char* byteBitsString(uint8_t value);
    std::string bufferBitsString(const uint8_t* data, size_t length);

    // The value of one hex digit of either case, or -1.
    int hexDigitValue(char c);
    bool isValidHexString(const char* text, size_t length);
    // Both write at most outCapacity bytes and give 0 (writing nothing) for invalid text or a
    // result that would not fit.
    size_t hexToBytesConstrained(const char* text, size_t length, uint8_t* out, size_t outCapacity);
    size_t hexStringToBytes(const char* text, uint8_t* out, size_t outCapacity);
    std::string bytesToHexString(const uint8_t* data, size_t length);
    std::string bytesToHexStringWithSep(const uint8_t* data, size_t length, char separator);
    uint16_t crc16(const uint8_t* data, size_t length);
    std::string sha256Hex(const std::string& data);

    // This device's identifier, for reports and relay servers: the lower-case hex SHA-256 of the
    // machine id under kDeviceIdLabel, so the machine id itself never leaves the host. Empty when
    // the file cannot be read.
    constexpr const char* kDeviceIdLabel = "tavricsemd.deviceId.v1:";
    std::string deviceIdFromMachineIdFile(const char* path);
    // The same hash of another identifying text.
    std::string deviceIdOf(const std::string& text);

    // GUID text: lower case, in braces, 38 characters. Readers accept either case, braces optional.
    std::string makeUuidString();
    bool stringFromGuid(const uint8_t* bytes16, std::string* out);
    bool guidFromString(const char* text, uint8_t* bytes16);
    bool nodeIdFromString(const char* text, _TavricNodeId_t* id);
    bool stringFromNodeId(const _TavricNodeId_t* id, std::string* out);
    bool isNullNodeId(const _TavricNodeId_t* id);
    int compareNodeId(const _TavricNodeId_t* a, const _TavricNodeId_t* b);
    std::string stringFromTavricAlias(const _TavricAlias_t* alias);

}
