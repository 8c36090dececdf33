#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "shared/base/LogRateLimiter.h"
#include "shared/runtime/QueueChecker.h"

class IGroupReceiveEvents;

// The nodes a presence group has heard, keyed by node id text, with the deadline after which a
// silent node is forgotten. Used on its group's queue only ("engineMainQ"; checked in debug builds).
class PresenceNodeTable
{
public:
    struct Outcome
    {
        bool readable = false;
        bool announceOnReceive = false;
    };

    PresenceNodeTable(std::string groupId, IGroupReceiveEvents* events);

    // A received presence datagram (clear bytes, with or without its terminating zero byte).
    Outcome receive(const uint8_t* bytes, size_t size, uint64_t nowMs);
    // Forgets every remote node whose deadline is not later than now.
    void expire(uint64_t nowMs);
    // The own node, reported with its self-flagged descriptor; never expires.
    void reportSelf(const std::string& nodeId, const std::string& json);
    // Reports every node as gone and forgets them all (leave).
    void clear();

    size_t size() const
    {
        TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
        return _nodes.size();
    }
    bool contains(const std::string& nodeId) const
    {
        TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
        return _nodes.count(nodeId) != 0;
    }

    // An unreadable descriptor of `size` bytes; one line a second at most, whoever finds it.
    void warnUnreadable(size_t size, uint64_t nowMs);

    static constexpr uint64_t kUnreadableWarningSpacingMs = 1000;
    // Anyone who reaches the group can announce any number of node ids; each holds its
    // descriptor (at most one datagram) until it expires.
    static constexpr size_t kMaxNodes = 1024;

private:
    struct Tracker
    {
        bool local = false;
        uint64_t staleDeadlineMs = 0;
        std::string json;
    };

    std::string _groupId;
    IGroupReceiveEvents* _events;
    std::map<std::string, Tracker> _nodes;
    LogRateLimiter _unreadableWarnings{kUnreadableWarningSpacingMs};
    LogRateLimiter _fullWarnings;
    // Up to kMaxNodes announced ids can lapse in one pass.
    LogRateLimiter _disappearedWarnings;
    QueueChecker _queueChecker;
};
