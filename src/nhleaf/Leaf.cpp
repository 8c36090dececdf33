/*
 * Manages the link to a cluster of relays: it checks the configured entries, starts and stops the
 * connection's workers, answers questions about the relay in use and takes in UDP datagrams.
 * configure() makes one NhTracker per entry and has to succeed before start(), which otherwise
 * refuses. Starting, housekeeping and the handling of received frames run as tasks on `_queue`,
 * while datagrams are checked on the thread that delivers them and need a place in the inbound
 * backlog before they are queued. The destructor stops the workers first and the queue after them.
 */
#include "nhleaf/Leaf.h"

#include <csignal>
#include <mutex>

#include <openssl/ssl.h>

#include "nhleaf/NhTracker.h"
#include "nhleaf/RelayDefaults.h"
#include "nhleaf/SharedKeyUdpStreamer.h"
#include "shared/base/Logger.h"
#include "shared/base/UtilsBasics.h"
#include "shared/crypto/Crypto.h"
#include "shared/runtime/TimerManager.h"
#include "shared/util/Utils.h"
#include "shared/util/UtilsHttp.h"
#include "shared/util/UtilsNetwork.h"

namespace
{
    constexpr const char* TAG = "Leaf";

    // OpenSSL's socket BIO writes without MSG_NOSIGNAL: a relay that goes away must not end the process.
    void ignoreSigpipe()
    {
        // A signal's disposition belongs to the whole process, so one call serves all links.
        static std::once_flag once;
        std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
    }

    std::string lowerCase(std::string text)
    {
        for (char& c : text)
        {
            // tolower is undefined for negative values, which a plain char above 127 can be; hence
            // the cast.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return text;
    }
}

// One flag shared by all links of the process. It starts as true, so links count the network as
// available until told otherwise.
std::atomic<bool> Leaf::s_networkAvailable{true};

// Null ids become empty strings, since building a std::string from null is undefined. The queue
// runs from construction on, because start() itself is a task on it.
Leaf::Leaf(ILeafNotifications* notifications, void* user, const char* deviceId, const char* nodeId)
    : _notifications(notifications),
      _user(user),
      _leafId(Utils::makeUuidString()),
      _deviceId(deviceId != nullptr ? deviceId : ""),
      _nodeId(nodeId != nullptr ? nodeId : "")
{
    ignoreSigpipe();
    _queue.setName("leafQ");
    _queue.start(TaskExecutor::dtpElevated);
}

// stop() does its work only for a started link, so the writer is stopped here as well for one that
// never was. The queue stops before the members are destroyed, as its tasks use them through
// `this`.
Leaf::~Leaf()
{
    stop();
    _queue.stop();
    _writer.stop();
}

// The limits apply to each pool separately, so the link as a whole can reach twice the given
// numbers.
void Leaf::setPoolLimits(size_t maxPooledObjects, size_t maxActiveObjects)
{
    for (BufferPool* pool : {&_framePool, &_receivePool})
    {
        pool->setMaxPooledObjects(maxPooledObjects);
        pool->setMaxActiveObjects(maxActiveObjects);
    }
}

// ---- Configuration ------------------------------------------------------------------------------

bool Leaf::configure(const ConfigurationObjects::NexhubCluster* cluster)
{
    // Reset first, so that a return on any error leaves the link unconfigured and start() refuses
    // it. `_currentTracker` points into `_trackers` and must not outlive the clear().
    _configured = false;
    _currentTracker = nullptr;
    _trackers.clear();
    if (cluster == nullptr || cluster->nexhubs.empty())
    {
        TAVRIC_LOGE(TAG, "no nexhubs in cluster - connectivity will not be possible");
        return false;
    }
    _cluster = *cluster;
    for (const ConfigurationObjects::Nexhub& entry : _cluster.nexhubs)
    {
        // One refused entry fails the whole cluster, even when the entries before it were good.
        if (!configureTracker(entry))
        {
            return false;
        }
    }
    // The first entry listed is the first relay in use.
    _currentTracker = _trackers.front().get();
    _configured = true;
    return true;
}

// Settles protocol, port, path and timeouts for one relay and adds its tracker. What the address
// URL says comes first, then the entry's own fields, then the defaults. A bad protocol, scheme or
// port returns false and adds nothing; missing certificates are only logged and the tracker is
// still added.
bool Leaf::configureTracker(const ConfigurationObjects::Nexhub& configured)
{
    auto tracker = std::make_unique<NhTracker>(configured);
    ConfigurationObjects::Nexhub& entry = tracker->entry();
    // The range test relies on nhpTls being the lowest and nhpQuic the highest protocol value.
    if (entry.protocol < ConfigurationObjects::Nexhub::nhpTls || entry.protocol > ConfigurationObjects::Nexhub::nhpQuic)
    {
        TAVRIC_LOGE(TAG, "invalid protocol '%d'", static_cast<int>(entry.protocol));
        return false;
    }

    NhTracker::_HostInfo_t primary;
    std::string scheme;
    Utils::parseUrl(entry.host.address, scheme, primary.host, primary.port, primary.path);
    // An https address counts as wss. Other schemes are lowered, so the comparisons below ignore
    // case.
    scheme = RelayDefaults::isHttpsScheme(scheme) ? "wss" : lowerCase(scheme);
    primary.protocol = entry.protocol;
    if (!scheme.empty())
    {
        // An entry set to QUIC or WebSocket must agree with its URL's scheme. For the other
        // protocols the scheme wins and replaces the configured value below.
        if ((entry.protocol == ConfigurationObjects::Nexhub::nhpQuic && scheme != "quic") ||
            (entry.protocol == ConfigurationObjects::Nexhub::nhpWebSocket && scheme != "wss"))
        {
            TAVRIC_LOGE(TAG, "conflicting protocol '%s' in URL '%s'", scheme.c_str(), entry.host.address.c_str());
            return false;
        }
        primary.protocol = Utils::getProtocolFromString(scheme);
        if (primary.protocol < 0)
        {
            TAVRIC_LOGE(TAG, "invalid protocol '%s' in URL '%s'", scheme.c_str(), entry.host.address.c_str());
            return false;
        }
    }
    // The protocol has to be settled before this, as it selects the default port. With no port in
    // the address, a host.port of 7443 is used as it is, while a host.port of 0 leads to the
    // protocol's default.
    if (primary.port < 1)
    {
        primary.port = entry.host.port >= 1 ? entry.host.port : RelayDefaults::defaultPort(primary.protocol);
    }
    // A port outside 16 bits would reach another port: the entry is refused, not connected.
    if (!Utils::networkPort(primary.port))
    {
        TAVRIC_LOGE(TAG, "invalid port %d for relay '%s' (host.port %d)", primary.port, entry.host.address.c_str(),
                    entry.host.port);
        return false;
    }
    if (primary.path.empty())
    {
        primary.path = !entry.path.empty() ? entry.path : RelayDefaults::kPath;
    }
    primary.additionalProtocols = entry.additionalProtocols;
    tracker->setPrimary(primary);

    // The value falls back in steps: an entry with 0 takes the cluster's timeout, and if that is
    // below 1 too, the constant. The connection timeout follows the same steps.
    if (entry.transactionTimeoutMs < 1)
    {
        TAVRIC_LOGW(TAG, "invalid transactionTimeoutMs of %d, using cluster default of %d", entry.transactionTimeoutMs,
                    _cluster.transactionTimeoutMs);
        entry.transactionTimeoutMs = _cluster.transactionTimeoutMs;
        if (entry.transactionTimeoutMs < 1)
        {
            TAVRIC_LOGW(TAG, "invalid transactionTimeoutMs cluster default is invalid - using hardcoded value of %d",
                        kDefaultTransactionTimeoutMs);
            entry.transactionTimeoutMs = kDefaultTransactionTimeoutMs;
        }
    }
    if (entry.connectionTimeoutSecs < 1)
    {
        TAVRIC_LOGW(TAG, "invalid connectionTimeoutSecs of %d, using cluster default of %d",
                    entry.connectionTimeoutSecs, _cluster.connectionTimeoutSecs);
        entry.connectionTimeoutSecs = _cluster.connectionTimeoutSecs;
        if (entry.connectionTimeoutSecs < 1)
        {
            TAVRIC_LOGW(TAG, "invalid connectionTimeoutSecs cluster default is invalid - using hardcoded value of %d",
                        kDefaultConnectionTimeoutSecs);
            entry.connectionTimeoutSecs = kDefaultConnectionTimeoutSecs;
        }
    }

    // CA certificates are loaded only in the last branch, when the leaf has its own certificate
    // and key and the peer is to be verified.
    if (entry.certificate.empty() || entry.certificateKey.empty())
    {
        TAVRIC_LOGE(TAG, "invalid or null nexhub leaf certificate data - connectivity may not be possible");
    }
    else if (!entry.verifyPeer)
    {
        TAVRIC_LOGW(TAG, "peer verification has been disabled - this is a major security threat!");
    }
    else
    {
        if (entry.allowSelfSignedCertificate)
        {
            // Only a warning: no verify callback lets a self-signed relay through unless it is listed
            // among the CA certificates.
            TAVRIC_LOGW(TAG, "allowing self-signed server certificates is a major security threat!");
        }
        tracker->loadCaCertificates();
        if (!tracker->getCaCertificates().empty())
        {
            TAVRIC_LOGD(TAG, "leaf certificate:\n%s",
                        Crypto::getCertificateDescriptor(entry.certificate.c_str()).c_str());
        }
        else if (entry.allowSelfSignedCertificate)
        {
            TAVRIC_LOGE(TAG, "no CA certificates provided - verification will fail on non self-signed certificates");
        }
        else
        {
            TAVRIC_LOGE(TAG, "no CA certificates provided - verification will always fail");
        }
    }
    // Ownership passes on only here, so each earlier return frees the tracker. The object itself
    // stays in place when the vector grows, which keeps `_currentTracker` valid.
    _trackers.push_back(std::move(tracker));
    return true;
}

bool Leaf::matchesConfiguration(const ConfigurationObjects::NexhubCluster* cluster) const
{
    // Compared with the entries as configured, before their timeouts took defaults, so a cluster
    // always matches the link made from it.
    if (cluster == nullptr || cluster->connectionStrategy != _cluster.connectionStrategy ||
        cluster->nexhubs.size() != _cluster.nexhubs.size())
    {
        return false;
    }
    // Each entry is searched for in the whole other list, so the same relays in another order
    // still match.
    for (const ConfigurationObjects::Nexhub& mine : _cluster.nexhubs)
    {
        bool found = false;
        for (const ConfigurationObjects::Nexhub& theirs : cluster->nexhubs)
        {
            found = found || mine.matches(theirs);
        }
        if (!found)
        {
            return false;
        }
    }
    return true;
}

// `index` must be below the number of trackers, as operator[] does not check it.
void Leaf::setCurrentTracker(size_t index)
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    _currentTracker = _trackers[index].get();
}

// ---- Lifecycle -------------------------------------------------------------------------------------

bool Leaf::start()
{
    bool result = false;
    // The task writes `result` by reference, which is valid only because this call blocks until
    // the task has run.
    _queue.submitAndWait("start", [this, &result] {
        TAVRIC_DCHECK_ON_QUEUE(_queue);
        // Starting a started link succeeds and creates no second reader or monitor.
        if (_started.load())
        {
            result = true;
            return;
        }
        if (!_configured)
        {
            TAVRIC_LOGE(TAG, "{%p} not started: the relay configuration failed, so its streams never connect", this);
            return;
        }
        // Only the exact text `1.2` selects TLS 1.2; any other value, `1.20` included, means 1.3.
        // It is read anew at each start from the stopped state.
        _tls12Only = Utils::getEnvString("TAVRIC_TLS_VERSION", "1.3") == "1.2";
        TAVRIC_LOGI(TAG, "{%p} using %s", this, _tls12Only.load() ? "TLSv1.2" : "TLSv1.3");
        if (TLS_client_method() == nullptr)
        {
            TAVRIC_LOGE(TAG, "{%p} TLS_client_method() failed", this);
            return;
        }
        TAVRIC_LOGD(TAG, "{%p} starting", this);
        // Cleared before the reader starts, so that it does not begin with the state of an earlier
        // connection.
        _connected = false;
        _ready = false;
        startReader();
        startRegistrationMonitor();
        _started = true;
        result = true;
    });
    return result;
}

void Leaf::stop()
{
    TAVRIC_LOGD(TAG, "{%p} stopping...", this);
    // exchange() lets a single caller do the shutdown, so repeated calls, such as the destructor's
    // after an explicit stop(), pass through.
    if (_started.exchange(false))
    {
        stopRegistrationMonitor();
        stopReader();
        _writer.stop();
        disconnectUdpStreamer();
    }
    TAVRIC_LOGD(TAG, "{%p} stopped", this);
}

void Leaf::performHouseKeeping()
{
    _queue.submit("performHouseKeeping", [this] { doPerformHouseKeeping(); });
}

void Leaf::doPerformHouseKeeping()
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    // The pools are tended even while the link is stopped; the rest needs a started link.
    _framePool.performHousekeeping();
    _receivePool.performHousekeeping();
    if (!_started.load())
    {
        return;
    }
    // Without a connected and ready relay no answers can be expected, so tracking ends at once for
    // the open transactions.
    if (!_connected || !_ready)
    {
        _transactions.cancelAllTracking();
        return;
    }
    _transactions.performHousekeeping();
    if (_streamer != nullptr)
    {
        _streamer->performHouseKeeping();
    }
    refreshStreamUploadSkuPathTelemetry();
}

void Leaf::networkConnected(bool connected)
{
    TAVRIC_LOGD(TAG, "networkConnected: %s", connected ? "connected" : "disconnected");
    // Only a returning network changes state here; a loss is just logged.
    if (connected)
    {
        _pauseMs = 0;
        _networkRestored = true;
    }
}

void Leaf::setNetworkAvailable(bool available) { s_networkAvailable = available; }

bool Leaf::isNetworkAvailable() { return s_networkAvailable.load(); }

// ---- The relay in use ---------------------------------------------------------------------------

std::string Leaf::getHost() const
{
    // The pointer is fetched once and then tested and used, because the current tracker may be
    // switched between two calls. Before a successful configure() it is null and the getters
    // return empty text or port 0.
    const NhTracker* tracker = currentTracker();
    return tracker != nullptr ? tracker->getHost() : std::string();
}

int Leaf::getPort() const
{
    const NhTracker* tracker = currentTracker();
    return tracker != nullptr ? tracker->getPort() : 0;
}

std::string Leaf::getProtocol() const
{
    const NhTracker* tracker = currentTracker();
    return tracker != nullptr ? tracker->getProtocol() : NhTracker::protocolName(-1);
}

std::string Leaf::getPath() const
{
    const NhTracker* tracker = currentTracker();
    return tracker != nullptr ? tracker->getPath() : std::string();
}

std::string Leaf::getAdditionalProtocols() const
{
    const NhTracker* tracker = currentTracker();
    return tracker != nullptr ? tracker->getAdditionalProtocols() : std::string();
}

std::string Leaf::getDescriptor() const
{
    const NhTracker* tracker = currentTracker();
    if (tracker == nullptr)
    {
        return std::string();
    }
    // Built from the entry's fields as configured, without the default port: an address `relay`
    // with host.port 0 reads `relay:0`.
    return tracker->entry().host.address + ":" + std::to_string(tracker->entry().host.port);
}

std::array<uint8_t, ProtocolUtils::kKeyingMaterialSize> Leaf::getKeyingMaterial() const
{
    // Returns a copy made under the lock, so a caller cannot see half of an old key and half of a
    // new one.
    std::lock_guard<std::mutex> guard(_keyingLock);
    return _keyingMaterial;
}

// ---- The UDP stream to the relay --------------------------------------------------------------------

ReferencePtr<ReferencedBuffer> Leaf::onPacketReceiverAllocateReferencedBuffer(unsigned long, const unsigned char* data,
                                                                              unsigned long length)
{
    return _receivePool.allocate(data, length);
}

// Checks the datagram from the outside in: room for a header, then the header itself, then room
// for the payload it announces. Each kind of failure has its own log limiter, so a flood of one
// kind does not hide the others.
void Leaf::onPacketReceived(unsigned long, ReferencePtr<ReferencedBuffer> frame)
{
    if (!frame)
    {
        return;
    }
    uint8_t* bytes = frame->payload.data;
    const size_t size = frame->payload.length;
    // Has to come before checkReceivedHeader, which reads the header's bytes.
    if (size < ProtocolUtils::kHeaderSize)
    {
        if (_udpWarnings.tooShort.admit(TimerManager::getNowMs()))
            TAVRIC_LOGE(TAG, "invalid packet size %zu received via UDP - discarding%s", size,
                        _udpWarnings.tooShort.suffix());
        return;
    }
    const char* error = ProtocolUtils::checkReceivedHeader(bytes);
    const size_t frameSize = ProtocolUtils::kHeaderSize + ProtocolUtils::receivedPayloadLength(bytes);
    if (error == nullptr && size < frameSize)
    {
        error = "invalid payload size";
    }
    if (error != nullptr)
    {
        // A wrong version byte is counted apart; any other error goes to the length limiter.
        LogRateLimiter& limiter =
            bytes[0] != ProtocolUtils::kVersion ? _udpWarnings.badVersion : _udpWarnings.badLength;
        if (limiter.admit(TimerManager::getNowMs()))
            TAVRIC_LOGE(TAG, "----------> %s via UDP - discarding%s", error, limiter.suffix());
        return;
    }
    std::optional<InboundFrameBacklog::Place> place = _inboundBacklog.tryEnter();
    if (!place)
    {
        if (_udpWarnings.backlogFull.admit(TimerManager::getNowMs()))
            TAVRIC_LOGW(TAG, "----------> %zu frames wait for the link's queue - discarding a datagram%s",
                        InboundFrameBacklog::kMaxFrames, _udpWarnings.backlogFull.suffix());
        return;
    }
    // Bytes behind the announced frame are cut off: a header announcing 40 payload bytes in a
    // datagram that carries 60 leaves the header and 40.
    frame->payload.length = frameSize;
    // The header is converted in place, so this must follow the checks and the length reading
    // above, which expect it as received.
    ProtocolUtils::headerToHostOrder(bytes);
    // The place moves into the task and is given up when the task is destroyed, even if it never
    // ran. The lambda is mutable so that the frame can be moved on.
    _queue.submit("onPacketReceived", [this, frame = std::move(frame), place = std::move(*place)]() mutable {
        processIncomingMessage(std::move(frame), true);
    });
}
