#pragma once

// The service's semaphore protocol: named semaphores with owners, a waiting list ordered by
// priority and arrival, pre-emption, expiry and descriptors sent back to the groups that hold
// tokens. It owns no queue and no engine: the server runs every call on "kpxSrvMainQ" and
// supplies the clock, the tracked-group lookup and the descriptor sink through the host.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/base/LogRateLimiter.h"
#include "tavricsem/DeadlineSchedule.h"
#include "tavricsem/SemaphoreMessage.h"
#include "tavricsem/SemaphoreRequest.h"
#include "tavricsem/SharedTextPool.h"

class TaskExecutor;

class ISemaphoreProtocolHost
{
public:
    virtual ~ISemaphoreProtocolHost() = default;

    // Monotonic milliseconds; every deadline of the protocol is on this clock.
    virtual uint64_t getNowMs() = 0;

    // Requests are accepted only from the groups the service tracks.
    virtual bool isTrackedGroup(const std::string& groupId) = 0;

    // One compact descriptor for one group; the server sends it as a JSON blob.
    virtual void sendDescriptor(const std::string& groupId, const std::string& descriptorJson) = 0;
};

class SemaphoreProtocol
{
public:
    static constexpr uint32_t kJsonBlobPayloadType = SemaphoreMessage::kBlobPayloadType;
    static constexpr int kDescriptorRtpPayloadType = SemaphoreMessage::kDescriptorRtpPayloadType;
    // The longest descriptor that still fits one group datagram, encrypted, on an audio group
    // (4096 bytes less the RTP header, the blob extension and the encryption's growth).
    static constexpr size_t kMaxDescriptorBytes = 4000;

    // Any node of a tracked group adds semaphores and tokens: the table stays within these.
    // At a limit a new semaphore or token is refused; what the table holds still refreshes and
    // releases.
    struct Limits
    {
        static constexpr size_t kDefaultMaxSemaphores = 10000;
        static constexpr size_t kDefaultMaxTokens = 50000;
        size_t maxSemaphores = kDefaultMaxSemaphores;
        size_t maxTokens = kDefaultMaxTokens; // owners and waiting tokens of every semaphore together
    };

    struct Settings
    {
        // Update, refresh and release of a token are taken only from the node that first
        // acquired it. Deployments whose nodes share tokens switch this off.
        bool senderCheck = true;
        Limits limits;
    };

    struct RemoteToken
    {
        SharedTextPool::Text originGroupId; // held once in the protocol's pool, as is sourceNodeId
        std::string token;
        uint64_t ts = 0;
        uint64_t es = 0;
        int32_t priority = 0;
        int32_t refreshMs = 0;
        int32_t us = 0;
        uint64_t arrivalSeq = 0;
        uint64_t expiresAtMs = 0;
        uint64_t refreshDeadlineMs = 0;
        bool released = false;
        SharedTextPool::Text sourceNodeId;
    };

    // Where a record's tokens retired in the running sweep lie in the sweep's list of them.
    struct TokenRange
    {
        size_t first = 0;
        size_t count = 0;
    };

    struct SemaphoreRecord
    {
        uint64_t arrivalCounter = 0;
        std::string id;
        uint16_t maxOwners = 0;
        std::vector<RemoteToken> waiting;
        std::vector<RemoteToken> owners;
        bool dead = false;
        bool changed = false;
        TokenRange releasedTokens; // in retiredTokens, one list for every record of the sweep
        bool refreshed = false;

        // Bookkeeping that lets a sweep visit only the records that can change, in id order.
        uint64_t orderKey = 0; // rises with the id (SemaphoreOrderKeys)
        bool inWorkList = false;
        bool scheduled = false; // filed in the schedule at scheduledDueMs, its earliest deadline
        uint64_t scheduledDueMs = 0;
        size_t scheduleSlot = 0;
    };

    SemaphoreProtocol(ISemaphoreProtocolHost& host, Settings settings);
    SemaphoreProtocol(const SemaphoreProtocol&) = delete;
    SemaphoreProtocol& operator=(const SemaphoreProtocol&) = delete;

    // The queue that owns the semaphore table ("kpxSrvMainQ"); debug builds then check that
    // every call below but parseBlob runs on it. Null (the default) checks nothing.
    void setOwningQueue(const TaskExecutor* queue) { owningQueue = queue; }

    // Any thread: checks the blob's payload type and reads its payload. Empty when the blob is
    // not JSON or not a JSON blob (logged through the caller's limiter, which only that thread
    // uses); a JSON text that is no valid request is refused by onMessage, once the group is
    // known to be tracked.
    static std::optional<SemaphoreRequest> parseBlob(uint32_t payloadType, const char* payload, size_t size,
                                                     LogRateLimiter& unreadableLines, uint64_t nowMs);

    // On the service queue: handles one read request from a group and a sender node.
    void onMessage(const std::string& groupId, const std::string& senderNodeId, const SemaphoreRequest& request);

    // parseBlob then onMessage, for callers already on the service queue.
    void onBlobReceived(const std::string& groupId, const std::string& senderNodeId, uint32_t payloadType,
                        std::string_view payload);

    // The sweep: expiry, retirement, pre-emption, promotion and descriptors. The server runs
    // it on every tick while the engine runs; every request runs it too.
    void processSemaphores();

    // The record's descriptor as compact JSON text, in a buffer the next call reuses.
    const std::string& buildSemaphoreDescriptor(const SemaphoreRecord& record);

    void writeSemaphoreReport(std::ostream& out) const;

    // Drops every semaphore, as at a clean restart.
    void clear();

    const SemaphoreRecord* findRecord(std::string_view id) const;
    size_t semaphoreCount() const { return semaphores.size(); }
    // Owners and waiting tokens of every semaphore.
    size_t tokenCount() const { return liveTokens; }

    // Waiting order: higher priority first, then earlier arrival.
    static bool MY_WAITING_TOKEN_SORTER(const RemoteToken& a, const RemoteToken& b);

    using Request = SemaphoreRequest;

private:
    void processAcquireRequest(const std::string& originGroupId, const std::string& senderNodeId,
                               const Request& request);
    void processReleaseRequest(const std::string& senderNodeId, const Request& request);
    void processQueryRequest();

    bool senderMayChange(const RemoteToken& token, const std::string& senderNodeId, const char* operation,
                         const std::string& id);
    void addWaitingToken(SemaphoreRecord& record, const std::string& originGroupId, const std::string& senderNodeId,
                         const Request& request, uint64_t nowMs);
    static void updateToken(RemoteToken& token, const Request& request, uint64_t nowMs);
    void refreshToken(RemoteToken& token, const Request& request, uint64_t nowMs);
    static void insertWaitingToken(SemaphoreRecord& record, RemoteToken token);
    static void sortWaitingTokens(SemaphoreRecord& record);
    static bool containsToken(const std::vector<RemoteToken>& list, const std::string& text);
    bool descriptorFitsWith(const SemaphoreRecord* record, const Request& request);
    bool withinLimits(const SemaphoreRecord* record, const Request& request);
    static RemoteToken* getTokenPtr(std::vector<RemoteToken>& list, const std::string& text, size_t* position);
    // Moves the released tokens of `list` to the end of retiredTokens; whether it moved any.
    bool retireReleasedTokens(std::vector<RemoteToken>& list);
    template <typename Visit>
    void forEachReleased(const SemaphoreRecord& record, Visit visit) const;

    SemaphoreRecord& insertRecord(const std::string& id);
    void markForSweep(SemaphoreRecord& record);
    void unschedule(SemaphoreRecord& record);
    void reschedule(SemaphoreRecord& record);
    void removeDeadRecords();
    // A sweep's steps: each one after the first runs over every record of the work before the next.
    const std::vector<SemaphoreRecord*>& takeSweepWork(uint64_t now);
    static void prefetchAhead(const std::vector<SemaphoreRecord*>& work, size_t i);
    void expireAndRetireTokens(SemaphoreRecord& record, uint64_t now);
    void settleOwners(SemaphoreRecord& record, uint64_t now);
    void preemptOutrankedOwners(SemaphoreRecord& record);
    void promoteWaitingTokens(SemaphoreRecord& record, uint64_t now);
    void finishSweep(SemaphoreRecord& record);
    void notifyTargets(const SemaphoreRecord& record);

    void checkOnOwningQueue() const;

    ISemaphoreProtocolHost& host;
    Settings settings;
    const TaskExecutor* owningQueue = nullptr;

    std::map<std::string, SemaphoreRecord, std::less<>> semaphores;
    size_t liveTokens = 0;

    // Every line a request can cause, one a second each: any node of a group can send requests
    // as fast as the network carries them.
    struct RequestLines
    {
        LogRateLimiter unreadable;
        LogRateLimiter failed;
        LogRateLimiter unknownType;
        LogRateLimiter descriptorTooLong;
        LogRateLimiter overLimit;
        LogRateLimiter otherSender;
    };
    RequestLines lines;

    // Records a request touched, or that the next sweep must look at again (one just emptied),
    // each with its order key.
    std::vector<std::pair<uint64_t, SemaphoreRecord*>> workList;
    std::vector<std::pair<uint64_t, SemaphoreRecord*>> workListScratch;
    // A new record respread the keys of others since the list was begun.
    bool workListKeysStale = false;
    // The work of the running sweep, in id order.
    std::vector<SemaphoreRecord*> sweepWork;
    // Each live record at its earliest deadline, so a sweep does not walk records with none due.
    DeadlineSchedule<SemaphoreRecord> schedule;
    // The tokens the running sweep retired, of every record: emptied at its end, so retiring a
    // token allocates nothing once the list has grown.
    std::vector<RemoteToken> retiredTokens;
    // Marked dead by the last sweep; removed at the start of the next, in id order.
    std::vector<SemaphoreRecord*> deadRecords;
    // Group and node ids, which the tokens share.
    SharedTextPool ids;
    // Scratch space reused by every descriptor and every new token, so neither allocates once
    // the buffers have grown.
    std::string descriptorText;
    std::vector<const std::string*> targetScratch;
    std::vector<size_t> lengthScratch;
    std::string lengthText;
};
