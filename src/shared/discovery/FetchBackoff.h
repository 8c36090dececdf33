#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// The hosts whose configuration fetch failed, each held back from its next fetch for a while that
// doubles with every failure in a row, so that a failing device is not fetched again at every
// notice. It remembers at most kMaxHosts hosts. The owner serializes calls (the discovery lock).
class FetchBackoff
{
public:
    static constexpr uint64_t kFirstHoldMs = 10000;
    static constexpr uint64_t kLongestHoldMs = 640000;
    static constexpr size_t kMaxHosts = 1024;

    // How long `host` is still held back; 0 when it may be fetched now.
    uint64_t remainingHoldMs(const std::string& host, uint64_t nowMs) const;
    void recordFailure(const std::string& host, uint64_t nowMs);
    void recordSuccess(const std::string& host) { _holds.erase(host); }
    void clear() { _holds.clear(); }
    size_t size() const { return _holds.size(); }

private:
    struct Hold
    {
        unsigned failuresInARow = 0;
        uint64_t untilMs = 0;
    };

    // Forgets the hosts that have been quiet for a longest hold past theirs, then, while still
    // full, the host whose hold ends first.
    void makeRoom(uint64_t nowMs);

    std::map<std::string, Hold> _holds;
};
