#pragma once

#include <cstdint>
#include <memory>

#include "nhleaf/Leaf.h"
#include "nhleaf/NhTracker.h"
#include "nhleaf/TlsSession.h"
#include "nhleaf/WebSocketCodec.h"

// What the reader thread keeps for itself: fixed values of its run, and the attempt under way.
struct Leaf::ReaderState
{
    int64_t rolloverMs = kDefaultRolloverMs;
    int64_t failbackInitialMs = 5000;
    int64_t failbackMaxMs = kDefaultRolloverMs * 60;
    size_t currentIndex = 0;
    std::unique_ptr<uint8_t[]> frameBuffer;

    NhTracker* tracker = nullptr;
    NhTracker::_HostInfo_t host; // the relay of this attempt, fixed when it begins
    SslContextPtr tlsContext;
    QuicCredentials quicContext;
    uint64_t connectMs = 0;
    bool linkEstablished = false;
    // The pause after this connection is set already: its end adds no random step.
    bool pauseSettled = false;
    int lastSslError = 0;
    WebSocket::FrameAssembler wsAssembly{ProtocolUtils::kMaxFrameSize};

    bool isQuic() const { return host.protocol == ConfigurationObjects::Nexhub::nhpQuic; }
    bool isWebSocket() const { return host.protocol == ConfigurationObjects::Nexhub::nhpWebSocket; }
    const char* protocolName() const { return protocolText.c_str(); }
    std::string protocolText;
};

// How one read of the connected phase ended.
enum class Leaf::ReadEnd
{
    data,
    stopped,  // the link stops or the network went away
    failed,   // the connection failed
    failback, // a higher-priority relay answered a probe
};

// The failback probe runs while the link sits on a lower-priority relay of a failback cluster.
inline bool failbackProbingApplies(const ConfigurationObjects::NexhubCluster& cluster, size_t currentIndex)
{
    return cluster.connectionStrategy == ConfigurationObjects::NexhubCluster::csFailback && currentIndex > 0;
}
