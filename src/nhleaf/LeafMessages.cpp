/*
 * Dispatches frames received from the relay by op code, and builds the hello, roundtrip and peer
 * auth messages sent to it. Work runs on _queue: the send methods and the timeout callback post to
 * it, and the code behind them checks that it is there. A tracked message takes an id from
 * trackTransaction(), and an incoming frame repeating that id ends the tracking. If none comes in
 * time, onTransactionTimeout() drops the connection.
 */
#include <memory>

#include "nhleaf/Leaf.h"
#include "nhleaf/NhTracker.h"
#include "nhleaf/RelayControl.h"
#include "shared/base/Logger.h"
#include "shared/crypto/Crypto.h"
#include "shared/runtime/TimerManager.h"
#include "shared/util/Utils.h"

namespace
{
    constexpr const char* TAG = "Leaf";

    // doSendHello() sends these strings unchanged as a JSON array, so each one is part of the wire
    // protocol.
    const char* const kCapabilities[] = {"udpStreaming",           "sharedKeyAes256FullIv",
                                         "sharedKeyAes256IdxIv",   "sharedKeyChaCha20FullIv",
                                         "sharedKeyChaCha20IdxIv", "noMessageSigning"};
}

void Leaf::processIncomingMessage(ReferencePtr<ReferencedBuffer> frame, bool viaUdp)
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    const ProtocolUtils::FrameHeader header = ProtocolUtils::readHostHeader(frame->payload.data);
    // A relay answers a request by repeating its transaction id, whatever the op.
    if (header.transactionId != 0)
    {
        // Done before the payload is parsed, so an answer that its handler later refuses still
        // stops the timeout and the connection stays up. Id 0 marks a frame without a transaction.
        _transactions.cancelTracking(header.transactionId);
    }
    switch (header.op)
    {
    case ProtocolUtils::opRegisterStreamResponse: handleIncoming_registerStream_Response(frame); break;
    case ProtocolUtils::opUnregisterStreamResponse: handleIncoming_unregisterStream_Response(frame); break;
    case ProtocolUtils::opForwardStreamMessage:
        noteStreamDownloadTransportChoice(viaUdp);
        handleIncoming_forwardStreamMessage(frame);
        break;
    case ProtocolUtils::opRoundtripResponse: handleIncoming_roundtrip_Response(frame); break;
    case ProtocolUtils::opServerMediaStreamingInfo: handleIncoming_serverMediaStreamingInfo(frame); break;
    case ProtocolUtils::opEnableUdpStreaming: handleIncoming_enableUdpStreaming(); break;
    case ProtocolUtils::opDisableUdpStreaming: handleIncoming_disableUdpStreaming(); break;
    case ProtocolUtils::opPeerAuthRequest: handleIncoming_peerAuth_Request(frame); break;
    case ProtocolUtils::opBlockStreamResponse:
        TAVRIC_LOGD(TAG, "{%p} handleIncoming_blockStream_Response", this);
        break;
    case ProtocolUtils::opUnblockStreamResponse:
        TAVRIC_LOGD(TAG, "{%p} handleIncoming_unblockStream_Response", this);
        break;
    case ProtocolUtils::opHello: TAVRIC_LOGD(TAG, "{%p} handleIncoming_hello", this); break;
    case ProtocolUtils::opUdpStreamingSenderReport:
        TAVRIC_LOGD(TAG, "{%p} handleIncoming_udpStreamingSenderReport", this);
        break;
    case ProtocolUtils::opUdpStreamingReceiverReport:
        TAVRIC_LOGD(TAG, "{%p} handleIncoming_udpStreamingReceiverReport", this);
        break;
    case ProtocolUtils::opUdpStreamingProbeRequest:
        TAVRIC_LOGD(TAG, "{%p} handleIncoming_udpStreamingProbe_Request", this);
        break;
    default:
        if (_warnings.unsupportedOp.admit(TimerManager::getNowMs()))
            TAVRIC_LOGE(TAG, "{%p} unsupported op %u%s", this, static_cast<unsigned>(header.op),
                        _warnings.unsupportedOp.suffix());
        break;
    }
}

// The static helper and this travel together as callback and context, so the Leaf must outlive the
// transactions it tracks. The id returned goes into send(), which means tracking has begun before
// the frame leaves and a fast answer cannot miss it.
uint32_t Leaf::trackTransaction()
{
    return _transactions.beginTracking(&Leaf::onTransactionTimeoutHelper, this,
                                       static_cast<uint32_t>(transactionTimeoutMs()));
}

int32_t Leaf::transactionTimeoutMs() const
{
    const NhTracker* tracker = currentTracker();
    return tracker != nullptr ? tracker->entry().transactionTimeoutMs : kDefaultTransactionTimeoutMs;
}

void Leaf::onTransactionTimeoutHelper(uint32_t id, void* leaf) { static_cast<Leaf*>(leaf)->onTransactionTimeout(id); }

void Leaf::onTransactionTimeout(uint32_t id)
{
    _queue.submit("onTransactionTimeout", [this, id] {
        TAVRIC_DCHECK_ON_QUEUE(_queue);
        TAVRIC_LOGE(TAG, "{%p} transaction timeout on txn %u, dropping connection", this, id);
        terminateConnection();
    });
}

void Leaf::terminateConnection()
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    // The reader sees its connection fail, closes the socket and reconnects.
    shutdownSocket();
    clearStreamRegistrations();
}

void Leaf::sendHello()
{
    _queue.submit("sendHello", [this] { doSendHello(); });
}

void Leaf::doSendHello()
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    if (!_connected || !_ready)
    {
        return;
    }
    TAVRIC_LOGD(TAG, "{%p} sending hello", this);
    ProtocolUtils::OutboundMessage message(&_framePool, ProtocolUtils::opHello, &_writer);
    nlohmann::json capabilities = nlohmann::json::array();
    for (const char* capability : kCapabilities)
    {
        capabilities.push_back(capability);
    }
    message.set("capabilities", std::move(capabilities));
    // Id 0 means no timeout is started, so a relay that never answers the hello does not cost the
    // connection.
    message.send(0);
}

void Leaf::sendRoundtripRequest()
{
    _queue.submit("sendRoundtripRequest", [this] { doSendRoundtripRequest(); });
}

void Leaf::doSendRoundtripRequest()
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    if (!_connected || !_ready)
    {
        return;
    }
    // The relay hands this value back and handleIncoming_roundtrip_Response() subtracts it from
    // the same clock, so the two hosts need no common time.
    const uint64_t clientTs = static_cast<uint64_t>(TimerManager::getNowMs());
    TAVRIC_LOGD(TAG, "{%p} sending roundtrip request, ttms=%d", this, transactionTimeoutMs());
    ProtocolUtils::OutboundMessage message(&_framePool, ProtocolUtils::opRoundtripRequest, &_writer);
    message.set("clientTs", clientTs);
    addUdpReceptionNote(message, clientTs);
    // Tracked, unlike the hello: a missing answer drops the connection, which makes this request a
    // liveness check too.
    message.send(trackTransaction());
}

void Leaf::handleIncoming_roundtrip_Response(const ReferencePtr<ReferencedBuffer>& frame)
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    TAVRIC_LOGD(TAG, "{%p} handleIncoming_roundtrip_Response", this);
    ProtocolUtils::InboundMessage message(frame.get());
    const uint64_t now = static_cast<uint64_t>(TimerManager::getNowMs());
    if (!message.parse())
    {
        if (_warnings.unparsable.admit(now))
            TAVRIC_LOGE(TAG, "{%p} handleIncoming_roundtrip_Response - cannot parse payload%s", this,
                        _warnings.unparsable.suffix());
        return;
    }
    const RelayControl::RoundtripAnswer answer = RelayControl::readRoundtripAnswer(message);
    // Only a stamp this link can have sent on this connection measures a round trip: a missing,
    // fractional or older one would report the link's age instead.
    if (!answer.hasClientTs || !_connected || answer.clientTs < _connectedSinceMs)
    {
        if (_warnings.roundtripRefused.admit(now))
            TAVRIC_LOGW(TAG, "{%p} handleIncoming_roundtrip_Response - no clientTs of this connection - dropped%s",
                        this, _warnings.roundtripRefused.suffix());
        return;
    }
    // Both values are unsigned, so a clock that stepped back would wrap: 1000 - 1005 would be
    // reported as 4294967291 ms after the cast below.
    if (now < answer.clientTs)
    {
        if (_warnings.roundtripRefused.admit(now))
            TAVRIC_LOGE(TAG, "{%p} handleIncoming_roundtrip_Response - now %llu is before clientTs %llu !!%s", this,
                        static_cast<unsigned long long>(now), static_cast<unsigned long long>(answer.clientTs),
                        _warnings.roundtripRefused.suffix());
        return;
    }
    // For example, 50042 - 50000 gives 42 ms. The cast to 32 bits holds for about 49 days, and the
    // check against _connectedSinceMs limits the difference to the age of the connection.
    const uint32_t rtMs = static_cast<uint32_t>(now - answer.clientTs);
    const uint32_t rating = RelayControl::roundtripRating(rtMs);
    // Uses two stamps from the answer alone, with no local time mixed in; rtMs is not reduced by
    // the result.
    const double serverMs = RelayControl::serverProcessingMs(answer.serverIoRxTsNs, answer.serverIoTxTsNs);
    TAVRIC_LOGD(TAG, "{%p} roundtrip result: ms=%u, rating=%u, srv=%f", this, rtMs, rating, serverMs);

    nlohmann::json report = makeDetail();
    nlohmann::json& inner = report["nexhubConnectionDetail"];
    inner["host"] = getHost();
    inner["port"] = getPort();
    inner["protocol"] = getProtocol();
    inner["path"] = getPath();
    inner["rtMs"] = rtMs;
    inner["rating"] = rating;
    inner["serverProcessingMs"] = serverMs;
    if (_notifications != nullptr)
    {
        // The pointer refers to a local, so a listener that needs the report after returning must
        // copy it. The call is made on _queue and holds up later frames while it runs.
        _notifications->onLeafRoundtripReport(this, _user, &report);
    }
}

// Answers a challenge from the relay: signs its material with the key of the current tracker and
// returns the certificate with the hex signature. A refusal just returns, with no error sent to
// the relay.
void Leaf::handleIncoming_peerAuth_Request(const ReferencePtr<ReferencedBuffer>& frame)
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    TAVRIC_LOGD(TAG, "{%p} handleIncoming_peerAuth_Request", this);
    ProtocolUtils::InboundMessage message(frame.get());
    if (!message.parse())
    {
        if (_warnings.unparsable.admit(TimerManager::getNowMs()))
            TAVRIC_LOGE(TAG, "{%p} handleIncoming_peerAuth_Request - cannot parse payload%s", this,
                        _warnings.unparsable.suffix());
        return;
    }
    std::string material;
    message.get("material", material);
    if (material.empty())
    {
        if (_warnings.peerAuthRefused.admit(TimerManager::getNowMs()))
            TAVRIC_LOGE(TAG, "{%p} handleIncoming_peerAuth_Request - no material found%s", this,
                        _warnings.peerAuthRefused.suffix());
        return;
    }
    const NhTracker* tracker = currentTracker();
    uint8_t* signature = nullptr;
    size_t signatureLength = 0;
    std::string error;
    // The null test comes first, so the entry is not touched without a tracker; that case then
    // shares the failure path below.
    const bool signedOk = tracker != nullptr &&
                          Crypto::signUsingCertificateFromBuffers(reinterpret_cast<const uint8_t*>(material.data()),
                                                                  material.size(), tracker->entry().certificate.c_str(),
                                                                  tracker->entry().certificateKey.c_str(), &signature,
                                                                  &signatureLength, error);
    // Takes ownership before the result is checked, so the buffer is freed on both exits. It holds
    // null when signing was never tried.
    const std::unique_ptr<uint8_t[]> ownedSignature(signature);
    if (!signedOk)
    {
        if (_warnings.peerAuthRefused.admit(TimerManager::getNowMs()))
            TAVRIC_LOGE(TAG, "{%p} failed to sign auth message%s", this, _warnings.peerAuthRefused.suffix());
        return;
    }
    // signedOk implies a tracker, so no second null test is needed. The copy keeps
    // finalizeCertPem() from altering the tracker's entry.
    std::string certificate = tracker->entry().certificate;
    Crypto::finalizeCertPem(certificate);
    TAVRIC_LOGD(TAG, "{%p} peer auth response, ttms=%d", this, transactionTimeoutMs());
    ProtocolUtils::OutboundMessage answer(&_framePool, ProtocolUtils::opPeerAuthResponse, &_writer);
    answer.set("cert", certificate);
    answer.set("sig", Utils::bytesToHexString(signature, signatureLength));
    // The answer is itself tracked, so the relay must send a frame with this id or the connection
    // is dropped on timeout.
    answer.send(trackTransaction());
}
