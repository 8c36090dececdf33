// Talk-group assets: Zelmar devices (SSDP notices and fetched documents), Dirorezurur gateways
// found by the host, and Cistech radios.

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <strings.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <arpa/inet.h>
#include <netinet/in.h>

#include "shared/base/LogEventLines.h"
#include "shared/base/Logger.h"
#include "shared/base/UtilsBasics.h"
#include "shared/crypto/Crypto.h"
#include "shared/discovery/DeviceAnnouncements.h"
#include "shared/discovery/DeviceConfigurationParsers.h"
#include "shared/discovery/DiscoveryConstants.h"
#include "shared/discovery/DiscoveryManager.h"
#include "shared/discovery/DiscoveryProcessState.h"
#include "shared/discovery/IDiscoveryListener.h"
#include "shared/discovery/UrlRetriever.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/util/UtilsHttp.h"

using ConfigurationObjects::PlatformDiscoveredService;
using ConfigurationObjects::TalkgroupAsset;

namespace
{
    constexpr const char* TAG = "DiscoveryManager";
    constexpr const char* kZelmarServiceType = "_zqvzelmarcore._tcp";
    // The bits of one service's fetches are added into FetchContext::completionMask. A Zelmar
    // service ends at 1, a gateway at 2 + 4 = 6, so a mask of 2 or 4 means that the other document
    // is still awaited.
    constexpr uint64_t kZelmarBit = 1;
    constexpr uint64_t kDirorezururTwwBit = 2;
    constexpr uint64_t kDirorezururGatewayBit = 4;
    constexpr int kDirorezururPort = 443;
    constexpr int kCistechFramingMs = 20;
    constexpr int kCistechMulawEncoder = 1;
    // Far above any real talk group's, and the bound of what one entry holds.
    constexpr size_t kMaxDocumentAssetJsonBytes = 4096;
    // Of a version beyond 64 bits: enough to tell one from another.
    constexpr int kMaxVersionDigitsNamed = 64;
    // Talk groups entered under one hold of the discovery lock.
    constexpr size_t kEnteredUnderOneLock = 64;
    // A document at least this long leaves enough free memory behind to give back to the system.
    constexpr size_t kTrimAfterDocumentBytes = 64 * 1024;

    // Kinds of the lines documents cause (each has a limiter of its own).
    constexpr const char* kUnreadableZelmar = "unreadable zelmar document";
    constexpr const char* kUnreadableDirorezurur = "unreadable dirorezurur document";
    constexpr const char* kServiceLeft = "document of a service that left";
    constexpr const char* kServiceNewer = "document older than its service's newest";
    constexpr const char* kDroppedTalkGroups = "talk groups past the table's bounds";

    // The sender the receiver attached to the datagram, as address text; false when there is none.
    bool senderOf(ReferencedBuffer* buffer, bool ipv4Only, std::string& text)
    {
        // The bytes are copied into a local sockaddr_storage instead of being cast in place, so
        // their alignment in the metadata doesn't matter. Metadata shorter than an IPv4 address
        // structure is refused before that.
        sockaddr_storage sender{};
        if (buffer->metadata.length < sizeof(sockaddr_in))
            return false;
        std::memcpy(&sender, buffer->metadata.data, std::min<size_t>(buffer->metadata.length, sizeof(sender)));
        char address[INET6_ADDRSTRLEN] = {};
        // A family other than these two, or IPv6 when only IPv4 is wanted, leaves the address
        // empty, which the caller gets as false.
        if (sender.ss_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&sender)->sin_addr, address, sizeof(address));
        else if (sender.ss_family == AF_INET6 && !ipv4Only)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&sender)->sin6_addr, address, sizeof(address));
        text = address;
        return !text.empty();
    }

    // The host a service's fetches go to: its address, else the host of its location.
    std::string fetchHostOf(const PlatformDiscoveredService& service)
    {
        if (!service.address.address.empty())
            return service.address.address;
        // The parser writes into the text it is given and the host points into it, so it works on
        // a copy. The host becomes a string of its own before that copy goes. A location that
        // can't be parsed gives an empty host.
        std::string text = service.uri;
        yuarel url;
        return yuarel_parse(&url, text.data()) == 0 && url.host != nullptr ? url.host : "";
    }

    // A negative setting counts as 0, so -1 admits nothing new. Cast directly, it would become a
    // huge size and lift the bound.
    size_t boundOf(int32_t configured) { return static_cast<size_t>(std::max(0, configured)); }

    // Gives 0 for whatever isn't one to five digits up to 65535: "5004" gives 5004, while "70000",
    // "+80" and "" give 0. With at most five digits, std::stoi can't overflow and throw.
    int wholePort(const std::string& text)
    {
        if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        const int value = std::stoi(text);
        return value < 65536 ? value : 0;
    }
}

// What the table keeps of a talk group, made off the discovery lock.
struct DiscoveryManager::EnteredAsset
{
    std::string groupId;
    std::string json;
};

// One context is shared by the fetches of one interrogation: a single one for Zelmar, two for a
// gateway. Their completions change the mask, the documents and the failure flag under the
// discovery lock.
struct DiscoveryManager::FetchContext
{
    std::string host;      // held back after a failure
    std::string serviceId; // whose talk groups the documents name
    bool fromNotice = false;
    uint64_t ticket = 0; // of the document asked for
    std::string firstDocument;
    // Holds the voice gateway document only; a Zelmar document and a gateway's tww document both
    // go to firstDocument.
    std::string secondDocument;
    uint64_t completionMask = 0;
    // One failed fetch is enough: a gateway's other document is then discarded too, even if it
    // arrived whole.
    bool failed = false;
};

bool DiscoveryManager::locationComesFromSender(const std::string& location, ReferencedBuffer* buffer)
{
    if (!_configuration.zelmar.fetchOnlyFromSender)
        return true;
    std::string sender;
    if (!senderOf(buffer, false, sender))
        return false;
    std::string text = location;
    yuarel url;
    return yuarel_parse(&url, text.data()) == 0 && url.host != nullptr && sender == url.host;
}

// A notice either extends the expiry of a known device, is dropped, or replaces the device's entry
// and starts a fetch. Talk groups are never entered here: they come later, once the fetched
// document has been read.
void DiscoveryManager::processSsdpPacket(ReferencedBuffer* buffer)
{
    DeviceAnnouncements::SsdpNotify notice;
    if (!DeviceAnnouncements::readSsdpNotify(buffer->payload.data, buffer->payload.length, notice))
    {
        if (!notice.tooLarge.empty())
        {
            // The limiter's suffix is read in a call after admit, so both stay under one lock;
            // another thread's admit in between could change it.
            std::lock_guard<std::recursive_mutex> guard(state().lock);
            if (_refusedVersionLog.admit(nowMs()))
                TAVRIC_LOGE(TAG, "{%p} ssdp zelmar device %s announces version %.*s%s, beyond 64 bits - ignored%s",
                            static_cast<void*>(this), notice.id.c_str(), kMaxVersionDigitsNamed,
                            notice.tooLarge.c_str(),
                            notice.tooLarge.size() > static_cast<size_t>(kMaxVersionDigitsNamed) ? "..." : "",
                            _refusedVersionLog.suffix());
        }
        return;
    }
    const uint64_t now = nowMs();
    if (!locationComesFromSender(notice.location, buffer))
    {
        std::lock_guard<std::recursive_mutex> guard(state().lock);
        if (_foreignLocationLog.admit(now))
            TAVRIC_LOGE(TAG, "{%p} ssdp zelmar device %s names a location whose host is not its sender - ignored%s",
                        static_cast<void*>(this), notice.id.c_str(), _foreignLocationLog.suffix());
        return;
    }
    // Seconds are widened to 64 bits before they become milliseconds. A validity of 1800 at time
    // 10000 expires at 1810000.
    const uint64_t expiry = now + static_cast<uint64_t>(notice.validitySecs) * 1000;
    const uint64_t version = notice.version;
    PlatformDiscoveredService service;
    service.id = notice.id;
    service.type = kZelmarServiceType;
    service.name = "SSDP Device";
    service.uri = notice.location;
    service.configurationVersion = version;
    {
        std::lock_guard<std::recursive_mutex> guard(state().lock);
        const auto known = _services.find(notice.id);
        // Only a higher version leads to a fetch. With version 7 known, a notice of 7 or 6 just
        // extends the expiry and 8 goes on to the steps below, so a device may repeat its notice
        // often at little cost.
        if (known != _services.end() && known->second.service.configurationVersion >= version)
        {
            known->second.expiryMs = expiry;
            return;
        }
        // Dropped before it changes the table, so the device's next notice tries again.
        const size_t maxServices = boundOf(_configuration.maxServices);
        // The cap stops new devices only. A known device with a higher version replaces its own
        // entry and leaves the count as it was.
        if (known == _services.end() && _services.size() >= maxServices)
        {
            if (_unknownDeviceLog.admit(now))
                TAVRIC_LOGW(TAG, "{%p} %zu ssdp devices known, at most %zu - dropping the notice of %s%s",
                            static_cast<void*>(this), _services.size(), maxServices, notice.id.c_str(),
                            _unknownDeviceLog.suffix());
            return;
        }
        // Asked before the version is recorded. If it were recorded and the fetch then refused,
        // later notices of the same version would only extend the expiry and the document would
        // not be fetched. While stopped nothing is fetched, so the question is skipped.
        if (_started && !mayFetch(fetchHostOf(service), 1, notice.id))
            return;
        if (known != _services.end())
        {
            // The old version's talk groups leave now, not when the new document arrives. The
            // iterator is used again right after, so this call must not erase the service's own
            // entry.
            removeAssetsForService(notice.id.c_str());
            _services.erase(known);
        }
        TAVRIC_LOGD(TAG, "{%p} ssdp zelmar device %s, cv=%llu, location=%s, validAgeSecs=%ld", static_cast<void*>(this),
                    notice.id.c_str(), static_cast<unsigned long long>(version), notice.location.c_str(),
                    notice.validitySecs);
        DiscoveredServiceTracker& tracker = _services[notice.id];
        tracker.expiryMs = expiry;
        tracker.service = service;
    }
    // The discovery lock is released by now, so the device may leave before the fetch begins.
    // nextDocumentTicket then finds no entry and gives 0, and beginFetches starts nothing.
    if (_started)
    {
        // The service goes through JSON so that notices and host reports share one path. The true
        // flag marks it as a notice, which keeps it out of _reportedServices and has its ticket
        // looked up in _services.
        const std::string json = service.serialize(-1);
        TAVRIC_LOGD(TAG, "{%p} platformServiceDiscovered %s, %s", static_cast<void*>(this), service.id.c_str(),
                    json.c_str());
        rediscoverService(service.id.c_str(), json.c_str(), true);
    }
}

// A first report and a repeated one are handled alike, because rediscoverService enters an unknown
// service and leaves a known one in place.
void DiscoveryManager::platformServiceDiscovered(const char* id, const char* serviceJson)
{
    if (!_started)
        return;
    TAVRIC_LOGD(TAG, "{%p} platformServiceDiscovered %s, %s", static_cast<void*>(this), id != nullptr ? id : "",
                serviceJson != nullptr ? serviceJson : "");
    platformServiceRediscovered(id, serviceJson);
}

void DiscoveryManager::platformServiceUndiscovered(const char* id)
{
    if (!_started)
        return;
    // The discovery lock isn't held here, so admit hands the suffix out itself instead of leaving
    // it to a second call.
    if (std::string suffix; _platformServiceLog.admit(nowMs(), &suffix))
        TAVRIC_LOGE(TAG, "{%p} TODO platformServiceUndiscovered %s%s", static_cast<void*>(this),
                    id != nullptr ? id : "", suffix.c_str());
    std::lock_guard<std::recursive_mutex> guard(state().lock);
    // A document still on its way is then dropped: nothing would take its talk groups away.
    _reportedServices.erase(id != nullptr ? id : "");
    removeAssetsForService(id);
}

void DiscoveryManager::platformServiceRediscovered(const char* id, const char* serviceJson)
{
    rediscoverService(id, serviceJson, false);
}

// Reads the service back from its JSON, refuses unsupported types and settles the id its talk
// groups will hang on. A host's service is entered in _reportedServices before beginFetches, which
// needs that entry to give out a ticket.
void DiscoveryManager::rediscoverService(const char* id, const char* serviceJson, bool fromNotice)
{
    if (!_started)
        return;
    TAVRIC_LOGD(TAG, "{%p} platformServiceRediscovered %s, %s", static_cast<void*>(this), id != nullptr ? id : "",
                serviceJson != nullptr ? serviceJson : "");
    PlatformDiscoveredService service;
    if (!service.deserialize(serviceJson))
    {
        if (std::string suffix; _platformServiceLog.admit(nowMs(), &suffix))
            TAVRIC_LOGE(TAG, "{%p} platformServiceRediscovered failed to parse notification information%s",
                        static_cast<void*>(this), suffix.c_str());
        return;
    }
    if (service.type != kZelmarServiceType && service.type != DiscoveryConstants::kDirorezururServiceType)
    {
        if (std::string suffix; _platformServiceLog.admit(nowMs(), &suffix))
            TAVRIC_LOGW(TAG, "{%p} platformServiceRediscovered does not support '%s'%s", static_cast<void*>(this),
                        service.type.c_str(), suffix.c_str());
        return;
    }
    // The talk groups leave with the service as its reporter names it.
    const std::string serviceId = id != nullptr && id[0] != '\0' ? std::string(id) : service.id;
    if (!fromNotice)
    {
        std::lock_guard<std::recursive_mutex> guard(state().lock);
        const size_t maxServices = boundOf(_configuration.maxServices);
        if (_reportedServices.count(serviceId) == 0 && _reportedServices.size() >= maxServices)
        {
            if (_reportedServiceLog.admit(nowMs()))
                TAVRIC_LOGW(TAG, "{%p} %zu services reported by the host known, at most %zu - dropping the report of %s%s",
                            static_cast<void*>(this), _reportedServices.size(), maxServices, serviceId.c_str(),
                            _reportedServiceLog.suffix());
            return;
        }
        // A known service keeps its present ticket. Resetting it to 0 would drop a document
        // already on its way, even when mayFetch then refuses the new fetch. A new service starts
        // at 0, meaning that no document has been asked for.
        _reportedServices.try_emplace(serviceId, 0);
    }
    beginFetches(service, serviceId, fromNotice);
}

void DiscoveryManager::deleteFinishedFetches()
{
    // Declared outside the locked block, so the retrievers are destroyed after the lock is
    // released. Their completion callbacks take that lock, so destroying one must not happen while
    // holding it.
    std::vector<std::unique_ptr<UrlRetriever>> finished;
    {
        std::lock_guard<std::recursive_mutex> guard(state().lock);
        finished.swap(state().finishedFetches);
    }
}

// Call it with the discovery lock held: it reads the shared list of fetches and uses the limiters.
// It reserves nothing, so the answer holds only while the caller keeps the lock.
bool DiscoveryManager::mayFetch(const std::string& host, size_t wanted, const std::string& serviceId)
{
    const uint64_t now = nowMs();
    if (const uint64_t holdMs = _fetchBackoff.remainingHoldMs(host, now); holdMs > 0)
    {
        if (_heldBackNoticeLog.admit(now))
            TAVRIC_LOGW(TAG,
                        "{%p} configuration fetches from %s failed, next one in %llu ms - dropping the notice of %s%s",
                        static_cast<void*>(this), host.c_str(), static_cast<unsigned long long>(holdMs),
                        serviceId.c_str(), _heldBackNoticeLog.suffix());
        return false;
    }
    const auto& inProgress = state().fetchesInProgress;
    // The list holds the fetches of other managers too, and the cap is for each manager, so only
    // those this one owns are counted.
    const auto mine = static_cast<size_t>(
        std::count_if(inProgress.begin(), inProgress.end(), [this](const auto& fetch) { return fetch.owner == this; }));
    const size_t cap = boundOf(_configuration.maxFetchesInProgress);
    // A gateway's two fetches are admitted together or not at all. With a cap of 4 and 3 in
    // progress, a Zelmar fetch passes (4) and a gateway's pair is refused (5), so no gateway is
    // left with half its documents.
    if (mine + wanted <= cap)
        return true;
    if (_droppedNoticeLog.admit(now))
        TAVRIC_LOGW(TAG, "{%p} %zu configuration fetches in progress, at most %zu - dropping the notice of %s%s",
                    static_cast<void*>(this), mine, cap, serviceId.c_str(), _droppedNoticeLog.suffix());
    return false;
}

void DiscoveryManager::beginFetches(const PlatformDiscoveredService& service, const std::string& serviceId,
                                    bool fromNotice)
{
    // Comes before the lock is taken, so that finished retrievers are destroyed without it.
    deleteFinishedFetches();
    const std::string host = fetchHostOf(service);
    auto context = std::make_shared<FetchContext>();
    {
        std::lock_guard<std::recursive_mutex> guard(state().lock);
        // A notice has passed this check once already, but the lock was released since and other
        // fetches may have begun. The ticket is taken only after it passes: a refused fetch must
        // not outdate a document still on its way.
        if (!mayFetch(host, service.type == kZelmarServiceType ? 1 : 2, service.id))
            return;
        // A document asked for earlier, still on its way, is older than this one: it is dropped.
        context->ticket = nextDocumentTicket(serviceId, fromNotice);
        if (context->ticket == 0)
            return;
    }
    // The context is filled before the first startFetch, because a completion may use it at once,
    // from another thread or from startFetch itself.
    context->host = host;
    context->serviceId = serviceId;
    context->fromNotice = fromNotice;
    // Captures by reference, so it must not outlive this call; the callbacks that do outlive it
    // are set in startFetch and hold the context by value.
    auto makeRetriever = [&](int port, const std::string& uri, bool tls) {
        auto retriever = std::make_unique<UrlRetriever>();
        retriever->setHost(service.address.address.c_str());
        retriever->setPort(port);
        retriever->setUri(uri.c_str());
        retriever->setUseTls(tls);
        retriever->setMaxBodyBytes(static_cast<size_t>(std::max(0, _configuration.maxDocumentBytes)));
        retriever->setLogLimiter(_fetchLog);
        return retriever;
    };
    if (service.type == kZelmarServiceType)
    {
        const bool tls = strncasecmp(service.uri.c_str(), "https://", 8) == 0;
        auto retriever = makeRetriever(service.address.port, service.uri, tls);
        if (tls)
        {
            retriever->setTlsCertificateAndKeyPem(_configuration.zelmar.security.certificate.c_str(),
                                                  _configuration.zelmar.security.key.c_str());
            retriever->setTlsConfiguration(&_configuration.zelmar.tls);
        }
        startFetch(context, std::move(retriever), kZelmarBit);
        return;
    }
    // Both fetches share one context, and the interrogation ends with the later of the two. If the
    // first can't begin, it is completed as failed with mask 2; the second still runs and brings
    // the mask to 6.
    for (const auto& [uri, bit] : {std::pair<const char*, uint64_t>{"/raw/tww/configuration", kDirorezururTwwBit},
                                   {"/raw/voice_gateway/configuration", kDirorezururGatewayBit}})
    {
        auto retriever = makeRetriever(kDirorezururPort, uri, true);
        retriever->setTlsCertificateAndKeyPem(_configuration.dirorezurur.security.certificate.c_str(),
                                              _configuration.dirorezurur.security.key.c_str());
        retriever->setTlsConfiguration(nullptr);
        startFetch(context, std::move(retriever), bit);
    }
}

void DiscoveryManager::startFetch(const std::shared_ptr<FetchContext>& context, std::unique_ptr<UrlRetriever> retriever,
                                  uint64_t bit)
{
    // Ownership moves into the list below, but the retriever itself stays where it is, so this
    // pointer remains usable for starting it.
    UrlRetriever* raw = retriever.get();
    // The fetch holds the manager until it completes; the engine cancels fetches before it goes.
    raw->setCompletionCb([context, bit, keep = ReferencePtr<DiscoveryManager>(this)](UrlRetriever* done) mutable {
        keep->handleUrlRetrievalCompletion(done, bit, *context);
        // Releases the manager now. The finished retriever, callback included, waits in
        // finishedFetches until a later cleanup and would otherwise keep the manager alive until
        // then.
        keep = nullptr;
    });
    {
        // The fetch is listed before it begins, under the same hold of the lock. A completion on
        // another thread has to wait for the lock and so finds its entry; listed afterwards, a
        // fast fetch could end first and stay in the list for good.
        std::lock_guard<std::recursive_mutex> guard(state().lock);
        state().fetchesInProgress.push_back({std::move(retriever), this});
        if (raw->beginFetch())
            return;
    }
    // Nothing runs, so nothing would complete it: complete it now as a failed fetch.
    handleUrlRetrievalCompletion(raw, bit, *context);
}

void DiscoveryManager::handleUrlRetrievalCompletion(UrlRetriever* retriever, uint64_t bit, FetchContext& context)
{
    // Two gateway fetches may end at the same moment on different threads. The lock lets one
    // completion through at a time, so just one of them sees the full mask and passes the
    // documents on.
    std::lock_guard<std::recursive_mutex> guard(state().lock);
    context.completionMask |= bit;
    // A 200 without a body counts as a failure, since there is nothing to read.
    if (retriever->getHttpStatus() == 200 && retriever->getBodySize() > 0)
        (bit == kDirorezururGatewayBit ? context.secondDocument : context.firstDocument) = retriever->takeBody();
    else
        context.failed = true;
    endDocumentFetch(context);

    // Once its document waits to be read: a fetch that ended is done with.
    auto& inProgress = state().fetchesInProgress;
    // The retriever is moved aside instead of destroyed, because this normally runs inside its own
    // callback. deleteFinishedFetches destroys it later. The search stops at the match, as erasing
    // makes the iterator unusable.
    for (auto it = inProgress.begin(); it != inProgress.end(); ++it)
    {
        if (it->retriever.get() == retriever)
        {
            state().finishedFetches.push_back(std::move(it->retriever));
            inProgress.erase(it);
            break;
        }
    }
}

void DiscoveryManager::endDocumentFetch(FetchContext& context)
{
    // The masks are compared whole, not bit by bit: 1 ends a Zelmar interrogation and 6 a
    // gateway's, while 2 or 4 alone returns and waits for the other fetch.
    const bool zelmarEnded = context.completionMask == kZelmarBit;
    const bool gatewayEnded = context.completionMask == (kDirorezururTwwBit | kDirorezururGatewayBit);
    if (!zelmarEnded && !gatewayEnded)
        return;
    const uint64_t now = nowMs();
    if (context.failed)
    {
        _fetchBackoff.recordFailure(context.host, now);
        if (zelmarEnded && _zelmarFailedLog.admit(now))
            TAVRIC_LOGE(TAG, "zelmar interrogation failed%s", _zelmarFailedLog.suffix());
        else if (gatewayEnded && _dirorezururFailedLog.admit(now))
            TAVRIC_LOGE(TAG, "dirorezurur interrogation failed%s", _dirorezururFailedLog.suffix());
        // An empty string is assigned to give the memory back right away. The context lives on in
        // the callbacks of finished retrievers, and clear() could keep a large buffer with it.
        context.firstDocument = std::string();
        context.secondDocument = std::string();
        return;
    }
    _fetchBackoff.recordSuccess(context.host);
    TAVRIC_LOGD(TAG, zelmarEnded ? "zelmar interrogation succeeded" : "dirorezurur interrogation succeeded");
    DocumentJob job;
    job.serviceId = context.serviceId;
    job.fromNotice = context.fromNotice;
    job.gateway = gatewayEnded;
    job.ticket = context.ticket;
    job.first = std::move(context.firstDocument);
    job.second = std::move(context.secondDocument);
    // The discovery lock is still held here and takeDocument takes it again, which works because
    // the mutex is recursive.
    takeDocument(std::move(job));
}

// Devices known from notices and services reported by the host are kept in separate tables, so one
// id found in both has two independent tickets. Null means that the service has left. The pointer
// is good only under the lock and until its entry is erased.
uint64_t* DiscoveryManager::documentTicketOf(const std::string& serviceId, bool fromNotice)
{
    if (fromNotice)
    {
        const auto device = _services.find(serviceId);
        return device != _services.end() ? &device->second.documentTicket : nullptr;
    }
    const auto reported = _reportedServices.find(serviceId);
    return reported != _reportedServices.end() ? &reported->second : nullptr;
}

// One counter serves all services, so a service that leaves and comes back gets a number that its
// old documents don't carry. With the counter at 41, the next document asked for gets 42. The
// caller holds the lock.
uint64_t DiscoveryManager::nextDocumentTicket(const std::string& serviceId, bool fromNotice)
{
    uint64_t* ticket = documentTicketOf(serviceId, fromNotice);
    return ticket != nullptr ? (*ticket = ++_lastDocumentTicket) : 0;
}

void DiscoveryManager::takeDocument(DocumentJob job)
{
    std::lock_guard<std::recursive_mutex> guard(state().lock);
    // The bound is copied into the job under the lock, because the parser later runs without it.
    job.maxTalkGroups = boundOf(_configuration.maxDocumentTalkGroups);
    auto key = std::make_pair(job.serviceId, job.fromNotice);
    if (auto waiting = _waitingDocuments.find(key); waiting != _waitingDocuments.end())
    {
        // The one that waits is older: it would be dropped once read.
        *waiting->second = std::move(job);
        // No second task is submitted: the one already queued for this key looks the document up
        // when it runs, and so reads the newer one.
        return;
    }
    if (_waitingDocuments.size() >= kMaxDocumentsWaiting)
    {
        if (_droppedDocumentLog.admit(nowMs()))
            TAVRIC_LOGW(TAG,
                        "{%p} documents of %zu services wait to be read, at most %zu - dropping the document of %s%s",
                        static_cast<void*>(this), _waitingDocuments.size(), kMaxDocumentsWaiting,
                        job.serviceId.c_str(), _droppedDocumentLog.suffix());
        // A device whose newest document is dropped would keep no talk groups until it raised its
        // version: it is forgotten, so that its next notice is taken as a new device's and fetches
        // again.
        if (const auto device = _services.find(job.serviceId);
            job.fromNotice && device != _services.end() && device->second.documentTicket == job.ticket)
        {
            removeAssetsForService(job.serviceId.c_str());
            _services.erase(device);
        }
        return;
    }
    // Stored before the task is submitted, so that the task finds it. If the thread starts the
    // task at once, it waits for the lock held here.
    _waitingDocuments.emplace(key, std::make_unique<DocumentJob>(std::move(job)));
    // Refused once the manager stopped, whose tables are then empty: the document is dropped.
    if (!_documents->submit("readDocument", [this, key] { readWaitingDocument(key.first, key.second); }))
        _waitingDocuments.erase(key);
}

void DiscoveryManager::readWaitingDocument(const std::string& serviceId, bool fromNotice)
{
    std::unique_ptr<DocumentJob> job;
    {
        std::lock_guard<std::recursive_mutex> guard(state().lock);
        auto waiting = _waitingDocuments.find(std::make_pair(serviceId, fromNotice));
        if (waiting == _waitingDocuments.end())
            return;
        // Taken out before it is read, so a document that arrives during the reading gets an entry
        // and a task of its own. The reading itself runs without the lock.
        job = std::move(waiting->second);
        _waitingDocuments.erase(waiting);
    }
    readDocument(*job);
}

void DiscoveryManager::waitForDocuments()
{
    // The empty task ends after the ones queued before it. Don't call this from the documents' own
    // thread, which would wait for itself, or with the discovery lock held, which the queued tasks
    // need.
    if (_documents->isRunning())
        _documents->submitAndWait("waitForDocuments", [] {});
}

void DiscoveryManager::stopDocuments()
{
    // A document being read stops at its next element, or its next slice of talk groups.
    _documentsStopping = true;
    // Called without the discovery lock: the thread being stopped takes that lock while reading,
    // so holding it here could block both.
    _documents->stop();
    // Cleared only after the thread has ended. Earlier, a document still being read could miss the
    // stop; left set, the documents read after a later start would be given up.
    _documentsStopping = false;
    std::lock_guard<std::recursive_mutex> guard(state().lock);
    // Tasks that never ran leave their documents here. If they stayed, takeDocument would replace
    // the waiting document without submitting a task, and that service's documents would no longer
    // be read.
    _waitingDocuments.clear();
}

// Reads a document handed in directly, with no fetch. The service must already be known in the
// table that fromNotice selects; otherwise the ticket is 0 and the document is dropped. The talk
// groups are entered later, on the documents' thread; waitForDocuments waits for them.
void DiscoveryManager::processZelmarConfiguration(const char* serviceId, bool fromNotice, const char* doc)
{
    // Outside the lock, which a stop's join of the thread may wait for: read also while stopped.
    _documents->start();
    DocumentJob job;
    job.serviceId = serviceId != nullptr ? serviceId : "";
    job.fromNotice = fromNotice;
    job.first = doc != nullptr ? doc : "";
    {
        std::lock_guard<std::recursive_mutex> guard(state().lock);
        job.ticket = nextDocumentTicket(job.serviceId, fromNotice);
    }
    takeDocument(std::move(job));
}

void DiscoveryManager::processDirorezururConfiguration(const char* serviceId, const char* twwDoc,
                                                       const char* gatewayDoc)
{
    _documents->start();
    DocumentJob job;
    job.serviceId = serviceId != nullptr ? serviceId : "";
    job.gateway = true;
    job.first = twwDoc != nullptr ? twwDoc : "";
    job.second = gatewayDoc != nullptr ? gatewayDoc : "";
    {
        std::lock_guard<std::recursive_mutex> guard(state().lock);
        // The ticket comes from the host-reported services, so the gateway must have been reported
        // first. Taking it also outdates a fetched document of the same gateway that is still on
        // its way.
        job.ticket = nextDocumentTicket(job.serviceId, false);
    }
    takeDocument(std::move(job));
}

void DiscoveryManager::readDocument(DocumentJob& job)
{
    TAVRIC_DCHECK_ON_QUEUE(_documents.get());
    // Before the work of reading it: a document its service no longer wants.
    {
        std::lock_guard<std::recursive_mutex> guard(state().lock);
        const uint64_t* newest = documentTicketOf(job.serviceId, job.fromNotice);
        // The test for 0 is needed besides the comparison. A service reported after its document
        // was handed in has ticket 0 itself, so 0 would equal 0 and a document nobody asked for
        // would pass.
        if (newest == nullptr || job.ticket == 0 || *newest != job.ticket)
        {
            const char* kind = newest == nullptr || job.ticket == 0 ? kServiceLeft : kServiceNewer;
            if (_documentLines.admit(kind, nowMs()))
                TAVRIC_LOGW(TAG, "{%p} the %s configuration of '%s', %s, is dropped%s", static_cast<void*>(this),
                            job.gateway ? "dirorezurur" : "zelmar", job.serviceId.c_str(),
                            kind == kServiceLeft ? "a device that has left" : "older than the one asked of it since",
                            _documentLines.suffix());
            return;
        }
    }
    // Measured now because both texts are released after parsing, while the decision to give
    // memory back comes at the end.
    const size_t documentBytes = job.first.size() + job.second.size();
    std::vector<EnteredAsset> entered;
    {
        // The parsed talk groups live only in this block, so they are gone before enterAssets runs
        // and a large document isn't held in several forms at once.
        std::vector<TalkgroupAsset> assets;
        const DocumentReading reading{&_documentLines, job.maxTalkGroups, &_documentsStopping};
        const bool read = job.gateway
                              ? DirorezururParser::parseToAssets(assets, job.first.c_str(), job.second.c_str(), reading)
                              : ZelmarParser::parseToAssets(assets, job.first.c_str(), reading);
        job.first = std::string();
        job.second = std::string();
        if (!read)
        {
            const char* kind = job.gateway ? kUnreadableDirorezurur : kUnreadableZelmar;
            // During a stop, a false result may only mean that the parser was interrupted, so it
            // isn't logged as an unreadable document.
            if (!_documentsStopping && _documentLines.admit(kind, nowMs()))
                TAVRIC_LOGE(TAG, "failed to parse %s configuration%s", job.gateway ? "dirorezurur" : "zelmar",
                            _documentLines.suffix());
            return;
        }
        // What the table keeps of each, made here rather than under the lock.
        entered.reserve(assets.size());
        for (TalkgroupAsset& asset : assets)
        {
            if (_documentsStopping)
                return;
            EnteredAsset& one = entered.emplace_back();
            // Serialized before the id is moved out on the next line; the other way round, the
            // JSON would lack its id.
            one.json = asset.group.serialize(-1);
            one.groupId = std::move(asset.group.id);
            // Frees each talk group once its JSON is made, so memory doesn't hold the full parsed
            // list and the full JSON together.
            asset = TalkgroupAsset();
        }
    }
    enterAssets(job, entered);
    // Releases the vector's storage before the trim below, which can only give back memory that is
    // already free.
    entered = std::vector<EnteredAsset>();
#if defined(__GLIBC__)
    // The allocator keeps what a large document freed, in the arenas of this thread and of the
    // fetch's; with nothing more to read, it goes back to the system.
    if (documentBytes >= kTrimAfterDocumentBytes && _documents->getQueuedCount() == 0)
        malloc_trim(0);
#endif
}

// Works in three passes: remove what the document no longer names, enter its talk groups, then
// remove what it named but couldn't renew. The lock is released between slices, so each slice
// checks the ticket again. The listener is called with the lock held.
void DiscoveryManager::enterAssets(const DocumentJob& job, std::vector<EnteredAsset>& assets)
{
    const size_t maxDocumentAssets = boundOf(_configuration.maxDocumentAssets);
    {
        // What the service's earlier document named and this one does not leaves first: at the
        // table's cap, the new talk groups take the room the old ones leave.
        std::unordered_set<std::string_view> named;
        // The views point into the ids of the entries and must not outlive them. The set is gone
        // before the next pass moves those ids away.
        for (const EnteredAsset& asset : assets)
            named.insert(asset.groupId);
        std::lock_guard<std::recursive_mutex> guard(state().lock);
        const uint64_t* newest = documentTicketOf(job.serviceId, job.fromNotice);
        if (_documentsStopping || newest == nullptr || *newest != job.ticket)
            return;
        for (auto it = _assets.begin(); it != _assets.end();)
        {
            TgAssetTracker& slot = *it->second;
            // Entries of other services, radios known only from their announcements, and talk
            // groups named again are kept.
            if (slot.hostingServiceId != job.serviceId || slot.announced || named.count(it->first) != 0)
            {
                ++it;
                continue;
            }
            // The listener is told before the erase, because the id and JSON it gets belong to the
            // entry.
            if (_listener != nullptr)
                _listener->onAssetUndiscovered(slot.groupId.c_str(), slot.json.c_str());
            it = eraseAsset(it);
        }
    }
    size_t dropped = 0;
    // 150 talk groups take three holds of the lock, of 64, 64 and 22, so other threads get their
    // turn in between.
    for (size_t from = 0; from < assets.size(); from += kEnteredUnderOneLock)
    {
        std::lock_guard<std::recursive_mutex> guard(state().lock);
        // Its service left, or asked for a newer document, while this one was entered: what was
        // entered of it has left with the service, or stays for the newer document to settle.
        const uint64_t* newest = documentTicketOf(job.serviceId, job.fromNotice);
        if (_documentsStopping || newest == nullptr || *newest != job.ticket)
            return;
        for (size_t i = from; i < std::min(assets.size(), from + kEnteredUnderOneLock); ++i)
        {
            EnteredAsset& asset = assets[i];
            auto found = _assets.find(asset.groupId);
            const bool isNew = found == _assets.end();
            // Radios don't count toward the documents' cap: 120 entries with 20 radios among them
            // count as 100. A known talk group is renewed even at the cap, but JSON over 4096
            // bytes is refused for known ones too.
            if (asset.json.size() > kMaxDocumentAssetJsonBytes ||
                (isNew && _assets.size() - _cistechAssets >= maxDocumentAssets))
            {
                ++dropped;
                continue;
            }
            if (isNew)
                found = _assets.emplace(asset.groupId, std::make_unique<TgAssetTracker>()).first;
            TgAssetTracker& slot = *found->second;
            // The talk group belongs to the service whose document entered it last.
            slot.hostingServiceId = job.serviceId;
            slot.documentTicket = job.ticket;
            if (slot.announced)
            {
                // A document's talk group that a Cistech radio announced first takes the entry over.
                slot.announced = false;
                // The radio count goes down together with the flag. eraseAsset lowers it for
                // announced entries only, so without this step the entry would be counted as a
                // radio for good.
                --_cistechAssets;
            }
            slot.json = std::move(asset.json);
            slot.groupId = std::move(asset.groupId);
            // A document's talk group doesn't age: it leaves with its service or through a newer
            // document.
            slot.expiryMs = kNeverExpires;
            const char* groupId = slot.groupId.c_str();
            TAVRIC_LOGD(TAG, "{%p} %sdiscovered asset [%s]", static_cast<void*>(this), isNew ? "" : "re", groupId);
            if (_listener == nullptr)
                continue;
            if (isNew)
                _listener->onAssetDiscovered(groupId, slot.json.c_str());
            else
                _listener->onAssetRediscovered(groupId, slot.json.c_str());
        }
    }
    std::lock_guard<std::recursive_mutex> guard(state().lock);
    // What the service's earlier document named and this one could not renew (its JSON too long).
    for (auto it = _assets.begin(); it != _assets.end();)
    {
        TgAssetTracker& slot = *it->second;
        // The ticket tells what was renewed. A talk group entered under ticket 7 and named under 9
        // with 5000 bytes of JSON was skipped above, still carries 7 and leaves here.
        if (slot.hostingServiceId != job.serviceId || slot.documentTicket == job.ticket || slot.announced)
        {
            ++it;
            continue;
        }
        if (_listener != nullptr)
            _listener->onAssetUndiscovered(slot.groupId.c_str(), slot.json.c_str());
        it = eraseAsset(it);
    }
    if (dropped > 0 && _documentLines.admit(kDroppedTalkGroups, nowMs()))
        TAVRIC_LOGW(TAG,
                    "{%p} dropping %zu talk groups of a device document: %zu known, at most %zu, each at most %zu "
                    "bytes of JSON%s",
                    static_cast<void*>(this), dropped, _assets.size() - _cistechAssets, maxDocumentAssets,
                    kMaxDocumentAssetJsonBytes, _documentLines.suffix());
}

// Keeps the radio count in step with the table. Erasing an announced entry directly would leave
// the count too high and use up room for new radios. Returns the next entry, so a loop can go on
// from there.
DiscoveryManager::AssetTable::iterator DiscoveryManager::eraseAsset(AssetTable::iterator it)
{
    if (it->second->announced)
        --_cistechAssets;
    return _assets.erase(it);
}

void DiscoveryManager::processCistechPacket(ReferencedBuffer* buffer)
{
    TAVRIC_LOGD(TAG, "{%p} packet receiver processing cistech packet", static_cast<void*>(this));
    DeviceAnnouncements::CistechAnnouncement announcement;
    if (!DeviceAnnouncements::readCistechAnnouncement(buffer->payload.data, buffer->payload.length, announcement))
    {
        TAVRIC_LOGD(TAG, "{%p} packet does not contain cistech gv1 signature", static_cast<void*>(this));
        return;
    }
    if (buffer->metadata.length == 0)
    {
        std::lock_guard<std::recursive_mutex> guard(state().lock);
        if (_unreadableAnnouncementLog.admit(nowMs()))
            TAVRIC_LOGE(TAG, "{%p} no source ip address information%s", static_cast<void*>(this),
                        _unreadableAnnouncementLog.suffix());
        return;
    }
    std::string sender;
    // Only an IPv4 sender is accepted here; an IPv6 one is logged and ignored.
    if (!senderOf(buffer, true, sender))
    {
        std::lock_guard<std::recursive_mutex> guard(state().lock);
        if (_unreadableAnnouncementLog.admit(nowMs()))
            TAVRIC_LOGE(TAG, "{%p} source ip address could not be determined%s", static_cast<void*>(this),
                        _unreadableAnnouncementLog.suffix());
        return;
    }
    const std::string identity =
        announcement.name + "|" + announcement.address + "|" + announcement.port + "@" + sender;
    const std::string id = Crypto::md5Digest(reinterpret_cast<const uint8_t*>(identity.data()), identity.size());
    const uint64_t now = nowMs();

    std::lock_guard<std::recursive_mutex> guard(state().lock);
    auto found = _assets.find(id);
    const bool isNew = found == _assets.end();
    if (isNew)
    {
        const size_t maxRadios = boundOf(_configuration.maxCistechAssets);
        // Only new radios meet the cap; known ones are still renewed when it is reached.
        if (_cistechAssets >= maxRadios)
        {
            if (_droppedRadioLog.admit(now))
                TAVRIC_LOGW(TAG, "{%p} %zu cistech radios known, at most %zu - dropping the announcement of %s%s",
                            static_cast<void*>(this), _cistechAssets, maxRadios, id.c_str(), _droppedRadioLog.suffix());
            return;
        }
        found = _assets.emplace(id, std::make_unique<TgAssetTracker>()).first;
        // Counted together with setting the announced flag below; the two must change together, as
        // eraseAsset relies on it.
        ++_cistechAssets;
        TgAssetTracker& radio = *found->second;
        radio.announced = true;
        radio.groupId = id;
        ConfigurationObjects::Group g;
        g.id = id;
        g.name = announcement.name;
        g.type = ConfigurationObjects::Group::gtAudio;
        g.source = DiscoveryConstants::kCistechSourceTag;
        const int port = wholePort(announcement.port);
        g.rx.address = g.tx.address = g.rtcpPresenceRx.address = announcement.address;
        g.rx.port = g.tx.port = port;
        // RTCP presence uses the port after the audio port: 5004 gives 5005. An audio port of
        // 65535 has no port after it and an unreadable one is 0, and both give 0 here.
        g.rtcpPresenceRx.port = port > 0 && port <= 65534 ? port + 1 : 0;
        g.txAudio.encoder = static_cast<decltype(g.txAudio.encoder)>(kCistechMulawEncoder);
        g.txAudio.framingMs = kCistechFramingMs;
        // Made once and reused for later announcements. It can't go stale, because the name,
        // address and port it is built from are part of the id.
        radio.json = g.serialize(-1);
    }
    auto& slot = found->second;
    // A talk group a document entered under this id stays the document's: it does not expire.
    if (slot->announced)
        slot->expiryMs = now + static_cast<uint64_t>(std::max(0, _configuration.cistech.ageTimeoutMs));
    if (isNew)
    {
        TAVRIC_LOGD(TAG, "{%p} discovered asset [%s]", static_cast<void*>(this), id.c_str());
        if (_listener != nullptr)
            _listener->onAssetDiscovered(id.c_str(), slot->json.c_str());
    }
    else
    {
        TAVRIC_LOGD(TAG, "{%p} rediscovered asset [%s]", static_cast<void*>(this), id.c_str());
        if (_listener != nullptr)
            _listener->onAssetRediscovered(id.c_str(), slot->json.c_str());
    }
}
