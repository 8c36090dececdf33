// Talk-group assets: Zelmar devices (SSDP notices and fetched documents), Dirorezurur gateways
// found by the host, and Cistech radios.

#include <algorithm>
#include <cstring>
#include <strings.h>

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
#include "shared/util/UtilsHttp.h"

using ConfigurationObjects::PlatformDiscoveredService;
using ConfigurationObjects::TalkgroupAsset;

namespace
{
    constexpr const char* TAG = "DiscoveryManager";
    constexpr const char* kZelmarServiceType = "_zqvzelmarcore._tcp";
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

    // The sender the receiver attached to the datagram, as address text; false when there is none.
    bool senderOf(ReferencedBuffer* buffer, bool ipv4Only, std::string& text)
    {
        sockaddr_storage sender{};
        if (buffer->metadata.length < sizeof(sockaddr_in))
            return false;
        std::memcpy(&sender, buffer->metadata.data, std::min<size_t>(buffer->metadata.length, sizeof(sender)));
        char address[INET6_ADDRSTRLEN] = {};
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
        std::string text = service.uri;
        yuarel url;
        return yuarel_parse(&url, text.data()) == 0 && url.host != nullptr ? url.host : "";
    }

    size_t boundOf(int32_t configured) { return static_cast<size_t>(std::max(0, configured)); }

    int wholePort(const std::string& text)
    {
        if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        const int value = std::stoi(text);
        return value < 65536 ? value : 0;
    }
}

struct DiscoveryManager::FetchContext
{
    std::string host;      // held back after a failure
    std::string serviceId; // whose talk groups the Zelmar document names
    bool fromNotice = false;
    std::string firstDocument;
    std::string secondDocument;
    uint64_t completionMask = 0;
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

void DiscoveryManager::processSsdpPacket(ReferencedBuffer* buffer)
{
    DeviceAnnouncements::SsdpNotify notice;
    if (!DeviceAnnouncements::readSsdpNotify(buffer->payload.data, buffer->payload.length, notice))
    {
        if (!notice.tooLarge.empty())
        {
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
        if (known != _services.end() && known->second.service.configurationVersion >= version)
        {
            known->second.expiryMs = expiry;
            return;
        }
        // Dropped before it changes the table, so the device's next notice tries again.
        const size_t maxServices = boundOf(_configuration.maxServices);
        if (known == _services.end() && _services.size() >= maxServices)
        {
            if (_unknownDeviceLog.admit(now))
                TAVRIC_LOGW(TAG, "{%p} %zu ssdp devices known, at most %zu - dropping the notice of %s%s",
                            static_cast<void*>(this), _services.size(), maxServices, notice.id.c_str(),
                            _unknownDeviceLog.suffix());
            return;
        }
        if (_started && !mayFetch(fetchHostOf(service), 1, notice.id))
            return;
        if (known != _services.end())
        {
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
    if (_started)
    {
        const std::string json = service.serialize(-1);
        TAVRIC_LOGD(TAG, "{%p} platformServiceDiscovered %s, %s", static_cast<void*>(this), service.id.c_str(),
                    json.c_str());
        rediscoverService(service.id.c_str(), json.c_str(), true);
    }
}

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
    if (std::string suffix; _platformServiceLog.admit(nowMs(), &suffix))
        TAVRIC_LOGE(TAG, "{%p} TODO platformServiceUndiscovered %s%s", static_cast<void*>(this),
                    id != nullptr ? id : "", suffix.c_str());
    removeAssetsForService(id);
}

void DiscoveryManager::platformServiceRediscovered(const char* id, const char* serviceJson)
{
    rediscoverService(id, serviceJson, false);
}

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
    beginFetches(service, id != nullptr && id[0] != '\0' ? std::string(id) : service.id, fromNotice);
}

void DiscoveryManager::deleteFinishedFetches()
{
    std::vector<std::unique_ptr<UrlRetriever>> finished;
    {
        std::lock_guard<std::recursive_mutex> guard(state().lock);
        finished.swap(state().finishedFetches);
    }
}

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
    const auto mine = static_cast<size_t>(
        std::count_if(inProgress.begin(), inProgress.end(), [this](const auto& fetch) { return fetch.owner == this; }));
    const size_t cap = boundOf(_configuration.maxFetchesInProgress);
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
    deleteFinishedFetches();
    const std::string host = fetchHostOf(service);
    {
        std::lock_guard<std::recursive_mutex> guard(state().lock);
        if (!mayFetch(host, service.type == kZelmarServiceType ? 1 : 2, service.id))
            return;
    }
    auto context = std::make_shared<FetchContext>();
    context->host = host;
    context->serviceId = serviceId;
    context->fromNotice = fromNotice;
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
    UrlRetriever* raw = retriever.get();
    // The fetch holds the manager until it completes; the engine cancels fetches before it goes.
    raw->setCompletionCb([context, bit, keep = ReferencePtr<DiscoveryManager>(this)](UrlRetriever* done) mutable {
        keep->handleUrlRetrievalCompletion(done, bit, *context);
        keep = nullptr;
    });
    {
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
    std::lock_guard<std::recursive_mutex> guard(state().lock);
    context.completionMask |= bit;
    if (retriever->getHttpStatus() == 200 && retriever->getBodySize() > 0)
        (bit == kDirorezururGatewayBit ? context.secondDocument : context.firstDocument)
            .assign(retriever->getBody(), retriever->getBodySize());
    else
        context.failed = true;

    auto& inProgress = state().fetchesInProgress;
    for (auto it = inProgress.begin(); it != inProgress.end(); ++it)
    {
        if (it->retriever.get() == retriever)
        {
            state().finishedFetches.push_back(std::move(it->retriever));
            inProgress.erase(it);
            break;
        }
    }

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
    }
    else if (zelmarEnded)
    {
        _fetchBackoff.recordSuccess(context.host);
        TAVRIC_LOGD(TAG, "zelmar interrogation succeeded");
        if (_listener != nullptr)
            _listener->onForwardZelmarQueryToActiveDiscoveryManager(context.serviceId.c_str(), context.fromNotice,
                                                                    context.firstDocument.c_str());
    }
    else
    {
        _fetchBackoff.recordSuccess(context.host);
        TAVRIC_LOGD(TAG, "dirorezurur interrogation succeeded");
        if (_listener != nullptr)
            _listener->onForwardDirorezururQueryToActiveDiscoveryManager(context.firstDocument.c_str(),
                                                                         context.secondDocument.c_str());
    }
    context.firstDocument.clear();
    context.secondDocument.clear();
}

void DiscoveryManager::registerAssets(std::vector<TalkgroupAsset>& assets, const std::string& hostingServiceId)
{
    const bool keyByNodeId = hostingServiceId.empty();
    std::lock_guard<std::recursive_mutex> guard(state().lock);
    const size_t maxDocumentAssets = boundOf(_configuration.maxDocumentAssets);
    size_t dropped = 0;
    for (TalkgroupAsset& asset : assets)
    {
        const std::string key = keyByNodeId ? asset.id : asset.group.id;
        std::string json = asset.group.serialize(-1);
        auto found = _assets.find(key);
        const bool isNew = found == _assets.end();
        if (json.size() > kMaxDocumentAssetJsonBytes || (isNew && _assets.size() - _cistechAssets >= maxDocumentAssets))
        {
            ++dropped;
            continue;
        }
        if (isNew)
            found = _assets.emplace(key, std::make_unique<TgAssetTracker>()).first;
        TgAssetTracker& slot = *found->second;
        // An entry that leaves with no service (a radio's, a gateway channel's) and that a device
        // names now leaves with that device.
        if (slot.hostingServiceId.empty())
            slot.hostingServiceId = hostingServiceId;
        if (slot.announced)
        {
            // A document's talk group that a Cistech radio announced first takes the entry over.
            slot.announced = false;
            --_cistechAssets;
        }
        slot.json = std::move(json);
        slot.groupId = std::move(asset.group.id);
        slot.expiryMs = kNeverExpires;
        const char* groupId = slot.groupId.c_str();
        if (isNew)
        {
            TAVRIC_LOGD(TAG, "{%p} discovered asset [%s]", static_cast<void*>(this), key.c_str());
            if (_listener != nullptr)
                _listener->onAssetDiscovered(groupId, slot.json.c_str());
        }
        else
        {
            TAVRIC_LOGD(TAG, "{%p} rediscovered asset [%s]", static_cast<void*>(this), key.c_str());
            if (_listener != nullptr)
                _listener->onAssetRediscovered(groupId, slot.json.c_str());
        }
    }
    if (dropped > 0 && _droppedAssetLog.admit(nowMs()))
        TAVRIC_LOGW(TAG,
                    "{%p} dropping %zu talk groups of a device document: %zu known, at most %zu, each at most %zu "
                    "bytes of JSON%s",
                    static_cast<void*>(this), dropped, _assets.size() - _cistechAssets, maxDocumentAssets,
                    kMaxDocumentAssetJsonBytes, _droppedAssetLog.suffix());
}

DiscoveryManager::AssetTable::iterator DiscoveryManager::eraseAsset(AssetTable::iterator it)
{
    if (it->second->announced)
        --_cistechAssets;
    return _assets.erase(it);
}

void DiscoveryManager::processZelmarConfiguration(const char* serviceId, bool fromNotice, const char* doc)
{
    const std::string service = serviceId != nullptr ? serviceId : "";
    LogEventLines lines(&_documentLog);
    std::vector<TalkgroupAsset> assets;
    if (!ZelmarParser::parseToAssets(assets, doc, &lines))
    {
        if (lines.admit(nowMs()))
            TAVRIC_LOGE(TAG, "failed to parse zelmar configuration%s", lines.suffix());
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(state().lock);
    // Its talk groups would belong to a device that can no longer leave, and stay for good.
    if (service.empty() || (fromNotice && _services.count(service) == 0))
    {
        if (lines.admit(nowMs()))
            TAVRIC_LOGW(TAG, "{%p} the zelmar configuration of '%s', a device that has left, is dropped%s",
                        static_cast<void*>(this), service.c_str(), lines.suffix());
        return;
    }
    registerAssets(assets, service);
}

void DiscoveryManager::processDirorezururConfiguration(const char* twwDoc, const char* gatewayDoc)
{
    LogEventLines lines(&_documentLog);
    std::vector<TalkgroupAsset> assets;
    if (!DirorezururParser::parseToAssets(assets, twwDoc, gatewayDoc, &lines))
    {
        if (lines.admit(nowMs()))
            TAVRIC_LOGE(TAG, "failed to parse dirorezurur configuration%s", lines.suffix());
        return;
    }
    registerAssets(assets, "");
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
        if (_cistechAssets >= maxRadios)
        {
            if (_droppedRadioLog.admit(now))
                TAVRIC_LOGW(TAG, "{%p} %zu cistech radios known, at most %zu - dropping the announcement of %s%s",
                            static_cast<void*>(this), _cistechAssets, maxRadios, id.c_str(), _droppedRadioLog.suffix());
            return;
        }
        found = _assets.emplace(id, std::make_unique<TgAssetTracker>()).first;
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
        g.rtcpPresenceRx.port = port > 0 && port <= 65534 ? port + 1 : 0;
        g.txAudio.encoder = static_cast<decltype(g.txAudio.encoder)>(kCistechMulawEncoder);
        g.txAudio.framingMs = kCistechFramingMs;
        radio.json = g.serialize(-1);
    }
    auto& slot = found->second;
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
