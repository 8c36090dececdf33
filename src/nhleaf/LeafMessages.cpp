#include "nhleaf/Leaf.h"
#include "nhleaf/NhTracker.h"
#include "shared/base/Logger.h"

namespace
{
    constexpr const char* TAG = "Leaf";

    const char* const kCapabilities[] = {"udpStreaming",           "sharedKeyAes256FullIv",
                                         "sharedKeyAes256IdxIv",   "sharedKeyChaCha20FullIv",
                                         "sharedKeyChaCha20IdxIv", "noMessageSigning"};
}

void Leaf::processIncomingMessage(ReferencePtr<ReferencedBuffer> frame, bool /*viaUdp*/)
{
    TAVRIC_DCHECK_ON_QUEUE(_queue);
    const ProtocolUtils::FrameHeader header = ProtocolUtils::readHostHeader(frame->payload.data);
    // A relay answers a request by repeating its transaction id, whatever the op.
    if (header.transactionId != 0)
    {
        _transactions.cancelTracking(header.transactionId);
    }
    switch (header.op)
    {
    case ProtocolUtils::opRegisterStreamResponse: handleIncoming_registerStream_Response(frame); break;
    case ProtocolUtils::opUnregisterStreamResponse: handleIncoming_unregisterStream_Response(frame); break;
    case ProtocolUtils::opForwardStreamMessage: handleIncoming_forwardStreamMessage(frame); break;
    // Round trips, the UDP stream and peer authentication are not available yet.
    case ProtocolUtils::opRoundtripResponse:
        TAVRIC_LOGD(TAG, "{%p} handleIncoming_roundtrip_Response - not available yet, dropped", this);
        break;
    case ProtocolUtils::opServerMediaStreamingInfo:
        TAVRIC_LOGD(TAG, "{%p} handleIncoming_serverMediaStreamingInfo - not available yet, dropped", this);
        break;
    case ProtocolUtils::opEnableUdpStreaming:
        TAVRIC_LOGD(TAG, "{%p} handleIncoming_enableUdpStreaming - not available yet, dropped", this);
        break;
    case ProtocolUtils::opDisableUdpStreaming:
        TAVRIC_LOGD(TAG, "{%p} handleIncoming_disableUdpStreaming - not available yet, dropped", this);
        break;
    case ProtocolUtils::opPeerAuthRequest:
        TAVRIC_LOGD(TAG, "{%p} handleIncoming_peerAuth_Request - not available yet, dropped", this);
        break;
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
    default: TAVRIC_LOGE(TAG, "{%p} unsupported op %u", this, static_cast<unsigned>(header.op)); break;
    }
}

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
    message.send(0);
}

// Round trips to the relay are not available yet.
void Leaf::sendRoundtripRequest() {}

// The UDP stream to the relay is not available yet, so there is never one to drop.
void Leaf::disconnectUdpStreamer() {}

// Failback probes are not available yet: no higher-priority relay is ever found.
int64_t Leaf::tryFailbackLowerIndexConnection(size_t /*currentIndex*/) { return -1; }
