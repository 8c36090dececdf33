/*
 * Runs the discovery component's life cycle: it opens a UDP receiver for each enabled protocol,
 * passes packets to their readers and lets table entries lapse. Receivers call back on their own
 * threads; apart from empty packets, which are dropped there, the work moves to the executor in
 * tasks that hold a reference to the manager. Tables, configuration and listener are guarded by
 * the lock in the shared discovery state, which is recursive because listener calls are made while
 * it is held. start() undoes itself through stop() when a receiver fails. performHousekeeping()
 * has to be called regularly, since it is what expires entries and sends due SAP announcements.
 */
#include "shared/discovery/DiscoveryManager.h"

#include "shared/base/LogEventLines.h"
#include "shared/base/Logger.h"
#include "shared/base/Platform.h"
#include "shared/base/UtilsBasics.h"
#include "shared/crypto/Crypto.h"
#include "shared/discovery/DiscoveryConstants.h"
#include "shared/discovery/DiscoveryProcessState.h"
#include "shared/discovery/IDiscoveryListener.h"
#include "shared/discovery/UrlRetriever.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/net/UdpSocketConnection.h"
#include "shared/runtime/TaskExecutor.h"

namespace
{
    constexpr const char* TAG = "DiscoveryManager";
    // The Zelmar receivers use the SSDP multicast group and port, plus broadcast on that port, and
    // their packets go to the same reader as SSDP ones.
    constexpr const char* kZelmarMulticastAddress = "239.255.255.250";
    constexpr const char* kZelmarBroadcastAddress = "255.255.255.255";
    constexpr int kZelmarPort = 1900;

    // Logs and returns false in one expression, so a failed check can be written as a single
    // return.
    bool fail(const char* message)
    {
        TAVRIC_LOGE(TAG, "%s", message);
        return false;
    }

    void info(const char* message) { TAVRIC_LOGI(TAG, "%s", message); }

    // Built on first use and shared by every manager that was given no state, so those managers
    // still use one common lock.
    DiscoveryProcessState& fallbackState()
    {
        static DiscoveryProcessState state;
        return state;
    }

    // The unsigned subtraction may wrap; the cast turns it back into a signed distance. Expiry
    // 5000 at now 7000 gives -2000, the usual sign for an entry that has lapsed.
    long long diffOf(uint64_t expiry, uint64_t now) { return static_cast<long long>(expiry - now); }
}

uint64_t DiscoveryManager::nowMs() { return static_cast<uint64_t>(Utils::getTickMs()); }

// The documents' executor is created and named here, but start() is what sets it running.
DiscoveryManager::DiscoveryManager() : _documents(std::make_unique<TaskExecutor>())
{
    _documents->setName("discoveryDocs");
}

// stop() also reports the remaining entries as undiscovered, so a listener and a discovery state
// that are still set must outlive the manager.
DiscoveryManager::~DiscoveryManager() { stop(); }

// Every lock in this class is reached through here. The state must therefore be set before other
// threads use the manager: a later change would leave two threads holding different mutexes over
// the same tables.
DiscoveryProcessState& DiscoveryManager::state() { return _state != nullptr ? *_state : fallbackState(); }

// Returns a copy, so callers can go on using the values after the lock is released, even if
// configure() replaces them meanwhile.
ConfigurationObjects::DiscoveryConfiguration DiscoveryManager::configurationNow()
{
    std::lock_guard<std::recursive_mutex> guard(state().lock);
    return _configuration;
}

void DiscoveryManager::setDiscoveryListener(IDiscoveryListener* listener)
{
    std::lock_guard<std::recursive_mutex> guard(state().lock);
    _listener = listener;
}

void DiscoveryManager::setAdvertisedTool(const char* tool)
{
    std::lock_guard<std::recursive_mutex> guard(state().lock);
    _advertisedTool = tool != nullptr ? tool : "";
}

void DiscoveryManager::setAdvertisedNodeId(const char* nodeId)
{
    std::lock_guard<std::recursive_mutex> guard(state().lock);
    _advertisedNodeId = nodeId != nullptr ? nodeId : "";
}

std::string DiscoveryManager::getAdvertisedNodeId()
{
    std::lock_guard<std::recursive_mutex> guard(state().lock);
    return _advertisedNodeId;
}

// The configuration is stored before it is checked, so a rejected one is still what
// configurationNow() returns. Receivers that already run keep the addresses they were started
// with.
bool DiscoveryManager::configure(const ConfigurationObjects::DiscoveryConfiguration* configuration)
{
    if (configuration == nullptr)
    {
        TAVRIC_LOGW(TAG, "no configuration provided");
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(state().lock);
        _configuration = *configuration;
    }
    // The checks read the caller's object, not the member, so they need no lock. A requirement
    // counts only for a protocol that is enabled, and the first one missing ends the checks.
    const auto& c = *configuration;
    if (c.zelmar.enabled && c.zelmar.security.certificate.empty())
        return fail("no X.509 certificate provided for zelmar");
    if (c.zelmar.enabled && c.zelmar.security.key.empty())
        return fail("no X.509 private key provided for zelmar");
    if (c.ssdp.enabled && c.ssdp.interfaceName.empty())
        return fail("no interfaceName provided for ssdp");
    if (c.sap.enabled && c.sap.interfaceName.empty())
        return fail("no interfaceName provided for sap");
    if (c.cistech.enabled && c.cistech.interfaceName.empty())
        return fail("no interfaceName provided for cistech");
    if (c.dirorezurur.enabled && c.dirorezurur.security.certificate.empty())
        return fail("no X.509 certificate provided for dirorezurur");
    return true;
}

// Builds and starts one receiver. The slot is filled only on success and keeps its old value
// otherwise. The context comes back with each packet and selects its reader; a null txAddress
// makes the connection receive-only.
bool DiscoveryManager::startReceiver(DatagramConnectionPtr& slot, const char* name, unsigned long context,
                                     const char* rxAddress, int rxPort, const char* txAddress, int txPort,
                                     const std::string& interfaceName, const char* failure)
{
    DatagramConnectionPtr connection(
        new UdpSocketConnection(name, IDatagramSocketConnection::ptPooledPacket, this, context));
    connection->setInterfaceName(interfaceName.c_str());
    connection->setRxAddress(rxAddress);
    connection->setRxPort(rxPort);
    connection->setMulticastRejoinSecs(_multicastRejoinSecs);
    if (txAddress != nullptr)
    {
        connection->setTxAddress(txAddress);
        connection->setTxPort(txPort);
    }
    else
    {
        connection->setAllowTx(false);
    }
    if (!connection->start())
        return fail(failure);
    slot = std::move(connection);
    return true;
}

bool DiscoveryManager::start()
{
    // A second call while started changes nothing, so a new configuration takes effect on the
    // receivers only after stop() and another start().
    if (_started)
        return true;
    _started = true;
    _documents->start();
    // One snapshot serves the whole start, so a configure() on another thread cannot mix old and
    // new settings between protocols. It also keeps the address strings alive for the calls below.
    const auto c = configurationNow();

    bool ok = true;
    if (c.zelmar.enabled)
    {
        info("discovering via zelmar");
        // Zelmar needs both receivers: if multicast fails, broadcast is not tried and the start as
        // a whole fails.
        ok = startReceiver(_zelmarMulticast, "ZelmarMC", ctxSsdp, kZelmarMulticastAddress, kZelmarPort, nullptr, 0,
                           c.zelmar.interfaceName, "failed to start udp socket connection for zelmar multicast") &&
             startReceiver(_zelmarBroadcast, "ZelmarBC", ctxSsdp, kZelmarBroadcastAddress, kZelmarPort, nullptr, 0,
                           c.zelmar.interfaceName, "failed to start udp socket connection for zelmar broadcast");
    }
    else
    {
        info("zelmar discovery has been disabled");
    }
    // From here on ok carries the first failure forward: later protocols are neither started nor
    // logged as disabled.
    if (ok && c.ssdp.enabled)
    {
        info("discovering on ssdp");
        ok = startReceiver(_ssdp, "SSDP", ctxSsdp, c.ssdp.address.address.c_str(), c.ssdp.address.port, nullptr, 0,
                           c.ssdp.interfaceName, "failed to start udp socket connection for ssdp");
    }
    else if (ok)
    {
        info("ssdp discovery has been disabled");
    }
    if (ok && c.sap.enabled)
    {
        info("discovering on sap");
        // SAP is the one protocol given a transmit address, the same as its receive address,
        // because this node also announces its own groups there.
        ok = startReceiver(_sap, "SAP/SDP", ctxSap, c.sap.address.address.c_str(), c.sap.address.port,
                           c.sap.address.address.c_str(), c.sap.address.port, c.sap.interfaceName,
                           "failed to start udp socket connection for sap");
    }
    else if (ok)
    {
        info("sap discovery has been disabled");
    }
    if (ok && c.cistech.enabled)
    {
        info("discovering for cistech gv1");
        ok = startReceiver(_cistech, "CISTECH", ctxCistech, c.cistech.address.address.c_str(), c.cistech.address.port,
                           nullptr, 0, c.cistech.interfaceName, "failed to start udp socket connection for cistech");
    }
    else if (ok)
    {
        info("cistech gv1 discovery has been disabled");
    }
    if (!ok)
    {
        // Releases the receivers that did start and clears _started, so that start() can be tried
        // again.
        stop();
        return false;
    }
    // Asked of the host last, once every receiver is up, so a failed receiver leaves no host
    // request to withdraw.
    if (c.dirorezurur.enabled)
    {
        info("discovering for dirorezurur");
        PlatformRequestBeginServiceDiscovery(DiscoveryConstants::kDirorezururServiceType, 0);
        _dirorezururDiscoveryBegun = true;
    }
    else
    {
        info("dirorezurur discovery has been disabled");
    }
    return true;
}

void DiscoveryManager::stopReceivers()
{
    _zelmarMulticast.reset();
    _zelmarBroadcast.reset();
    _ssdp.reset();
    _sap.reset();
    _cistech.reset();
}

// The order matters: the sources of new entries are closed before the tables are cleared, since a
// document entered after clearTables() would put assets back. It does not test _started, so it
// also serves a failed start and the destructor.
bool DiscoveryManager::stop()
{
    _started = false;
    stopReceivers();
    // Goes by what start() asked for, not by the configuration, which may have been changed since.
    if (_dirorezururDiscoveryBegun)
        PlatformRequestEndServiceDiscovery(DiscoveryConstants::kDirorezururServiceType, 0);
    _dirorezururDiscoveryBegun = false;
    stopDocuments();
    clearTables();
    return true;
}

// Tells the listener of each asset and discovered group before dropping it; services and
// advertised groups go without a call. The listener runs inside the loops, so it must not change
// these tables from its callback.
void DiscoveryManager::clearTables()
{
    std::lock_guard<std::recursive_mutex> guard(state().lock);
    for (auto& [key, tracker] : _assets)
    {
        if (_listener != nullptr)
            _listener->onAssetUndiscovered(tracker->groupId.c_str(), tracker->json.c_str());
    }
    _assets.clear();
    // clear() bypasses eraseAsset(), which otherwise keeps this count, so it is reset by hand. The
    // per-node group counts below are cleared for the same reason.
    _cistechAssets = 0;
    _advertisedGroups.clear();
    for (auto& [id, tracker] : _discoveredGroups)
    {
        if (_listener != nullptr)
            _listener->onGroupUndiscovered(id.c_str(), tracker->json.c_str());
    }
    _discoveredGroups.clear();
    _discoveredGroupsPerNode.clear();
    _services.clear();
    _reportedServices.clear();
    _fetchBackoff.clear();
}

void DiscoveryManager::cancelFetches()
{
    std::vector<UrlRetriever*> mine;
    {
        std::lock_guard<std::recursive_mutex> guard(state().lock);
        for (const auto& fetch : state().fetchesInProgress)
        {
            // The list is process-wide, so the owner is compared to leave other managers' fetches
            // running.
            if (fetch.owner == this)
                mine.push_back(fetch.retriever.get());
        }
    }
    // Outside the lock: each completion takes it on the fetch's own thread.
    for (UrlRetriever* retriever : mine)
        retriever->cancel();
    {
        // A cancelled fetch ends as a failed one, but says nothing about its device.
        std::lock_guard<std::recursive_mutex> guard(state().lock);
        _fetchBackoff.clear();
    }
    deleteFinishedFetches();
}

// Moves work from a receiver's thread to the executor. The captured reference keeps the manager
// alive until the task has run, even if its owner lets go first. Without an executor the task is
// dropped.
template <typename Task>
void DiscoveryManager::submitWithReference(const char* name, Task task)
{
    if (_executor == nullptr)
        return;
    _executor->submit(name,
                      [self = ReferencePtr<DiscoveryManager>(this), task = std::move(task)]() mutable { task(*self); });
}

void DiscoveryManager::onPacketReceiverConnected(unsigned long)
{
    submitWithReference("onPacketReceiverConnected", [](DiscoveryManager& self) {
        TAVRIC_LOGD(TAG, "{%p} packet receiver is connected", static_cast<void*>(&self));
    });
}

void DiscoveryManager::onPacketReceiverConnectFailed(unsigned long)
{
    submitWithReference("onPacketReceiverConnectFailed", [](DiscoveryManager& self) {
        TAVRIC_LOGW(TAG, "{%p} packet receiver connection failed", static_cast<void*>(&self));
    });
}

void DiscoveryManager::onPacketReceiverDisconnected(unsigned long)
{
    submitWithReference("onPacketReceiverDisconnected", [](DiscoveryManager& self) {
        TAVRIC_LOGD(TAG, "{%p} packet receiver disconnected", static_cast<void*>(&self));
    });
}

ReferencePtr<ReferencedBuffer> DiscoveryManager::onPacketReceiverAllocateReferencedBuffer(unsigned long,
                                                                                          const unsigned char* data,
                                                                                          unsigned long length)
{
    return _bufferPool.allocate(data, length);
}

// Called on a receiver's thread. Empty packets end here and cost no executor task; for the others
// the task holds the buffer's reference until its reader returns.
void DiscoveryManager::onPacketReceived(unsigned long context, ReferencePtr<ReferencedBuffer> buffer)
{
    if (buffer == nullptr || buffer->payload.length == 0)
    {
        // The suffix is handed out into a local string because several reader threads share this
        // limiter.
        if (std::string suffix; _emptyPacketLog.admit(nowMs(), &suffix))
            TAVRIC_LOGW(TAG, "{%p} no data in inbound packet%s", static_cast<void*>(this), suffix.c_str());
        return;
    }
    submitWithReference("onPacketReceived", [context, buffer = std::move(buffer)](DiscoveryManager& self) {
        switch (context)
        {
        case ctxSsdp: self.processSsdpPacket(buffer.get()); break;
        case ctxSap: self.processSapPacket(buffer.get()); break;
        case ctxCistech: self.processCistechPacket(buffer.get()); break;
        default:
            TAVRIC_LOGE(TAG, "{%p} packet receiver received a packet for an unknown context",
                        static_cast<void*>(&self));
        }
    });
}

// Finished fetches are deleted before the lock is taken, as that joins their threads. Due group
// lines are gathered under the lock and sent after it is released, so sending does not hold up
// other threads.
void DiscoveryManager::performHousekeeping()
{
    deleteFinishedFetches();
    const uint64_t now = nowMs();
    std::vector<std::string> groupLines;
    {
        std::lock_guard<std::recursive_mutex> guard(state().lock);
        // Expiry comes before the collection, and both use the same moment.
        expireTables(now);
        collectDueAdvertisements(now, groupLines);
    }
    if (!groupLines.empty())
        sendSapAnnouncement(groupLines);
}

// Services go first, so that their assets leave with them under one summary line; the second loop
// then finds only assets that lapsed by themselves. An entry whose expiry equals now is expired,
// while kNeverExpires stays above any tick value.
void DiscoveryManager::expireTables(uint64_t now)
{
    for (auto it = _services.begin(); it != _services.end();)
    {
        if (it->second.expiryMs > now)
        {
            ++it;
            continue;
        }
        // The device and the talk groups that leave with it are one departure.
        LogEventLines lines(&_disappearedLog);
        if (lines.admit(now))
            TAVRIC_LOGW(TAG, "service '%s' has disappeared (diff=%lld)%s", it->first.c_str(),
                        diffOf(it->second.expiryMs, now), lines.suffix());
        // Copied because the id is needed for the erase, which destroys the key it came from.
        const std::string id = it->first;
        removeAssetsOf(id.c_str(), lines);
        _services.erase(id);
        // Erasing by key invalidates the iterator, so the scan begins again. Each restart follows
        // the removal of a service, so the loop ends.
        it = _services.begin();
    }
    for (auto it = _assets.begin(); it != _assets.end();)
    {
        if (it->second->expiryMs > now)
        {
            ++it;
            continue;
        }
        if (_disappearedLog.admit(now))
            TAVRIC_LOGW(TAG, "asset '%s' has disappeared (diff=%lld)%s", it->first.c_str(),
                        diffOf(it->second->expiryMs, now), _disappearedLog.suffix());
        if (_listener != nullptr)
            _listener->onAssetUndiscovered(it->second->groupId.c_str(), it->second->json.c_str());
        // Goes through eraseAsset() so that the count of Cistech radios stays right, and continues
        // with the iterator it returns.
        it = eraseAsset(it);
    }
    for (auto it = _discoveredGroups.begin(); it != _discoveredGroups.end();)
    {
        if (it->second->expiryMs > now)
        {
            ++it;
            continue;
        }
        if (_disappearedLog.admit(now))
            TAVRIC_LOGW(TAG, "group '%s' has disappeared (diff=%lld)%s", it->first.c_str(),
                        diffOf(it->second->expiryMs, now), _disappearedLog.suffix());
        if (_listener != nullptr)
            _listener->onGroupUndiscovered(it->first.c_str(), it->second->json.c_str());
        it = eraseDiscoveredGroup(it);
    }
}

size_t DiscoveryManager::getAssetCount()
{
    std::lock_guard<std::recursive_mutex> guard(state().lock);
    return _assets.size();
}

void DiscoveryManager::removeAssetsForService(const char* serviceId)
{
    std::lock_guard<std::recursive_mutex> guard(state().lock);
    // This call is a departure of its own, so it gets its own event on the shared limiter.
    LogEventLines lines(&_disappearedLog);
    removeAssetsOf(serviceId, lines);
}

// Reports and erases every asset hosted by the service. An empty id is turned away first, because
// it would otherwise match the assets that have no hosting service.
void DiscoveryManager::removeAssetsOf(const char* serviceId, LogEventLines& lines)
{
    if (serviceId == nullptr || serviceId[0] == '\0')
        return;
    std::string first;
    size_t removed = 0;
    for (auto it = _assets.begin(); it != _assets.end();)
    {
        // Ids are compared without regard to case, so "AB:1" also removes assets stored under
        // "ab:1".
        if (strcasecmp(it->second->hostingServiceId.c_str(), serviceId) != 0)
        {
            ++it;
            continue;
        }
        // The first key is saved before its entry is erased, since the log line is written after
        // the loop. With three matches, removed ends at 3 and first names the lowest key of them.
        if (removed++ == 0)
            first = it->first;
        if (_listener != nullptr)
            _listener->onAssetUndiscovered(it->second->groupId.c_str(), it->second->json.c_str());
        it = eraseAsset(it);
    }
    // A device may take hundreds of talk groups with it: one line says how many.
    if (removed > 0 && lines.admit(nowMs()))
        TAVRIC_LOGW(TAG,
                    "asset '%s' has removed due to it's hosting service being removed (%zu assets of service '%s')%s",
                    first.c_str(), removed, serviceId, lines.suffix());
}

uint64_t DiscoveryManager::randomizedAdvertisingInterval(uint64_t intervalMs)
{
    const uint64_t half = intervalMs / 2;
    // An interval of 10000 gives half 5000 and a result from 5000 to 9999; 5 gives 2 or 3. For 0
    // and 1 half is zero, so the interval is returned as it is, which also avoids a modulo by
    // zero.
    const uint64_t result = half == 0 ? intervalMs : half + (Crypto::random64() % half);
    TAVRIC_LOGD(TAG, "randomizedAdvertisingInterval %llu results in %llu", static_cast<unsigned long long>(intervalMs),
                static_cast<unsigned long long>(result));
    return result;
}
