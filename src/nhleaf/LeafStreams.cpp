/*
 * Keeps the link's streams, registers them with the relay and moves their blobs both ways. A
 * stream gets its client token at once; the relay's answer later brings a server token, and only
 * with that do blobs flow. _streams owns the records while the two token maps hold plain pointers
 * to them, so map entries must go before the record does. Calls that touch streams are posted to
 * _queue, which stands in for a lock. The monitor thread only posts the check that sends
 * outstanding registrations.
 */
#include <arpa/inet.h>

#include "nhleaf/Leaf.h"
#include "nhleaf/NhTracker.h"
#include "nhleaf/SharedKeyUdpStreamer.h"
#include "shared/base/Logger.h"
#include "shared/base/Platform.h"
#include "shared/crypto/CryptoThreadEnd.h"
#include "shared/runtime/TimerManager.h"

namespace
{
    constexpr const char* TAG = "Leaf";

    std::string textOf(const char* text) { return text != nullptr ? text : ""; }
}

// ---- Registry -----------------------------------------------------------------------------------

uint16_t Leaf::registerStream(IStreamNotifications* notifications, const char* missionId, const char* streamId,
                              const char* multicastReflectRxAddress, int multicastReflectRxPort,
                              const char* multicastReflectTxAddress, int multicastReflectTxPort,
                              bool forwardToUnicastMesh, uint32_t securityLevel)
{
    // The record is built on the caller's thread and added on the queue; waiting for that is what
    // makes capturing clientToken by reference valid. notifications is kept as a plain pointer and
    // called without a check, so it must not be null and must live until unregisterStream has
    // returned.
    auto stream = std::make_unique<_StreamTracker_t>();
    stream->notifications = notifications;
    stream->missionId = textOf(missionId);
    stream->streamId = textOf(streamId);
    stream->multicastReflectRxAddress = textOf(multicastReflectRxAddress);
    stream->multicastReflectRxPort = multicastReflectRxPort;
    stream->multicastReflectTxAddress = textOf(multicastReflectTxAddress);
    stream->multicastReflectTxPort = multicastReflectTxPort;
    stream->forwardToUnicastMesh = forwardToUnicastMesh;
    stream->securityLevel = securityLevel;

    uint16_t clientToken = 0;
    // The task owns the record through a shared handle: std::function needs a copyable callable.
    auto handle = std::make_shared<std::unique_ptr<_StreamTracker_t>>(std::move(stream));
    _queue.submitAndWait("registerStream",
                         [this, handle, &clientToken] { clientToken = addStream(std::move(*handle)); });
    return clientToken;
}

uint16_t Leaf::registerStream(IStreamNotifications* notifications, const char* missionId, const char* streamId)
{
    return registerStream(notifications, missionId, streamId, nullptr, 0, nullptr, 0, false, 0);
}

// A stream is a duplicate only if both ids match: alpha/voice and alpha/video can stand side by
// side. The map entry is made before push_back, because the move leaves stream empty. A result of
// 0 means nothing was added.
uint16_t Leaf::addStream(std::unique_ptr<_StreamTracker_t> stream)
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    for (const auto& existing : _streams)
    {
        if (existing->missionId == stream->missionId && existing->streamId == stream->streamId)
        {
            TAVRIC_LOGE(TAG, "{%p} stream already registered", this);
            return 0;
        }
    }
    const uint16_t clientToken = nextClientToken();
    if (clientToken == 0)
    {
        TAVRIC_LOGE(TAG, "{%p} no client token left for stream [%s/%s]", this, stream->missionId.c_str(),
                    stream->streamId.c_str());
        return 0;
    }
    stream->clientToken = clientToken;
    _streamsByClientToken[clientToken] = stream.get();
    _streams.push_back(std::move(stream));
    signalRegistrationMonitor();
    return clientToken;
}

// 65536 tries cover each 16-bit value once, so 0 comes back only when the other 65535 are all in
// use. After 65535 the counter wraps to 0, which is passed over, and 1 is tried next.
uint16_t Leaf::nextClientToken()
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    // After a wrap, tokens still in use are skipped, and 0 never names a stream.
    for (int tries = 0; tries < 0x10000; ++tries)
    {
        ++_clientTokenCounter;
        if (_clientTokenCounter != 0 && _streamsByClientToken.count(_clientTokenCounter) == 0)
        {
            return _clientTokenCounter;
        }
    }
    return 0;
}

void Leaf::unregisterStream(uint16_t clientToken)
{
    _queue.submitAndWait("unregisterStream", [this, clientToken] { removeStream(clientToken); });
}

// Takes the stream out of the maps and the list first, so it is already gone when its owner hears
// of it. An unknown token is ignored, which makes a repeated unregisterStream harmless.
void Leaf::removeStream(uint16_t clientToken)
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    const auto found = _streamsByClientToken.find(clientToken);
    if (found == _streamsByClientToken.end())
    {
        TAVRIC_LOGD(TAG, "{%p} stream not registered", this);
        return;
    }
    _StreamTracker_t* stream = found->second;
    _streamsByClientToken.erase(found);
    const auto byServer = _streamsByServerToken.find(stream->serverToken);
    if (stream->serverToken != 0 && byServer != _streamsByServerToken.end() && byServer->second == stream)
    {
        _streamsByServerToken.erase(byServer);
    }
    // Keeps the record alive past its erasure from _streams, because the callback and the message
    // below still need its fields.
    std::unique_ptr<_StreamTracker_t> removed;
    for (auto it = _streams.begin(); it != _streams.end(); ++it)
    {
        if (it->get() == stream)
        {
            removed = std::move(*it);
            _streams.erase(it);
            break;
        }
    }
    removed->notifications->onStreamDisconnected(this, clientToken, IStreamNotifications::drUnregistered);

    if (_started.load() && _connected && _ready && removed->serverToken != 0)
    {
        TAVRIC_LOGD(TAG, "{%p} sending stream unregistration, ttms=%d", this, transactionTimeoutMs());
        ProtocolUtils::OutboundMessage message(&_framePool, ProtocolUtils::opUnregisterStream, &_writer);
        message.set("serverToken", removed->serverToken);
        message.send(trackTransaction());
    }
}

void Leaf::resetStreams()
{
    _queue.submitAndWait("resetStreams", [this] { clearStreamRegistrations(); });
}

// Forgets what the relay granted but keeps the streams and their client tokens. Both fields must
// be cleared, or checkIfRegistrationsAreRequired would pass the stream over. Until new answers
// arrive, blobs are dropped in both directions.
void Leaf::clearStreamRegistrations()
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    for (const auto& stream : _streams)
    {
        stream->serverToken = 0;
        stream->registrationPending = false;
    }
    _streamsByServerToken.clear();
}

// The callbacks run while _streams is being walked, so they must not cause a change to the list.
// Tokens stay as they are; clearing them is left to clearStreamRegistrations.
void Leaf::notifyStreamsOfLostLink()
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    for (const auto& stream : _streams)
    {
        stream->notifications->onStreamDisconnected(this, stream->clientToken, IStreamNotifications::drLinkLost);
    }
}

// ---- Registration with the relay --------------------------------------------------------------

void Leaf::checkIfRegistrationsAreRequired()
{
    // Can be run at any time, since the pending flag keeps a stream from being sent twice. Of
    // three streams, one with server token 7, one pending and one new, only the new one is sent.
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    if (!_connected || !_ready)
    {
        return;
    }
    for (const auto& stream : _streams)
    {
        if (stream->serverToken == 0 && !stream->registrationPending)
        {
            sendRegistration(*stream);
        }
    }
}

void Leaf::sendRegistration(_StreamTracker_t& stream)
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    // Set before the message goes out, so a second check cannot repeat it. It falls again in
    // indexServerToken or clearStreamRegistrations.
    stream.registrationPending = true;
    TAVRIC_LOGD(TAG, "{%p} sending stream registration for [%s/%s] [%u], ttms=%d", this, stream.missionId.c_str(),
                stream.streamId.c_str(), static_cast<unsigned>(stream.clientToken), transactionTimeoutMs());
    ProtocolUtils::OutboundMessage message(&_framePool, ProtocolUtils::opRegisterStream, &_writer);
    message.set("leafId", _leafId);
    message.set("deviceId", _deviceId);
    message.set("nodeId", _nodeId);
    message.set("missionId", stream.missionId);
    message.set("streamId", stream.streamId);
    message.set("clientToken", stream.clientToken);
    message.set("multicastReflectRxAddress", stream.multicastReflectRxAddress);
    message.set("multicastReflectRxPort", static_cast<uint16_t>(stream.multicastReflectRxPort));
    message.set("multicastReflectTxAddress", stream.multicastReflectTxAddress);
    message.set("multicastReflectTxPort", static_cast<uint16_t>(stream.multicastReflectTxPort));
    message.set("forwardToUnicastMesh", stream.forwardToUnicastMesh);
    message.set("securityLevel", stream.securityLevel);
    message.send(trackTransaction());
}

// Finds the stream by the client token in the answer; a stream unregistered in the meantime is not
// found, and the answer is only logged. Anything other than exactly OK is a refusal, and
// NotAllowed alone has a reason of its own.
void Leaf::handleIncoming_registerStream_Response(const ReferencePtr<ReferencedBuffer>& frame)
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    ProtocolUtils::InboundMessage message(frame.get());
    if (!message.parse())
    {
        if (_warnings.unparsable.admit(TimerManager::getNowMs()))
            TAVRIC_LOGE(TAG, "{%p} handleIncoming_registerStream_Response - cannot parse payload%s", this,
                        _warnings.unparsable.suffix());
        return;
    }
    std::string result;
    uint16_t clientToken = 0;
    uint16_t serverToken = 0;
    message.get("result", result);
    message.get("clientToken", clientToken);
    message.get("serverToken", serverToken);
    const bool success = result == "OK";
    if (!success && _warnings.registrationRefused.admit(TimerManager::getNowMs()))
    {
        TAVRIC_LOGW(TAG, "{%p} handleIncoming_registerStream_Response - %s for token %u%s", this, result.c_str(),
                    static_cast<unsigned>(clientToken), _warnings.registrationRefused.suffix());
    }

    _StreamTracker_t* stream = nullptr;
    for (const auto& candidate : _streams)
    {
        if (candidate->clientToken == clientToken)
        {
            stream = candidate.get();
            break;
        }
    }
    if (stream == nullptr)
    {
        TAVRIC_LOGD(TAG, "{%p} handleIncoming_registerStream_Response cannot find client token %u", this,
                    static_cast<unsigned>(clientToken));
    }
    else if (success)
    {
        // Indexed before the owner is told, so a blob sent in response to onStreamConnected
        // already has its server token. If the token belongs to another stream, the owner hears
        // nothing.
        if (serverToken != 0 && !indexServerToken(*stream, serverToken))
        {
            return;
        }
        stream->notifications->onStreamConnected(this, clientToken);
    }
    else
    {
        // Stays pending: offered again only on the next connection.
        stream->notifications->onStreamDisconnected(this, clientToken,
                                                    result == "NotAllowed" ? IStreamNotifications::drNotAllowed
                                                                           : IStreamNotifications::drRejected);
    }
    TAVRIC_LOGD(TAG, "{%p} (result='%s')", this, result.c_str());
}

// A later answer for the same stream replaces its token, so no index entry outlives the record. A
// token another stream holds is refused: both streams would answer to it.
bool Leaf::indexServerToken(_StreamTracker_t& stream, uint16_t serverToken)
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    // A stream holding 7 that is now given 9 loses entry 7 and gains entry 9; given 7 again, it
    // ends with the same single entry.
    const auto holder = _streamsByServerToken.find(serverToken);
    if (holder != _streamsByServerToken.end() && holder->second != &stream)
    {
        if (_warnings.registrationRefused.admit(TimerManager::getNowMs()))
            TAVRIC_LOGW(TAG, "{%p} handleIncoming_registerStream_Response - server token %u is stream %u's%s", this,
                        static_cast<unsigned>(serverToken), static_cast<unsigned>(holder->second->clientToken),
                        _warnings.registrationRefused.suffix());
        return false;
    }
    if (stream.serverToken != 0)
    {
        _streamsByServerToken.erase(stream.serverToken);
    }
    stream.serverToken = serverToken;
    stream.registrationPending = false;
    _streamsByServerToken[serverToken] = &stream;
    return true;
}

// The stream was removed before the request went out, so the answer changes nothing and is parsed
// only to log a bad one.
void Leaf::handleIncoming_unregisterStream_Response(const ReferencePtr<ReferencedBuffer>& frame)
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    ProtocolUtils::InboundMessage message(frame.get());
    if (!message.parse() && _warnings.unparsable.admit(TimerManager::getNowMs()))
    {
        TAVRIC_LOGE(TAG, "{%p} handleIncoming_unregisterStream_Response - cannot parse payload%s", this,
                    _warnings.unparsable.suffix());
    }
}

// ---- Stream traffic ---------------------------------------------------------------------------

void Leaf::sendStreamBlob(uint16_t clientToken, ReferencedBuffer* packet, bool allowUdp)
{
    if (packet == nullptr)
    {
        return;
    }
    // The ReferencePtr in the capture holds the packet while the task waits. Tokens are looked up
    // in doSendStreamBlob, because the stream may be removed or lose its registration before the
    // task runs.
    _queue.submit("sendStreamBlob", [this, clientToken, reference = ReferencePtr<ReferencedBuffer>(packet), allowUdp] {
        doSendStreamBlob(clientToken, reference, allowUdp);
    });
}

// Drops the blob silently if the link is not started or the stream has no server token at this
// moment. UDP is taken only if the caller allows it and udpUploadReady agrees; otherwise the
// connection's writer carries the blob.
void Leaf::doSendStreamBlob(uint16_t clientToken, const ReferencePtr<ReferencedBuffer>& packet, bool allowUdp)
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    if (!_started.load())
    {
        return;
    }
    const auto found = _streamsByClientToken.find(clientToken);
    if (found == _streamsByClientToken.end() || found->second->serverToken == 0)
    {
        return;
    }
    IReferencedBufferQueue* target =
        allowUdp && udpUploadReady() ? static_cast<IReferencedBufferQueue*>(_streamer.get()) : &_writer;
    ProtocolUtils::OutboundMessage message(&_framePool, ProtocolUtils::opForwardStreamMessage, target);
    // The relay knows the stream by its server token, so that one is sent. The 0 stands where
    // registrations pass trackTransaction(): no transaction is opened for a blob.
    message.send(0, packet->payload.data, packet->payload.length, found->second->serverToken);
    refreshStreamUploadSkuPathTelemetry();
}

// Expects the header in host order, as the read loops leave it. The payload starts with the server
// token, high byte first: bytes 0x01 0x02 name stream 258, so the length is tested before they are
// read. The owner gets a pointer into frame and has to copy what it wants to keep.
void Leaf::handleIncoming_forwardStreamMessage(const ReferencePtr<ReferencedBuffer>& frame)
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    uint8_t* payload = frame->payload.data + ProtocolUtils::kHeaderSize;
    const size_t length = ProtocolUtils::readHostHeader(frame->payload.data).length;
    if (length < ProtocolUtils::kStreamIdSize)
    {
        if (_warnings.streamWithoutId.admit(TimerManager::getNowMs()))
            TAVRIC_LOGW(TAG, "{%p} stream message of %zu bytes holds no stream id - dropped%s", this, length,
                        _warnings.streamWithoutId.suffix());
        return;
    }
    const uint16_t streamId = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
    const auto found = _streamsByServerToken.find(streamId);
    if (found == _streamsByServerToken.end())
    {
        if (_warnings.streamNotFound.admit(TimerManager::getNowMs()))
            TAVRIC_LOGW(TAG, "{%p} stream %u not found%s", this, static_cast<unsigned>(streamId),
                        _warnings.streamNotFound.suffix());
        return;
    }
    found->second->notifications->onStreamBlobReceived(this, found->second->clientToken,
                                                       payload + ProtocolUtils::kStreamIdSize,
                                                       length - ProtocolUtils::kStreamIdSize);
}

// Speaks for the connection's writer only; blobs still waiting on _queue or handed to the UDP
// streamer are not counted.
bool Leaf::isOutboundQueueEmpty() { return _writer.isQueueEmpty(); }

// ---- Registration monitor -------------------------------------------------------------------------

void Leaf::startRegistrationMonitor()
{
    // Events and flag are set before the thread exists: with _monitorRunning still false it would
    // leave its loop at once, and a late reset could wipe out its notification.
    _monitorStarted.reset();
    _monitorStopped.reset();
    _monitorRunning = true;
    _monitorThread = std::thread(&Leaf::registrationMonitorThread, this);
}

void Leaf::signalRegistrationMonitor() { _monitorWake.notify(); }

void Leaf::registrationMonitorThread()
{
    const CryptoThreadEnd cryptoThreadEnd;
    PlatformSetThreadName("leafRegMonitor");
    TAVRIC_LOGD(TAG, "{%p} registration monitor started", this);
    _monitorStarted.notify();
    while (_monitorRunning.load())
    {
        _monitorWake.wait();
        // Tested again after the wait, since stopRegistrationMonitor wakes the thread the same
        // way. The check is posted because stream state belongs to _queue.
        if (_monitorRunning.load())
        {
            _queue.submit("registrationMonitorThread", [this] { checkIfRegistrationsAreRequired(); });
        }
    }
    TAVRIC_LOGD(TAG, "{%p} registration monitor stopped", this);
    _monitorStopped.notify();
}

void Leaf::stopRegistrationMonitor()
{
    // The flag must fall before the wake: in the other order the thread could find it still set,
    // go back to waiting and never be joined. With no thread to join, as on a second call, nothing
    // is waited for.
    _monitorRunning = false;
    _monitorWake.notify();
    if (_monitorThread.joinable())
    {
        _monitorStopped.wait();
        _monitorThread.join();
    }
}
