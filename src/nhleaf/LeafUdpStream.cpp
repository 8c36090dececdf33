/*
 * Sets up and retires the link's UDP stream and decides whether blobs may leave by it. The address
 * in a relay's offer is resolved, the offer is checked, and a fresh streamer replaces the old one.
 * Uploads use it only while the streamer is alive and the relay has switched streaming on;
 * otherwise they stay on the connection. The streamer reports from its own threads, so its reports
 * are posted to _queue, where _streamer and the flags are touched, and lead to enable or disable
 * messages to the relay.
 */
#include <algorithm>
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "nhleaf/Leaf.h"
#include "nhleaf/NhTracker.h"
#include "nhleaf/RelayControl.h"
#include "nhleaf/SharedKeyUdpStreamer.h"
#include "shared/base/Logger.h"
#include "shared/runtime/TimerManager.h"
#include "shared/util/Utils.h"
#include "shared/util/UtilsNetwork.h"

// The link's UDP stream to the relay: the relay's offer, the switching of uploads between the
// stream and the connection, and what the streamer reports.
namespace
{
    constexpr const char* TAG = "Leaf";
    constexpr int kResolveTimeoutMs = 2500;
    constexpr const char* kUdpTransport = "UDP (SKU)";
    constexpr const char* kTcpTransport = "TCP (multiplexed forwardStreamMessage)";

    const char* transportName(bool viaUdp) { return viaUdp ? kUdpTransport : kTcpTransport; }

    // The family of the result (AF_INET or AF_INET6) with its numeric text, or 0.
    int resolveAddress(const char* host, int family, int timeoutMs, std::string& address)
    {
        // Polls every 10 ms, so 2500 ms makes 250 polls. The lock is held for the look but not for
        // the sleep, which lets the resolver store its result. Success, failure and timeout all
        // reach releaseRef. Called on _queue, this holds up the queue's other tasks for as long as
        // it takes.
        const std::vector<int> families{family};
        AsyncAddressResolver* resolver = AsyncAddressResolver::resolve(host, &families);
        int result = 0;
        for (int polls = 0; polls < timeoutMs / 10; ++polls)
        {
            {
                std::lock_guard<std::recursive_mutex> guard(resolver->lock);
                if (resolver->state == AsyncAddressResolver::failed)
                {
                    break;
                }
                if (resolver->state == AsyncAddressResolver::resolved)
                {
                    if (!resolver->results.empty())
                    {
                        char text[INET6_ADDRSTRLEN] = {};
                        const sockaddr_storage& first = resolver->results.front();
                        const void* raw =
                            first.ss_family == AF_INET6
                                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&first)->sin6_addr)
                                : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&first)->sin_addr);
                        if (inet_ntop(first.ss_family, raw, text, sizeof(text)) != nullptr)
                        {
                            address = text;
                            result = first.ss_family;
                        }
                    }
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        resolver->releaseRef();
        return result;
    }
}

// Asked anew when a blob is sent, because the streamer can die on its own. A live streamer is not
// enough either, before the relay's enableUdpStreaming has set the flag.
bool Leaf::udpUploadReady() const
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    return _streamer != nullptr && _streamer->isAlive() && _udpStreamingEnabled;
}

// Adds the two fields only for recent UDP reception and nothing otherwise. The window is three
// keepalive intervals, the interval being held between 5 and 60 seconds: 10 gives 30000 ms, while
// 2 counts as 5 and gives 15000. nowMs must come from the same clock as lastRxTs.
void Leaf::addUdpReceptionNote(ProtocolUtils::OutboundMessage& message, uint64_t nowMs)
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    if (_streamer == nullptr || !_streamer->isAlive())
    {
        return;
    }
    const int64_t lastRx = _streamer->lastRxTs();
    const int64_t keepaliveSecs = std::clamp<int64_t>(_udpStreamingSettings.keepaliveIntervalSecs, 5, 60);
    // The comparison with nowMs must precede the subtraction, which is unsigned and would turn a
    // later time into a huge age.
    if (lastRx >= 1 && static_cast<uint64_t>(lastRx) <= nowMs &&
        nowMs - static_cast<uint64_t>(lastRx) <= static_cast<uint64_t>(3000 * keepaliveSecs))
    {
        message.set("skuUdpRxOk", true);
        message.set("skuUdpLastRxTs", lastRx);
    }
}

void Leaf::handleIncoming_serverMediaStreamingInfo(const ReferencePtr<ReferencedBuffer>& frame)
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    if (!_udpStreamingSettings.enabled)
    {
        TAVRIC_LOGD(TAG, "{%p} handleIncoming_serverMediaStreamingInfo - ignoring because UDP streaming is disabled",
                    this);
        return;
    }
    ProtocolUtils::InboundMessage message(frame.get());
    if (!message.parse())
    {
        if (_warnings.unparsable.admit(TimerManager::getNowMs()))
            TAVRIC_LOGE(TAG, "{%p} handleIncoming_serverMediaStreamingInfo - cannot parse payload%s", this,
                        _warnings.unparsable.suffix());
        return;
    }
    const RelayControl::StreamingOffer offer = RelayControl::readStreamingOffer(message);
    const std::string host = offer.address.empty() ? getHost() : offer.address;
    std::string resolved;
    const int family = resolveAddress(host.c_str(), _relayFamily.load(), kResolveTimeoutMs, resolved);
    if (family != AF_INET && family != AF_INET6)
    {
        if (_warnings.offerRefused.admit(TimerManager::getNowMs()))
            TAVRIC_LOGE(TAG, "{%p} handleIncoming_serverMediaStreamingInfo - resolve '%s'%s", this, host.c_str(),
                        _warnings.offerRefused.suffix());
        return;
    }
    const std::string problem = RelayControl::offerProblem(offer, resolved);
    if (!problem.empty())
    {
        if (_warnings.offerRefused.admit(TimerManager::getNowMs()))
            TAVRIC_LOGE(TAG, "{%p} handleIncoming_serverMediaStreamingInfo - %s%s", this, problem.c_str(),
                        _warnings.offerRefused.suffix());
        return;
    }

    // The old streamer is given up only now, so a refused offer leaves it working. It has to stop
    // before the new one starts, as both take their local port from the same setting. Dropping
    // also clears _udpStreamingEnabled, so uploads stay on the connection until the relay enables
    // the new stream.
    dropUdpStreamer();
    auto streamer = std::make_unique<SharedKeyUdpStreamer>("SKUS:", this, 0);
    streamer->sessionId = offer.sessionId;
    streamer->setTransmitCounter(offer.lastCtr);
    streamer->cryptoType = offer.cryptoType;
    streamer->streamingPassword = offer.streamingPwd;
    streamer->ivFieldBytes = offer.bytesInIvField;
    streamer->localPort = _udpStreamingSettings.port;
    streamer->destinationAddress = resolved;
    streamer->addressFamilyPreference = family;
    streamer->destinationPort = offer.port;
    streamer->txPriority = _udpStreamingSettings.priority;
    streamer->ttl = _udpStreamingSettings.ttl;
    streamer->keepaliveIntervalSecs = RelayControl::checkedKeepaliveSecs(offer.keepaliveIntervalSecs);
    // A streamer that does not start stays, idle: uploads keep to the connection.
    streamer->start();
    // Reports that the streamer's threads post during start() run after this task, when _streamer
    // is already set.
    _streamer = std::move(streamer);
    TAVRIC_LOGD(TAG, "UDP streaming setup to %s:%d", resolved.c_str(), static_cast<int>(offer.port));
    refreshStreamUploadSkuPathTelemetry();
}

// The flag alone does not move uploads: if it arrives before the streamer is alive, they move once
// udpUploadReady finds both.
void Leaf::handleIncoming_enableUdpStreaming()
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    TAVRIC_LOGD(TAG, "{%p} handleIncoming_enableUdpStreaming", this);
    _udpStreamingEnabled = true;
    refreshStreamUploadSkuPathTelemetry();
}

// The streamer keeps running, so a later enable can take uploads back to UDP without a new offer.
void Leaf::handleIncoming_disableUdpStreaming()
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    TAVRIC_LOGD(TAG, "{%p} handleIncoming_disableUdpStreaming", this);
    _udpStreamingEnabled = false;
    refreshStreamUploadSkuPathTelemetry();
}

void Leaf::disconnectUdpStreamer()
{
    // On the queue itself the work is done directly, because waiting there for a posted task would
    // mean waiting for itself to finish.
    if (_queue.isCurrent())
    {
        dropUdpStreamer();
        return;
    }
    _queue.submitAndWait("disconnectUdpStreamer", [this] { dropUdpStreamer(); });
}

void Leaf::dropUdpStreamer()
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    _udpStreamingEnabled = false;
    if (_streamer != nullptr)
    {
        _streamer->stop();
        _streamer.reset();
    }
    refreshStreamUploadSkuPathTelemetry();
}

// Has to follow a change to any input of udpUploadReady, or the log would keep naming the old
// path.
void Leaf::refreshStreamUploadSkuPathTelemetry()
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    noteStreamUploadSkuPathArmed(udpUploadReady());
}

// The first choice is logged without asking the limiter, later ones only when they differ. The
// choice is stored even if the limiter holds the line back: after an unlogged move from UDP to
// TCP, the return to UDP still counts as a switch.
void Leaf::noteStreamUploadSkuPathArmed(bool viaUdp)
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    if (!_transportNotes.uploadReported)
    {
        TAVRIC_LOGI(TAG, "{%p} stream upload to nh using %s", this, transportName(viaUdp));
    }
    else if (_transportNotes.uploadViaUdp != viaUdp && _warnings.uploadSwitch.admit(TimerManager::getNowMs()))
    {
        TAVRIC_LOGI(TAG, "{%p} stream upload to nh switched from %s to %s%s", this,
                    transportName(_transportNotes.uploadViaUdp), transportName(viaUdp),
                    _warnings.uploadSwitch.suffix());
    }
    _transportNotes.uploadReported = true;
    _transportNotes.uploadViaUdp = viaUdp;
}

// Has flags and a limiter of its own, so neither direction uses up the other's log lines.
void Leaf::noteStreamDownloadTransportChoice(bool viaUdp)
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    if (!_transportNotes.downloadReported)
    {
        TAVRIC_LOGI(TAG, "{%p} stream download from nh using %s", this, transportName(viaUdp));
    }
    else if (_transportNotes.downloadViaUdp != viaUdp && _warnings.downloadSwitch.admit(TimerManager::getNowMs()))
    {
        TAVRIC_LOGI(TAG, "{%p} stream download from nh switched from %s to %s%s", this,
                    transportName(_transportNotes.downloadViaUdp), transportName(viaUdp),
                    _warnings.downloadSwitch.suffix());
    }
    _transportNotes.downloadReported = true;
    _transportNotes.downloadViaUdp = viaUdp;
}

// ---- What the streamer reports, from its threads --------------------------------------------------

void Leaf::onPacketReceiverConnected(unsigned long)
{
    // The message goes through the connection's writer, not the UDP stream, and leaves
    // _udpStreamingEnabled alone; that flag waits for the relay's own message.
    _queue.submit("onPacketReceiverConnected", [this] {
        TAVRIC_DCHECK_ON_QUEUE(_queue);
        refreshStreamUploadSkuPathTelemetry();
        TAVRIC_LOGD(TAG, "{%p} sending enableUdpStreaming in response to packet receiver connected", this);
        ProtocolUtils::OutboundMessage(&_framePool, ProtocolUtils::opEnableUdpStreaming, &_writer).send(0);
    });
}

void Leaf::onPacketReceiverConnectFailed(unsigned long)
{
    // Neither the streamer nor the flag is changed here. The refresh reports whatever isAlive()
    // and the flag now yield.
    _queue.submit("onPacketReceiverConnectFailed", [this] {
        TAVRIC_DCHECK_ON_QUEUE(_queue);
        refreshStreamUploadSkuPathTelemetry();
        TAVRIC_LOGD(TAG, "{%p} sending disableUdpStreaming in response to packet receiver connect failure", this);
        ProtocolUtils::OutboundMessage(&_framePool, ProtocolUtils::opDisableUdpStreaming, &_writer).send(0);
    });
}

void Leaf::onPacketReceiverDisconnected(unsigned long)
{
    // Only the posting happens on the streamer's thread; touching _streamer there would race with
    // dropUdpStreamer on the queue.
    _queue.submit("onPacketReceiverDisconnected", [this] {
        TAVRIC_DCHECK_ON_QUEUE(_queue);
        refreshStreamUploadSkuPathTelemetry();
        TAVRIC_LOGD(TAG, "{%p} sending disableUdpStreaming in response to packet receiver disconnect", this);
        ProtocolUtils::OutboundMessage(&_framePool, ProtocolUtils::opDisableUdpStreaming, &_writer).send(0);
    });
}
