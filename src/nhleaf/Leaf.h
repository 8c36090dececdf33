#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "configuration/group/NexhubCluster.h"
#include "configuration/policy/EnginePolicyNetworking.h"
#include "nhleaf/ILeafNotifications.h"
#include "nhleaf/IStreamNotifications.h"
#include "nhleaf/InboundFrameBacklog.h"
#include "nhleaf/LinkWarnings.h"
#include "nhleaf/ProtocolUtils.h"
#include "nhleaf/QuicConnection.h"
#include "nhleaf/QuicNh.h"
#include "nhleaf/RelayConnection.h"
#include "nhleaf/TcpSslSocketWriter.h"
#include "nhleaf/TlsSession.h"
#include "nhleaf/TransactionManager.h"
#include "shared/base/ReferencePtr.h"
#include "shared/memory/BufferPool.h"
#include "shared/net/IDatagramSocketConnection.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/runtime/TavricSemaphore.h"

class SharedKeyUdpStreamer;
class TlsSession;
struct ssl_st;

// The client of one relay cluster: it keeps one connection (TLS, WebSocket over TLS or QUIC) to one of
// the cluster's relays at a time, moves to the next relay when one fails (or back to a preferred one
// that answers again, with the failback strategy), and carries the streams
// groups register on it. Message handling and every change of the stream registry run on its queue
// "leafQ"; connecting and reading run on "leafReader", writing on "tcpSslWriter".
//
// The engine creates a link per distinct cluster (matchesConfiguration), configures it, starts it
// when its first group connects and stops it when the last one has let go.
class Leaf : public IPacketReceiver
{
public:
    class NhTracker;
    struct _StreamTracker_t;

    static constexpr size_t kFrameBufferSize = 32768;
    static constexpr int64_t kDefaultRolloverMs = 10000;
    static constexpr int32_t kDefaultTransactionTimeoutMs = 10000;
    static constexpr int32_t kDefaultConnectionTimeoutSecs = 10;

    Leaf(ILeafNotifications* notifications, void* user, const char* deviceId, const char* nodeId);
    ~Leaf() override;
    Leaf(const Leaf&) = delete;
    Leaf& operator=(const Leaf&) = delete;

    // Kept by the engine on its own queue; the link never reads them.
    int32_t useCount = 0;
    int32_t connectCount = 0;
    uint64_t stopDeadlineMs = 0;

    // Set by the creator before configure (configure runs before start only): 4, 6, 46 or 64 (address families tried, in order).
    void setAddressResolutionPolicy(int32_t policy) { _addressResolutionPolicy = policy; }
    // Limits of both of the link's pools (its frame pool and its UDP receive pool).
    void setPoolLimits(size_t maxPooledObjects, size_t maxActiveObjects);
    void setUdpStreamingSettings(const ConfigurationObjects::EngineNetworkingNhUdpStreaming& settings)
    {
        _udpStreamingSettings = settings;
    }

    bool configure(const ConfigurationObjects::NexhubCluster* cluster);
    // Whether a group configured with this cluster can share the link.
    bool matchesConfiguration(const ConfigurationObjects::NexhubCluster* cluster) const;

    // False when the link cannot run (its configuration failed, or TLS is unavailable).
    bool start();
    void stop();
    bool isRunning() const { return _started.load(); }
    void performHouseKeeping();
    // The platform's view of the network came back (true) or went (false); true ends a pause.
    void networkConnected(bool connected);

    // The process-wide view of the network, true at start; while false no link attempts anything.
    static void setNetworkAvailable(bool available);
    static bool isNetworkAvailable();

    // The relay in use: its redirect target while one is active, else the configured one.
    std::string getHost() const;
    int getPort() const;
    std::string getProtocol() const;
    std::string getPath() const;
    std::string getAdditionalProtocols() const;
    // The configured host address of the relay in use, ":" and its configured port.
    std::string getDescriptor() const;
    const std::string& getId() const { return _leafId; }

    // Block until "leafQ" has run them: never call them from "leafQ". registerStream gives the
    // stream's client token, 0 when the same mission and stream are registered already.
    uint16_t registerStream(IStreamNotifications* notifications, const char* missionId, const char* streamId,
                            const char* multicastReflectRxAddress, int multicastReflectRxPort,
                            const char* multicastReflectTxAddress, int multicastReflectTxPort,
                            bool forwardToUnicastMesh, uint32_t securityLevel);
    uint16_t registerStream(IStreamNotifications* notifications, const char* missionId, const char* streamId);
    void unregisterStream(uint16_t clientToken);
    // Never blocks; the link takes its own reference to the packet.
    void sendStreamBlob(uint16_t clientToken, ReferencedBuffer* packet, bool allowUdp);
    bool isOutboundQueueEmpty();

    void sendHello();
    void sendRoundtripRequest();

    // What the last handshake exported under the link protocol's label.
    std::array<uint8_t, ProtocolUtils::kKeyingMaterialSize> getKeyingMaterial() const;

    // The UDP stream to the relay: datagrams arrive here from its threads.
    void onPacketReceiverConnected(unsigned long context) override;
    void onPacketReceiverConnectFailed(unsigned long context) override;
    void onPacketReceiverDisconnected(unsigned long context) override;
    void onPacketReceived(unsigned long context, ReferencePtr<ReferencedBuffer> buffer) override;
    ReferencePtr<ReferencedBuffer> onPacketReceiverAllocateReferencedBuffer(unsigned long context,
                                                                            const unsigned char* data,
                                                                            unsigned long length) override;

private:
    // Tests and fuzz targets run one connected phase or upgrade over a connection of their own.
    friend class LeafTestAccess;
    struct ReaderState;
    enum class ReadEnd;

    // ---- Configuration --------------------------------------------------------------------------
    bool configureTracker(const ConfigurationObjects::Nexhub& entry);
    NhTracker* currentTracker() const { return _currentTracker.load(); }
    void setCurrentTracker(size_t index);

    // ---- Messages (on "leafQ") ----------------------------------------------------------------
    void processIncomingMessage(ReferencePtr<ReferencedBuffer> frame, bool viaUdp);
    static void onTransactionTimeoutHelper(uint32_t id, void* leaf);
    void onTransactionTimeout(uint32_t id);
    uint32_t trackTransaction();
    int32_t transactionTimeoutMs() const;
    void doSendHello();
    void doSendRoundtripRequest();
    void handleIncoming_roundtrip_Response(const ReferencePtr<ReferencedBuffer>& frame);
    void handleIncoming_peerAuth_Request(const ReferencePtr<ReferencedBuffer>& frame);

    // ---- The UDP stream to the relay (on "leafQ") -----------------------------------------------
    void handleIncoming_serverMediaStreamingInfo(const ReferencePtr<ReferencedBuffer>& frame);
    void handleIncoming_enableUdpStreaming();
    void handleIncoming_disableUdpStreaming();
    // Uploads go over the stream while it is alive and the relay's last word was to use it.
    bool udpUploadReady() const;
    // Tells the relay that the stream has been receiving lately, when it has.
    void addUdpReceptionNote(ProtocolUtils::OutboundMessage& message, uint64_t nowMs);
    void dropUdpStreamer();
    void refreshStreamUploadSkuPathTelemetry();
    void noteStreamUploadSkuPathArmed(bool viaUdp);
    void noteStreamDownloadTransportChoice(bool viaUdp);
    void doPerformHouseKeeping();

    // ---- Streams (on "leafQ") -------------------------------------------------------------------
    uint16_t addStream(std::unique_ptr<_StreamTracker_t> stream);
    uint16_t nextClientToken();
    void removeStream(uint16_t clientToken);
    void checkIfRegistrationsAreRequired();
    void sendRegistration(_StreamTracker_t& stream);
    // From the other threads: clears the registrations on "leafQ" and waits for it.
    void resetStreams();
    void doSendStreamBlob(uint16_t clientToken, const ReferencePtr<ReferencedBuffer>& packet, bool allowUdp);
    void handleIncoming_registerStream_Response(const ReferencePtr<ReferencedBuffer>& frame);
    bool indexServerToken(_StreamTracker_t& stream, uint16_t serverToken);
    void handleIncoming_unregisterStream_Response(const ReferencePtr<ReferencedBuffer>& frame);
    void handleIncoming_forwardStreamMessage(const ReferencePtr<ReferencedBuffer>& frame);
    void notifyStreamsOfLostLink();
    void clearStreamRegistrations();

    // ---- Registration monitor ("leafRegMonitor") ---------------------------------------------
    void startRegistrationMonitor();
    void signalRegistrationMonitor();
    void registrationMonitorThread();
    void stopRegistrationMonitor();

    // ---- Connection engine ("leafReader") -----------------------------------------------------
    void startReader();
    void stopReader();
    void readerThread();
    void runCycle(ReaderState& state);
    void switchForFailback(ReaderState& state, int64_t nowMs);
    void rotate(ReaderState& state, int64_t nowMs);
    bool waitForNetwork();
    bool pauseBeforeAttempt();
    void applyRandomStep();
    void scheduleFailbackProbe(const ReaderState& state);
    bool probeForFailback(ReaderState& state, const char* path);
    bool concludeFailbackCycle(const ReaderState& state, int64_t target);
    void disconnectUdpStreamer();
    bool keepReading() const;
    void connectionUp(RelayConnection* connection);
    void connectionDown();
    void terminateConnection();

    // ---- Failback probes: a cycle runs on a helper thread "leafProbe" while the reader reads ------
    bool probeContinues() const;
    void startFailbackCycle(size_t currentIndex);
    // The cycle's result once it has ended (the index reached, or -1); nothing while it runs.
    std::optional<int64_t> collectFailbackCycle();
    // Ends a running cycle at its next check and waits for it.
    void abandonFailbackCycle();
    int64_t tryFailbackLowerIndexConnection(size_t count);
    bool tryFailbackTlsHandshakeProbe(NhTracker* tracker);
    bool tryFailbackQuicHandshakeProbe(NhTracker* tracker);
    std::vector<sockaddr_storage> resolveForProbe(const std::string& host, int& resolveState);

    // ---- One attempt ("leafReader") ---------------------------------------------------------
    void runAttempt(ReaderState& state);
    bool createContexts(ReaderState& state);
    // The TLS client context of a relay: its client certificate, its CA list and verify mode.
    SslContextPtr makeTlsContext(const NhTracker& tracker, const char* host, int port) const;
    // The server name to send and the name the relay's certificate must carry.
    bool prepareTlsClient(ssl_st* ssl, const ConfigurationObjects::Nexhub& entry, const std::string& host,
                          const char* protocol, int port) const;
    std::vector<sockaddr_storage> resolveAddresses(const std::string& host);
    std::unique_ptr<TlsSession> connectAddress(ReaderState& state, const sockaddr_storage& address);
    std::unique_ptr<RelayConnection> connectQuicAddress(ReaderState& state, const sockaddr_storage& address);
    void logPortThatDoesNotFit(const ReaderState& state);
    // QUIC to one resolved address (port filled in): the session once the handshake is done.
    std::unique_ptr<RelayConnection> tryQuicConnect(ReaderState& state, const sockaddr_storage* address,
                                                    const char* addressText);
    // The QUIC client credentials of a relay: its certificate, and what it trusts when it verifies.
    // what prefixes the error lines.
    QuicCredentials makeQuicContext(const NhTracker& tracker, const char* host, int port, const char* what) const;
    static QuicConnection::ClientOptions quicClientOptions(gnutls_certificate_credentials_t credentials,
                                                           const ConfigurationObjects::Nexhub& entry,
                                                           const std::string& host);
    int tcpConnect(ReaderState& state, const sockaddr_storage& address, const std::string& text);
    std::unique_ptr<TlsSession> tlsHandshake(ReaderState& state, int fd);
    bool exportKeyingMaterial(ssl_st* ssl);
    bool performUpgrade(ReaderState& state, TlsSession& session);
    bool readUpgradeAnswer(ReaderState& state, TlsSession& session, std::string& answer);
    void runConnectedPhase(ReaderState& state, std::unique_ptr<RelayConnection> session);

    // ---- Reading ("leafReader") -----------------------------------------------------------------
    ReadEnd sslRead(ReaderState& state, RelayConnection& session, uint8_t* buffer, size_t length, int& got,
                    bool probing, const char* probePath);
    void readTlsFrames(ReaderState& state, RelayConnection& session);
    void readWebSocketFrames(ReaderState& state, RelayConnection& session);
    bool consumeWebSocketFrames(ReaderState& state);
    bool acceptWebSocketLinkFrame(ReaderState& state, uint8_t* payload, size_t length);
    void queueWebSocketPong(const uint8_t* payload, size_t length);
    void deliverFrame(const uint8_t* frame, size_t length);
    int64_t takeViolationPause(ReaderState& state);
    void pauseForProtocolViolation(ReaderState& state, const char* error);
    void logSslErrors(int site);

    // ---- Socket: the reader opens and closes it; other threads may only shut it down ----------
    void publishSocket(int fd);
    void closeSocket();
    void shutdownSocket();
    void publishLiveConnection(RelayConnection* connection);

    // ---- Events ---------------------------------------------------------------------------------
    nlohmann::json makeDetail() const;
    void notifyConnecting();
    void notifyPausing(int reason, int64_t msToNextAttempt);
    void notifyConnected(uint64_t connectMs);
    void notifyDisconnected(int reason);

    // Fixed at construction.
    ILeafNotifications* const _notifications;
    void* const _user;
    const std::string _leafId;
    const std::string _deviceId;
    const std::string _nodeId;

    // Set before the link starts.
    int32_t _addressResolutionPolicy = 46;
    ConfigurationObjects::EngineNetworkingNhUdpStreaming _udpStreamingSettings;
    ConfigurationObjects::NexhubCluster _cluster;
    std::vector<std::unique_ptr<NhTracker>> _trackers;
    bool _configured = false;
    // Replaced only by a task on "leafQ"; read from any thread.
    std::atomic<NhTracker*> _currentTracker{nullptr};

    // The pools outlive everything that holds their buffers (declared first, destroyed last).
    BufferPool _framePool;
    BufferPool _receivePool;
    InboundFrameBacklog _inboundBacklog;
    TcpSslSocketWriter _writer;
    TransactionManager _transactions;

    // Owned by "leafQ".
    bool _udpStreamingEnabled = false;
    struct
    {
        bool uploadReported = false;
        bool uploadViaUdp = false;
        bool downloadReported = false;
        bool downloadViaUdp = false;
    } _transportNotes;
    bool _connected = false;
    bool _ready = false;
    // When the connection came up: no round-trip request of it is older.
    uint64_t _connectedSinceMs = 0;
    std::list<std::unique_ptr<_StreamTracker_t>> _streams;
    std::unordered_map<uint16_t, _StreamTracker_t*> _streamsByClientToken;
    std::unordered_map<uint16_t, _StreamTracker_t*> _streamsByServerToken;
    uint16_t _clientTokenCounter = 0;
    LinkWarnings _warnings;
    // The UDP stream's reader "skus" only.
    LinkUdpWarnings _udpWarnings;

    // Shared between the engine, "leafQ" and the link's threads.
    std::atomic<bool> _started{false};
    std::atomic<bool> _readerRunning{false};
    std::atomic<bool> _monitorRunning{false};
    std::atomic<bool> _networkRestored{false};
    std::atomic<int64_t> _pauseMs{0};
    std::atomic<bool> _tls12Only{false};
    // The address family of the relay connection in use (the UDP stream resolves in it).
    std::atomic<int> _relayFamily{AF_INET};

    // Owned by "leafReader".
    bool _securityError = false;
    LinkReaderWarnings _readerWarnings;
    int64_t _failbackTargetIndex = -1;
    int64_t _nextFailbackProbeMs = -1;
    uint64_t _failbackIntervalMs = 5000;
    std::thread _failbackThread;
    std::atomic<bool> _failbackCycleDone{false};
    std::atomic<bool> _failbackAbandoned{false};
    std::atomic<int64_t> _failbackCycleResult{-1};
    sockaddr_storage _relayAddress{};

    std::mutex _socketLock;
    int _socketFd = -1;
    // The connection of the connected phase, which other threads may drop but never close.
    RelayConnection* _liveConnection = nullptr;

    mutable std::mutex _keyingLock;
    std::array<uint8_t, ProtocolUtils::kKeyingMaterialSize> _keyingMaterial{};

    std::thread _readerThread;
    std::thread _monitorThread;
    TavricSemaphore _readerStarted;
    TavricSemaphore _readerStopped;
    TavricSemaphore _monitorWake;
    TavricSemaphore _monitorStarted;
    TavricSemaphore _monitorStopped;

    // Last: its tasks use everything above, so it stops before any of it goes.
    TaskExecutor _queue;
    // Owned by "leafQ"; after the queue, so its threads, which queue work, end first.
    std::unique_ptr<SharedKeyUdpStreamer> _streamer;

    static std::atomic<bool> s_networkAvailable;
};

struct Leaf::_StreamTracker_t
{
    IStreamNotifications* notifications = nullptr;
    uint16_t clientToken = 0;
    std::string missionId;
    std::string streamId;
    uint16_t serverToken = 0; // the relay's id of the stream; 0 while not registered there
    bool registrationPending = false;
    bool forwardToUnicastMesh = false;
    std::string multicastReflectRxAddress;
    int32_t multicastReflectRxPort = 0;
    std::string multicastReflectTxAddress;
    int32_t multicastReflectTxPort = 0;
    uint32_t securityLevel = 0;
};
