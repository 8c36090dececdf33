/*
 * Decides which tokens own each semaphore and which wait, and sends descriptors to the groups
 * concerned when that changes. A blob is parsed into a request, and the request only edits token
 * lists and marks its record; processSemaphores then sweeps the marked records and those with a
 * deadline due, in the steps expire, preempt, promote, notify and reschedule. Records are referred
 * to by pointer from the schedule and the work lists, and scratch buffers are reused between
 * calls, so the table may be changed only on the owning queue.
 */
#include "tavricsem/SemaphoreProtocol.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <strings.h>

#include "configuration/base/JsonNesting.h"
#include "configuration/base/WireText.h"
#include "shared/base/Logger.h"
#include "shared/runtime/TaskExecutor.h"
#include "tavricsem/SemaphoreMessage.h"
#include "tavricsem/SemaphoreOrderKeys.h"
#include "tavricsem/SemaphoreRequest.h"
#include "tavricsem/SortByKey.h"

namespace
{
    constexpr const char* kTag = "KPXServer";

    namespace Msg = SemaphoreMessage;
    using MessageType = Msg::Type;

    const std::string& textOf(const SharedTextPool::Text& text)
    {
        // A null text reads as the empty string; the static gives the returned reference something
        // that outlives the call.
        static const std::string none;
        return text ? *text : none;
    }

    bool sameNode(const SharedTextPool::Text& held, const std::string& b)
    {
        const std::string& a = textOf(held);
        // Node ids match without regard to case. The sizes are compared first, since the bounded
        // compare alone would take "node1" as equal to "node12".
        return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
    }

    // The owner deadline: a refresh interval of 0 or less means "already due", without the
    // unsigned wrap that now + r would give for a large negative r.
    uint64_t ownerDeadline(uint64_t nowMs, int32_t refreshMs)
    {
        return refreshMs > 0 ? nowMs + static_cast<uint64_t>(refreshMs) : nowMs;
    }

    // Ids and tokens come from the request reader, which takes only UTF-8, so the string
    // writer never refuses them.
    void appendText(std::string& out, const std::string& text) { ConfigurationObjects::appendJsonString(out, text); }
} // namespace

SemaphoreProtocol::SemaphoreProtocol(ISemaphoreProtocolHost& hostIn, Settings settingsIn)
    : host(hostIn), settings(settingsIn)
{}

void SemaphoreProtocol::checkOnOwningQueue() const
{
    // Without an owning queue there is nothing to check against, so the test is skipped.
    if (owningQueue != nullptr)
        TAVRIC_DCHECK_ON_QUEUE(owningQueue);
}

std::optional<SemaphoreRequest> SemaphoreProtocol::parseBlob(uint32_t payloadType, const char* payload, size_t size,
                                                             LogRateLimiter& unreadableLines, uint64_t nowMs)
{
    // Nothing in this method touches the semaphore table: the rate limiter and the time come from
    // the caller, and the result is handed back for onMessage to apply.
    if (payloadType != kJsonBlobPayloadType)
    {
        TAVRIC_LOGD(kTag, "onGroupBlobReceived: ignoring non-JSON blob");
        return std::nullopt;
    }
    // Exactly the blob's bytes: a NUL byte is not JSON wherever it stands.
    const std::string_view text(payload, size);
    std::optional<SemaphoreRequest> request = readSemaphoreRequest(text);
    if (!request)
    {
        if (unreadableLines.admit(nowMs))
            TAVRIC_LOGE(kTag, "onGroupBlobReceived: cannot parse blob content JSON%s", unreadableLines.suffix());
        return std::nullopt;
    }
    // The text is parsed a second time only to give onMessage a compact form for its debug line,
    // so other log levels do not pay for it.
    if (logLevelOn(ILogger::debug))
        request->compactText = ConfigurationObjects::parseJsonOrDiscarded(text).dump();
    return request;
}

void SemaphoreProtocol::onBlobReceived(const std::string& groupId, const std::string& senderNodeId,
                                       uint32_t payloadType, std::string_view payload)
{
    checkOnOwningQueue();
    const std::optional<SemaphoreRequest> request =
        parseBlob(payloadType, payload.data(), payload.size(), lines.unreadable, host.getNowMs());
    if (request)
        onMessage(groupId, senderNodeId, *request);
}

void SemaphoreProtocol::onMessage(const std::string& groupId, const std::string& senderNodeId,
                                  const SemaphoreRequest& request)
{
    checkOnOwningQueue();
    // Comes before the outcome is looked at, so messages from untracked groups use up none of the
    // rate-limited error lines below.
    if (!host.isTrackedGroup(groupId))
        return;
    if (logLevelOn(ILogger::debug))
        TAVRIC_LOGD(kTag, "onGroupBlobReceived : '%s' ... '%s'", groupId.c_str(), request.compactText.c_str());

    switch (request.outcome)
    {
    case SemaphoreRequest::Outcome::failed:
        if (lines.failed.admit(host.getNowMs()))
            TAVRIC_LOGE(kTag, "onGroupBlobReceived: failed to process message%s", lines.failed.suffix());
        return;
    case SemaphoreRequest::Outcome::unknownType:
        if (lines.unknownType.admit(host.getNowMs()))
            TAVRIC_LOGE(kTag, "onGroupBlobReceived: unknown message type %d%s", request.typeValue,
                        lines.unknownType.suffix());
        return;
    case SemaphoreRequest::Outcome::ok: break;
    }

    switch (request.type)
    {
    case MessageType::acquire: processAcquireRequest(groupId, senderNodeId, request); break;
    case MessageType::release: processReleaseRequest(senderNodeId, request); break;
    case MessageType::query: processQueryRequest(); break;
    case MessageType::descriptor: break; // never read from a request: only the service sends them
    }
}

bool SemaphoreProtocol::senderMayChange(const RemoteToken& token, const std::string& senderNodeId,
                                        const char* operation, const std::string& id)
{
    // With the check on, a token may be refreshed, updated or released only by the node that first
    // sent it, which addWaitingToken recorded. A refusal leaves the token as it was.
    if (!settings.senderCheck || sameNode(token.sourceNodeId, senderNodeId))
        return true;
    if (lines.otherSender.admit(host.getNowMs()))
        TAVRIC_LOGW(kTag, "%s : ignoring request from node '%s' for semaphore [%s], tok='%s' held by node '%s'%s",
                    operation, senderNodeId.c_str(), id.c_str(), token.token.c_str(),
                    textOf(token.sourceNodeId).c_str(), lines.otherSender.suffix());
    return false;
}

void SemaphoreProtocol::processAcquireRequest(const std::string& originGroupId, const std::string& senderNodeId,
                                              const Request& request)
{
    // A new token always joins the waiting list, even when the semaphore is free; the sweep at the
    // end of this method promotes it if there is a slot. An acquire for a token already held
    // refreshes the owner or updates the waiting entry instead of adding a second one.
    const uint64_t now = host.getNowMs();
    auto it = semaphores.find(request.id);
    const SemaphoreRecord* existing = it != semaphores.end() ? &it->second : nullptr;
    // Only a token that is in neither list has to pass the two checks below. A refresh adds no
    // token, so an owner can keep its semaphore while the service is full.
    const bool newToken = existing == nullptr || (!containsToken(existing->owners, request.token) &&
                                                  !containsToken(existing->waiting, request.token));
    // Both checks run before insertRecord, so a refused acquire leaves no empty record behind.
    if (newToken && !descriptorFitsWith(existing, request))
    {
        if (lines.descriptorTooLong.admit(now))
            TAVRIC_LOGE(
                kTag,
                "processAcquireRequest : acquire refused for semaphore [%s], tok='%s' - its descriptor could exceed "
                "%zu bytes%s",
                request.id.c_str(), request.token.c_str(), kMaxDescriptorBytes, lines.descriptorTooLong.suffix());
        return;
    }
    if (newToken && !withinLimits(existing, request))
        return;
    if (it == semaphores.end())
    {
        TAVRIC_LOGD(kTag, "processAcquireRequest : creating new semaphore [%s], tok='%s'", request.id.c_str(),
                    request.token.c_str());
        SemaphoreRecord& record = insertRecord(request.id);
        // Set once, by the request that creates the record. Later acquires may carry another
        // maxOwners, but it is not applied while the record exists.
        record.maxOwners = request.maxOwners;
        addWaitingToken(record, originGroupId, senderNodeId, request, now);
        markForSweep(record);
    }
    else
    {
        SemaphoreRecord& record = it->second;
        size_t position = 0;
        if (RemoteToken* owner = getTokenPtr(record.owners, request.token, &position))
        {
            TAVRIC_LOGD(kTag, "processAcquireRequest : semaphore [%s] already owned, tok='%s'", request.id.c_str(),
                        request.token.c_str());
            if (senderMayChange(*owner, senderNodeId, "processAcquireRequest", request.id))
            {
                refreshToken(*owner, request, now);
                // Kept apart from changed: a refresh moves no token, yet its new deadline has to
                // go out in a descriptor, and settleOwners sends one for either flag.
                record.refreshed = true;
                markForSweep(record);
            }
        }
        else if (RemoteToken* waiting = getTokenPtr(record.waiting, request.token, &position))
        {
            TAVRIC_LOGD(kTag, "processAcquireRequest : updating semaphore [%s], tok='%s'", request.id.c_str(),
                        request.token.c_str());
            if (senderMayChange(*waiting, senderNodeId, "processAcquireRequest", request.id))
            {
                updateToken(*waiting, request, now);
                // The update may have changed the priority the list is sorted by. The arrival
                // number stays, so the token keeps its place among others of equal priority.
                sortWaitingTokens(record);
                markForSweep(record);
            }
        }
        else
        {
            TAVRIC_LOGD(kTag, "processAcquireRequest : added pending owner to semaphore [%s], tok='%s'",
                        request.id.c_str(), request.token.c_str());
            addWaitingToken(record, originGroupId, senderNodeId, request, now);
            markForSweep(record);
        }
    }
    processSemaphores();
}

bool SemaphoreProtocol::containsToken(const std::vector<RemoteToken>& list, const std::string& text)
{
    return std::any_of(list.begin(), list.end(), [&](const RemoteToken& t) { return t.token == text; });
}

// A descriptor lists at most maxOwners of the record's tokens, so the longest it can be lists
// the longest of them; checked whenever a token joins, this keeps every descriptor the record
// can produce within one datagram.
bool SemaphoreProtocol::descriptorFitsWith(const SemaphoreRecord* record, const Request& request)
{
    checkOnOwningQueue();
    // Measures the text as it will be written, with quotes and escapes, because escaping can make
    // it longer than the raw id or token. It overwrites lengthText on each call, so only the
    // returned size may be kept.
    const auto jsonLength = [this](const std::string& text) {
        lengthText.clear();
        appendText(lengthText, text);
        return lengthText.size();
    };
    std::vector<size_t>& lengths = lengthScratch;
    // The joining token is counted first, as it is not yet in either list of the record.
    lengths.assign(1, jsonLength(request.token));
    uint16_t maxOwners = request.maxOwners;
    if (record != nullptr)
    {
        maxOwners = record->maxOwners;
        for (const std::vector<RemoteToken>* list : {&record->owners, &record->waiting})
        {
            for (const RemoteToken& t : *list)
                lengths.push_back(jsonLength(t.token));
        }
    }
    // Keeps the sort range inside the vector: a maxOwners of 5 with two tokens held and one
    // joining gives 3.
    const size_t owners = std::min<size_t>(maxOwners, lengths.size());
    // Only the longest few matter, so only they are put in order, in descending length.
    std::partial_sort(lengths.begin(), lengths.begin() + owners, lengths.end(), std::greater<>());
    // {"tvsem":{"i":ID,"o":[...],"ts":N,"ty":0,"w":N,"x":N}} with 20-digit numbers, and per owner
    // {"t":TOKEN,"u":N} and its comma.
    constexpr size_t kFixedBytes = 90;
    // Five bytes for the opening and the "t" key, five for the comma and the "u" key, 20 digits,
    // the closing brace and the separating comma make 32.
    constexpr size_t kPerOwnerBytes = 32;
    size_t bytes = kFixedBytes + jsonLength(request.id);
    for (size_t i = 0; i < owners; ++i)
        bytes += kPerOwnerBytes + lengths[i];
    return bytes <= kMaxDescriptorBytes;
}

bool SemaphoreProtocol::withinLimits(const SemaphoreRecord* record, const Request& request)
{
    // The semaphore limit applies only when a record would be created, the token limit to every
    // new token. Both are tested before the request's sweep runs, so tokens that have expired but
    // were not yet swept, and emptied records not yet removed, still take up room.
    const Limits& limits = settings.limits;
    const char* full = nullptr;
    size_t limit = 0;
    if (record == nullptr && semaphores.size() >= limits.maxSemaphores)
    {
        full = "semaphores";
        limit = limits.maxSemaphores;
    }
    else if (liveTokens >= limits.maxTokens)
    {
        full = "tokens";
        // The limit is the highest count held: with a limit of 100, the hundredth token is
        // accepted and the next one refused.
        limit = limits.maxTokens;
    }
    if (full == nullptr)
        return true;
    if (lines.overLimit.admit(host.getNowMs()))
        TAVRIC_LOGE(kTag,
                    "processAcquireRequest : acquire refused for semaphore [%s], tok='%s' - the service holds %zu %s, "
                    "its limit%s",
                    request.id.c_str(), request.token.c_str(), limit, full, lines.overLimit.suffix());
    return false;
}

void SemaphoreProtocol::processReleaseRequest(const std::string& senderNodeId, const Request& request)
{
    auto it = semaphores.find(request.id);
    if (it == semaphores.end())
    {
        TAVRIC_LOGD(kTag, "processReleaseRequest : semaphore [%s] not found", request.id.c_str());
    }
    else
    {
        SemaphoreRecord& record = it->second;
        size_t position = 0;
        RemoteToken* token = getTokenPtr(record.owners, request.token, &position);
        const bool owner = token != nullptr;
        // A token is in one list at most, so the waiting list is searched only when no owner
        // matches.
        if (!owner)
            token = getTokenPtr(record.waiting, request.token, &position);
        if (token == nullptr)
        {
            TAVRIC_LOGD(kTag, "processReleaseRequest : token not found for semaphore [%s], tok='%s'",
                        request.id.c_str(), request.token.c_str());
        }
        else if (senderMayChange(*token, senderNodeId, "processReleaseRequest", request.id))
        {
            TAVRIC_LOGD(kTag, "processReleaseRequest : %s released for semaphore [%s], tok='%s'",
                        owner ? "owner" : "waiting owner", request.id.c_str(), request.token.c_str());
            // Only flagged here. The sweep below takes the token out of its list, and needs it
            // until then so that its group also gets the descriptor that shows the release.
            token->released = true;
            markForSweep(record);
        }
    }
    processSemaphores();
}

// Sends no answer of its own: no record is marked, so descriptors go out only for records already
// due or marked for this sweep.
void SemaphoreProtocol::processQueryRequest() { processSemaphores(); }

void SemaphoreProtocol::addWaitingToken(SemaphoreRecord& record, const std::string& originGroupId,
                                        const std::string& senderNodeId, const Request& request, uint64_t nowMs)
{
    RemoteToken token;
    token.originGroupId = ids.intern(originGroupId);
    token.token = request.token;
    token.sourceNodeId = ids.intern(senderNodeId);
    updateToken(token, request, nowMs);
    // Rises with each token that joins this record, so among equal priorities the earliest arrival
    // stands first.
    token.arrivalSeq = ++record.arrivalCounter;
    insertWaitingToken(record, std::move(token));
    ++liveTokens;
}

void SemaphoreProtocol::updateToken(RemoteToken& token, const Request& request, uint64_t nowMs)
{
    // Leaves refreshDeadlineMs and arrivalSeq alone: a waiting token that once owned the semaphore
    // keeps its running deadline, and no update costs a token its turn.
    token.ts = request.ts;
    token.es = request.es;
    token.priority = request.priority;
    token.refreshMs = request.refreshMs;
    token.us = request.us;
    // Only the difference of the sender's two stamps is used, so its clock need not agree with the
    // service's: ts 1000 and es 6000 received at 50000 expire at 55000.
    token.expiresAtMs = nowMs + request.es - request.ts;
}

void SemaphoreProtocol::refreshToken(RemoteToken& token, const Request& request, uint64_t nowMs)
{
    updateToken(token, request, nowMs);
    TAVRIC_LOGD(kTag, "tok '%s' refreshed for another %d milliseconds", token.token.c_str(), token.refreshMs);
    // At 50000 an interval of 3000 gives 53000. An interval of 0 gives 50000, which the sweep
    // after the request already counts as expired.
    token.refreshDeadlineMs = ownerDeadline(nowMs, token.refreshMs);
}

bool SemaphoreProtocol::MY_WAITING_TOKEN_SORTER(const RemoteToken& a, const RemoteToken& b)
{
    // Higher priority first, then earlier arrival: priority 5 with arrival 3, priority 5 with
    // arrival 1 and priority 7 with arrival 4 come out as arrivals 4, 1, 3.
    if (a.priority != b.priority)
        return a.priority > b.priority;
    return a.arrivalSeq < b.arrivalSeq;
}

// The order is total, so placing a new token by binary search gives the list a full re-sort
// would.
void SemaphoreProtocol::insertWaitingToken(SemaphoreRecord& record, RemoteToken token)
{
    auto at = std::upper_bound(record.waiting.begin(), record.waiting.end(), token, MY_WAITING_TOKEN_SORTER);
    record.waiting.insert(at, std::move(token));
}

void SemaphoreProtocol::sortWaitingTokens(SemaphoreRecord& record)
{
    std::sort(record.waiting.begin(), record.waiting.end(), MY_WAITING_TOKEN_SORTER);
}

SemaphoreProtocol::RemoteToken* SemaphoreProtocol::getTokenPtr(std::vector<RemoteToken>& list, const std::string& text,
                                                               size_t* position)
{
    // Compares exactly, case included. The pointer refers into the vector, so it is lost once the
    // list grows, shrinks or is sorted; position is written only when a token is found.
    for (size_t i = 0; i < list.size(); ++i)
    {
        if (list[i].token == text)
        {
            *position = i;
            return &list[i];
        }
    }
    return nullptr;
}

bool SemaphoreProtocol::retireReleasedTokens(std::vector<RemoteToken>& list)
{
    // In place, without the scratch buffer a stable partition would allocate.
    size_t kept = 0;
    // Closes the gaps while keeping the order. With A, B, C and B released, A stays, B moves to
    // retiredTokens, C moves from slot 2 to slot 1 and the last slot is erased. The index test
    // avoids moving a token onto itself.
    for (size_t i = 0; i < list.size(); ++i)
    {
        if (list[i].released)
            retiredTokens.push_back(std::move(list[i]));
        else if (kept++ != i)
            list[kept - 1] = std::move(list[i]);
    }
    if (kept == list.size())
        return false;
    // Tokens leave the count here, so one released by a request counts against the limit until it
    // is swept.
    liveTokens -= list.size() - kept;
    list.erase(list.begin() + static_cast<ptrdiff_t>(kept), list.end());
    return true;
}

SemaphoreProtocol::SemaphoreRecord& SemaphoreProtocol::insertRecord(const std::string& id)
{
    checkOnOwningQueue();
    const auto inserted = semaphores.try_emplace(id).first;
    inserted->second.id = id;
    // The record must already be in the table, because its key is chosen between those of its
    // neighbours. The first record gets 2^63 - 1, and one added after it steps 2^32 further. When
    // there is no room other keys change too, and the callback passes each new key to the
    // schedule.
    const bool moved = SemaphoreOrderKeys::assign(
        semaphores, inserted, [](auto it) -> uint64_t& { return it->second.orderKey; },
        [this](auto it) { schedule.updateKey(it->second, it->second.orderKey); });
    if (moved)
        workListKeysStale = true;
    return inserted->second;
}

void SemaphoreProtocol::markForSweep(SemaphoreRecord& record)
{
    checkOnOwningQueue();
    // A dead record is removed by the next sweep whatever a request did to it.
    if (record.dead || record.inWorkList)
        return;
    // The flag keeps requests from listing a record twice before the next sweep takes it. The
    // entry is a plain pointer, so the record must stay in place while it is listed.
    record.inWorkList = true;
    workList.emplace_back(record.orderKey, &record);
}

void SemaphoreProtocol::unschedule(SemaphoreRecord& record)
{
    checkOnOwningQueue();
    schedule.remove(record);
}

void SemaphoreProtocol::reschedule(SemaphoreRecord& record)
{
    // One deadline is filed per record, the earliest of its tokens': an owner due at 53000 and a
    // waiting token that expires at 52000 file 52000.
    std::optional<uint64_t> due;
    auto consider = [&due](uint64_t at) {
        if (!due || at < *due)
            due = at;
    };
    for (const RemoteToken& t : record.owners)
        consider(t.refreshDeadlineMs);
    for (const RemoteToken& t : record.waiting)
    {
        consider(t.expiresAtMs);
        // Zero means the token has never owned the semaphore. A preempted owner still has its
        // deadline, which must wake the sweep too.
        if (t.refreshDeadlineMs != 0)
            consider(t.refreshDeadlineMs);
    }
    if (!due)
        unschedule(record);
    else if (!schedule.file(record, *due, record.orderKey))
        markForSweep(record); // a deadline of this very sweep (a refresh interval of 0): the next one sees it
}

void SemaphoreProtocol::removeDeadRecords()
{
    // The dead records are in id order, often next to each other (many emptied at once): step to
    // the next one when it is a few records on, look it up by id only when it is not.
    constexpr int kNearRecords = 8;
    auto at = semaphores.end();
    for (SemaphoreRecord* record : deadRecords)
    {
        TAVRIC_LOGD(kTag, "removing dead semaphore '%s'", record->id.c_str());
        // Has to come before the erase, which destroys the record the schedule refers to.
        unschedule(*record);
        for (int step = 0; at != semaphores.end() && &at->second != record && step < kNearRecords; ++step)
            ++at;
        if (at == semaphores.end() || &at->second != record)
            at = semaphores.find(record->id);
        // The iterator returned is the record after the erased one, where the search for the next
        // dead record starts.
        at = semaphores.erase(at);
    }
    deadRecords.clear();
}

void SemaphoreProtocol::processSemaphores()
{
    checkOnOwningQueue();
    if (semaphores.empty())
        return;
    // Read once, so the deadlines of all records in this sweep are judged against the same moment.
    const uint64_t now = host.getNowMs();

    removeDeadRecords();
    const std::vector<SemaphoreRecord*>& work = takeSweepWork(now);
    // Every record's expiries are settled before the first descriptor goes out. Records do not
    // depend on each other, so only the debug lines of the expiries show that order: without them
    // one pass takes each record through all its steps, fetching it from memory once. A record's
    // sweep ends right after its descriptor, which nothing later in the sweep reads.
    const bool expiriesFirst = logLevelOn(ILogger::debug);
    if (expiriesFirst)
    {
        for (size_t i = 0; i < work.size(); ++i)
        {
            prefetchAhead(work, i);
            expireAndRetireTokens(*work[i], now);
        }
    }
    for (size_t i = 0; i < work.size(); ++i)
    {
        prefetchAhead(work, i);
        if (!expiriesFirst)
            expireAndRetireTokens(*work[i], now);
        // A dead record has no tokens to settle, but it still goes through finishSweep, which
        // queues it for removal.
        if (!work[i]->dead)
            settleOwners(*work[i], now);
        finishSweep(*work[i]);
    }
    // Can be emptied only now, since each record's released tokens are a range in this list until
    // its finishSweep.
    retiredTokens.clear();
}

// A sweep with many records due is bound by memory latency, its records lying all over the heap:
// each pass over them fetches a record some places ahead, and its token lists once it is in.
void SemaphoreProtocol::prefetchAhead(const std::vector<SemaphoreRecord*>& work, size_t i)
{
    constexpr size_t kRecordsAhead = 8;
    constexpr size_t kListsAhead = 4;
    if (i + kRecordsAhead < work.size())
    {
        const char* record = reinterpret_cast<const char*>(work[i + kRecordsAhead]);
        for (size_t line = 0; line < sizeof(SemaphoreRecord); line += 64)
            __builtin_prefetch(record + line);
    }
    // Asking for the lists reads the record itself, so this runs at half the distance, on a record
    // requested four places earlier.
    if (i + kListsAhead < work.size())
    {
        const SemaphoreRecord* record = work[i + kListsAhead];
        __builtin_prefetch(record->owners.data());
        __builtin_prefetch(record->waiting.data());
    }
}

// Visits the tokens this sweep took from the record, valid from expireAndRetireTokens until
// finishSweep. The range is held as indexes because retiredTokens may reallocate as it grows;
// first 3 and count 2 visit entries 3 and 4. Outside a sweep the count is 0.
template <typename Visit>
void SemaphoreProtocol::forEachReleased(const SemaphoreRecord& record, Visit visit) const
{
    for (size_t i = 0; i < record.releasedTokens.count; ++i)
        visit(retiredTokens[record.releasedTokens.first + i]);
}

const std::vector<SemaphoreProtocol::SemaphoreRecord*>& SemaphoreProtocol::takeSweepWork(uint64_t now)
{
    checkOnOwningQueue();
    // Sorting by old keys would break the id order and could part the two entries of one record,
    // which the duplicate test below relies on being adjacent.
    if (workListKeysStale)
    {
        for (auto& [orderKey, record] : workList)
            orderKey = record->orderKey;
        workListKeysStale = false;
    }
    // Only records a request touched, records with a deadline due and records emptied by the
    // last sweep can change; every other record would pass the sweep untouched. The schedule
    // holds the keys of its records, so taking them reads no record.
    schedule.takeDue(now,
                     [this](uint64_t orderKey, SemaphoreRecord& record) { workList.emplace_back(orderKey, &record); });
    // Order keys rise with the ids, so this is id order without reading an id; a record both due
    // and touched by a request is listed twice, next to itself.
    sortByKey(workList, workListScratch);
    std::vector<SemaphoreRecord*>& work = sweepWork;
    work.clear();
    for (const auto& [orderKey, record] : workList)
    {
        if (work.empty() || work.back() != record)
            work.push_back(record);
    }
    // Emptied before the records are processed, so those marked during the sweep gather here for
    // the next one. The sweep itself runs over sweepWork, which such marks do not touch.
    workList.clear();
    return work;
}

void SemaphoreProtocol::expireAndRetireTokens(SemaphoreRecord& record, uint64_t now)
{
    // Taken into this sweep: a request from here on marks it for the next.
    record.inWorkList = false;
    schedule.settleTaken(record);
    for (RemoteToken& t : record.owners)
    {
        // For an owner only the refresh deadline counts, and expiresAtMs is not looked at. A
        // deadline equal to now has passed.
        if (t.refreshDeadlineMs <= now)
        {
            TAVRIC_LOGD(kTag, "owner token for semaphore '%s' has expired and is being auto-released, tok='%s'",
                        record.id.c_str(), t.token.c_str());
            t.released = true;
            record.changed = true;
        }
    }
    for (RemoteToken& t : record.waiting)
    {
        // A waiting token ends when its own lifetime is over or, if it was preempted as an owner,
        // when the refresh deadline it brought along passes.
        if (t.expiresAtMs <= now || (t.refreshDeadlineMs != 0 && t.refreshDeadlineMs <= now))
        {
            TAVRIC_LOGD(kTag, "waiting token for semaphore '%s' has expired and is being auto-released, tok='%s'",
                        record.id.c_str(), t.token.c_str());
            t.released = true;
            record.changed = true;
        }
    }

    // Both lists append to retiredTokens one after the other, so one range covers them: with 4
    // entries there already, one owner and two waiting tokens give first 4 and count 3.
    record.releasedTokens.first = retiredTokens.size();
    const bool movedOwners = retireReleasedTokens(record.owners);
    const bool movedWaiting = retireReleasedTokens(record.waiting);
    record.releasedTokens.count = retiredTokens.size() - record.releasedTokens.first;
    // Needed for tokens released by request, which were flagged without setting changed.
    if (movedOwners || movedWaiting)
        record.changed = true;

    // An emptied record passes through three sweeps: the first sends the descriptor without
    // tokens, the second finds nothing changed and marks it dead here, the third erases it. An
    // acquire between the first two finds the record and uses it again.
    if (record.owners.empty() && record.waiting.empty() && !record.changed)
        record.dead = true;
}

void SemaphoreProtocol::settleOwners(SemaphoreRecord& record, uint64_t now)
{
    // Preemption comes first because it may empty the owner list, which promotion then fills again
    // from the sorted waiting list.
    preemptOutrankedOwners(record);
    promoteWaitingTokens(record, now);
    if (record.changed || record.refreshed)
        notifyTargets(record);
}

void SemaphoreProtocol::preemptOutrankedOwners(SemaphoreRecord& record)
{
    if (record.owners.empty() || record.waiting.empty())
        return;
    // The waiting list is sorted, so its front holds the highest priority.
    const int32_t bestWaiting = record.waiting.front().priority;
    // Equal priority does not preempt; the waiting token must be strictly higher than some owner.
    const bool preempt = std::any_of(record.owners.begin(), record.owners.end(),
                                     [bestWaiting](const RemoteToken& t) { return bestWaiting > t.priority; });
    if (!preempt)
        return;
    record.changed = true;
    // All owners step back, not just the outranked ones, and promotion picks anew. With maxOwners
    // 2, owners of priority 5 and 3 and a waiting 4, the order becomes 5, 4, 3; 5 and 4 own the
    // semaphore and 3 waits.
    for (RemoteToken& owner : record.owners)
        record.waiting.push_back(std::move(owner));
    record.owners.clear();
    sortWaitingTokens(record);
}

void SemaphoreProtocol::promoteWaitingTokens(SemaphoreRecord& record, uint64_t now)
{
    size_t promoted = 0;
    while (record.owners.size() < record.maxOwners && promoted < record.waiting.size())
    {
        RemoteToken& next = record.waiting[promoted++];
        // A token's first promotion starts its deadline. One that was preempted and comes back
        // keeps the old deadline, so a trip through the waiting list gains it no time.
        if (next.refreshDeadlineMs == 0)
            next.refreshDeadlineMs = ownerDeadline(now, next.refreshMs);
        record.owners.push_back(std::move(next));
        record.changed = true;
    }
    // The promoted tokens are the moved-from front of the list and are erased together once the
    // loop no longer indexes into it.
    record.waiting.erase(record.waiting.begin(), record.waiting.begin() + static_cast<ptrdiff_t>(promoted));
}

void SemaphoreProtocol::finishSweep(SemaphoreRecord& record)
{
    // The range must not outlive the sweep, at whose end retiredTokens is cleared. The flags are
    // reset so that the next sweep reports only its own changes.
    record.releasedTokens = {};
    record.refreshed = false;
    record.changed = false;
    if (record.dead)
    {
        unschedule(record);
        deadRecords.push_back(&record);
    }
    else if (record.owners.empty() && record.waiting.empty())
    {
        // Emptied by this sweep: the next one marks it dead.
        unschedule(record);
        markForSweep(record);
    }
    else
    {
        reschedule(record);
    }
}

void SemaphoreProtocol::notifyTargets(const SemaphoreRecord& record)
{
    checkOnOwningQueue();
    std::vector<const std::string*>& targets = targetScratch;
    targets.clear();
    auto collect = [&targets](const RemoteToken& t) {
        // The targets are pointers to the tokens' own group texts, so the token lists must not
        // change until the sends below are done.
        if (t.originGroupId && !t.originGroupId->empty())
            targets.push_back(t.originGroupId.get());
    };
    std::for_each(record.owners.begin(), record.owners.end(), collect);
    std::for_each(record.waiting.begin(), record.waiting.end(), collect);
    forEachReleased(record, collect);
    // Sorted by text, not by pointer, so equal names stand together for unique and a group with
    // several tokens gets one descriptor: g2, g1, g2 becomes g1, g2.
    std::sort(targets.begin(), targets.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    targets.erase(std::unique(targets.begin(), targets.end(),
                              [](const std::string* a, const std::string* b) { return *a == *b; }),
                  targets.end());

    // Built once, so every group gets the same bytes with the same time stamp.
    const std::string& descriptor = buildSemaphoreDescriptor(record);
    if (targets.empty())
    {
        TAVRIC_LOGW(kTag, "no targets for descriptor '%s'", descriptor.c_str());
        return;
    }
    for (const std::string* target : targets)
        host.sendDescriptor(*target, descriptor);
}

const std::string& SemaphoreProtocol::buildSemaphoreDescriptor(const SemaphoreRecord& record)
{
    checkOnOwningQueue();
    // Keys in ascending byte order, as the descriptor is defined.
    std::string& out = descriptorText;
    // Returns a reference to a member that the next call overwrites. The byte allowances in
    // descriptorFitsWith count this layout, so a key added here must be added there too.
    out.assign(R"({"tvsem":{"i":)");
    appendText(out, record.id);
    out.append(R"(,"o":[)");
    for (size_t i = 0; i < record.owners.size(); ++i)
    {
        out.append(i == 0 ? R"({"t":)" : R"(,{"t":)");
        appendText(out, record.owners[i].token);
        out.append(R"(,"u":)");
        ConfigurationObjects::appendJsonInteger(out, record.owners[i].refreshDeadlineMs);
        out.push_back('}');
    }
    out.append(R"(],"ts":)");
    ConfigurationObjects::appendJsonInteger(out, host.getNowMs());
    out.append(R"(,"ty":0,"w":)");
    // Waiting tokens are sent as a number only, so they add nothing to the length however many
    // there are.
    ConfigurationObjects::appendJsonInteger(out, record.waiting.size());
    out.append(R"(,"x":)");
    ConfigurationObjects::appendJsonInteger(out, record.maxOwners);
    out.append("}}");
    return out;
}

void SemaphoreProtocol::writeSemaphoreReport(std::ostream& out) const
{
    checkOnOwningQueue();
    const std::string rule(70, '=');
    out << '\n' << rule << '\n' << "SEMAPHORES" << '\n' << rule << "\n\n";
    char line[160];
    std::snprintf(line, sizeof(line), "%56s %4s %4s %4s O/W/R ....", "ID", "MAX", "OWN", "WAIT");
    out << line << '\n' << std::string(56, '-') << " ---- ---- ---- ....\n";
    for (const auto& [id, record] : semaphores)
    {
        std::snprintf(line, sizeof(line), " %4u %4zu %4zu ", static_cast<unsigned>(record.maxOwners),
                      record.owners.size(), record.waiting.size());
        // Ids can be longer than a line buffer; pad them by hand.
        if (id.size() < 56)
            out << std::string(56 - id.size(), ' ');
        out << id << line;
        for (const RemoteToken& t : record.owners)
            out << t.token << ' ';
        out << '|';
        for (const RemoteToken& t : record.waiting)
            out << t.token << ' ';
        out << '|';
        // Filled only for a record in the middle of its sweep; at other times this last column is
        // empty.
        forEachReleased(record, [&out](const RemoteToken& t) { out << t.token << ' '; });
        out << '\n';
    }
}

void SemaphoreProtocol::clear()
{
    checkOnOwningQueue();
    // The schedule, the work lists and deadRecords point into the table, so they are emptied along
    // with it; a pointer left behind would be followed by the next sweep.
    schedule.clear();
    semaphores.clear();
    liveTokens = 0;
    workList.clear();
    workListKeysStale = false;
    sweepWork.clear();
    retiredTokens.clear();
    deadRecords.clear();
}

const SemaphoreProtocol::SemaphoreRecord* SemaphoreProtocol::findRecord(std::string_view id) const
{
    // Can also return a record that is already empty and awaits removal. The pointer holds until a
    // sweep or clear() erases the record.
    auto it = semaphores.find(id);
    return it == semaphores.end() ? nullptr : &it->second;
}
