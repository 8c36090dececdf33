#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "configuration/group/Group.h"
#include "configuration/policy/DiscoveryConfiguration.h"
#include "configuration/records/DiscoveryRecords.h"
#include "shared/base/LogRateLimiter.h"
#include "shared/base/ReferenceCountedObject.h"
#include "shared/base/ReferencePtr.h"
#include "shared/discovery/FetchBackoff.h"
#include "shared/discovery/LineKindLimiters.h"
#include "shared/discovery/SapAnnouncement.h"
#include "shared/memory/BufferPool.h"
#include "shared/memory/IPooledPacket.h"
#include "shared/net/IDatagramSocketConnection.h"

class IDiscoveryListener;
class LogEventLines;
class TaskExecutor;
class UrlRetriever;
struct DiscoveryProcessState;

// The engine's discovery component. It listens for Zelmar/SSDP, SAP and Cistech announcements,
// fetches device configurations, keeps the tables of services, talk-group assets, groups other
// nodes announce and groups this node advertises, and reports every change of the asset and
// group tables to its listener. The tables live under the process-wide discovery lock.
class DiscoveryManager : public ReferenceCountedObject, public IPacketReceiver
{
public:
    static constexpr int kDefaultMulticastRejoinSecs = 10;
    static constexpr uint64_t kNeverExpires = UINT64_MAX;
    // Spacing of the lines that outside announcements and devices can make it write.
    static constexpr uint64_t kPeerCausedLineSpacingMs = 10000;
    // Services whose newest document may wait to be read; one more is being read.
    static constexpr size_t kMaxDocumentsWaiting = 4;

    enum Context_t : unsigned long
    {
        ctxSsdp = 1,
        ctxSap = 2,
        ctxCistech = 3
    };

    DiscoveryManager();
    ~DiscoveryManager() override;

    void setTaskExecutor(TaskExecutor* executor) { _executor = executor; }
    void setPooledPacketAllocator(IPooledPacket::IAllocator* allocator) { _allocator = allocator; }
    void setDiscoveryListener(IDiscoveryListener* listener);
    void setMulticastRejoinSecs(int secs) { _multicastRejoinSecs = secs; }
    int getMulticastRejoinSecs() const { return _multicastRejoinSecs; }
    void setAdvertisedTool(const char* tool);
    void setAdvertisedNodeId(const char* nodeId);
    std::string getAdvertisedNodeId();
    // The state shared by every manager of the process; the engine hands the interface's own.
    void setDiscoveryState(DiscoveryProcessState* state) { _state = state; }

    // Copies, then checks; false names the first missing requirement in the log. May be called
    // while the manager runs: its threads take what they read of it under the discovery lock.
    bool configure(const ConfigurationObjects::DiscoveryConfiguration* configuration);
    bool start();
    bool stop();
    bool isStarted() const { return _started; }
    void performHousekeeping();
    // Cancels the fetches this manager started; their completion reaches nobody afterwards.
    void cancelFetches();

    void advertiseGroup(const char* id, ConfigurationObjects::Group::Type_t type, const char* rxAddress, int rxPort,
                        const char* txAddress, int txPort);
    void unadvertiseGroup(const char* id);

    void platformServiceDiscovered(const char* id, const char* serviceJson);
    void platformServiceRediscovered(const char* id, const char* serviceJson);
    void platformServiceUndiscovered(const char* id);
    // A document of the service `serviceId` (a device its notices keep, `fromNotice`, or one the
    // host reported), as if its fetch had just ended: it is read on the documents' own thread,
    // off the caller's, and its talk groups leave with that service, whatever device the document
    // names. A document whose service has left, or fetched a newer one meanwhile, is dropped.
    void processZelmarConfiguration(const char* serviceId, bool fromNotice, const char* doc);
    void processDirorezururConfiguration(const char* serviceId, const char* twwDoc, const char* gatewayDoc);
    // Returns once the documents handed over so far have been read and entered.
    void waitForDocuments();
    void removeAssetsForService(const char* serviceId);
    // Talk groups, gateway channels and radios known.
    size_t getAssetCount();

    // The readers, run on the executor.
    void processSsdpPacket(ReferencedBuffer* buffer);
    void processSapPacket(ReferencedBuffer* buffer);
    void processCistechPacket(ReferencedBuffer* buffer);

    void onPacketReceiverConnected(unsigned long context) override;
    void onPacketReceiverConnectFailed(unsigned long context) override;
    void onPacketReceiverDisconnected(unsigned long context) override;
    void onPacketReceived(unsigned long context, ReferencePtr<ReferencedBuffer> buffer) override;
    ReferencePtr<ReferencedBuffer> onPacketReceiverAllocateReferencedBuffer(unsigned long context,
                                                                            const unsigned char* data,
                                                                            unsigned long length) override;

    // For the listener's lines about the assets reported to it, on the executor: they share the
    // spacing of discovery's own lines.
    LogRateLimiter& assetLines() { return _assetLines; }

    // A randomized advertising interval in [interval/2, interval); below 2 ms the interval itself.
    static uint64_t randomizedAdvertisingInterval(uint64_t intervalMs);

private:
    // Expiry times of the trackers, on the tick clock.
    static uint64_t nowMs();

    struct DiscoveredServiceTracker
    {
        uint64_t expiryMs = 0;
        ConfigurationObjects::PlatformDiscoveredService service;
        uint64_t documentTicket = 0; // of the newest document asked of it
    };

    // The group's JSON is the whole of the asset the listener gets; a parsed copy beside it
    // doubled what each of thousands of entries holds.
    struct TgAssetTracker
    {
        uint64_t expiryMs = 0;
        std::string groupId;
        std::string json;
        std::string hostingServiceId;
        uint64_t documentTicket = 0; // of the document that entered it last
        bool announced = false;      // a Cistech radio's, counted against its own bound
    };

    struct GroupAssetTracker
    {
        uint64_t expiryMs = 0;
        ConfigurationObjects::TavricDiscoveredGroup group;
        std::string json;
        std::string announcer; // the node whose advert added it, counted against that node's bound
    };

    struct GroupAdvertisingTracker
    {
        uint64_t lastSeenElsewhereMs = 0;
        uint64_t lastSapMs = 0;
        uint64_t sapIntervalMs = 0;
        uint64_t nextSapMs = 0;
        uint64_t lastSsdpMs = 0;
        uint64_t ssdpIntervalMs = 0;
        uint64_t nextSsdpMs = 0;
        ConfigurationObjects::Group::Type_t type = ConfigurationObjects::Group::gtUnknown;
        std::string rxAddress;
        int rxPort = 0;
        std::string txAddress;
        int txPort = 0;
    };

    using AssetTable = std::map<std::string, std::unique_ptr<TgAssetTracker>>;
    using DiscoveredGroupTable = std::map<std::string, std::unique_ptr<GroupAssetTracker>>;

    struct FetchContext;
    struct EnteredAsset;

    // A document on its way to the tables, and the service it is the newest (`ticket`) of.
    struct DocumentJob
    {
        std::string serviceId;
        bool fromNotice = false;
        bool gateway = false; // a Dirorezurur gateway's pair, else a Zelmar document
        uint64_t ticket = 0;
        // The bounds in force when it was handed over, read then under the discovery lock.
        size_t maxTalkGroups = 0;
        size_t maxTableAssets = 0;
        std::string first;  // the Zelmar document, or the gateway's "tww" one
        std::string second; // the gateway's voice-gateway document
    };

    DiscoveryProcessState& state();
    // A copy of the configuration, taken under the discovery lock.
    ConfigurationObjects::DiscoveryConfiguration configurationNow();
    bool startReceiver(DatagramConnectionPtr& slot, const char* name, unsigned long context, const char* rxAddress,
                       int rxPort, const char* txAddress, int txPort, const std::string& interfaceName,
                       const char* failure);
    void stopReceivers();
    template <typename Task>
    void submitWithReference(const char* name, Task task);
    void clearTables();

    void expireTables(uint64_t now);
    void collectDueAdvertisements(uint64_t now, std::vector<std::string>& groupLines);
    void sendSapAnnouncement(const std::vector<std::string>& groupLines);
    void backOffFrom(const std::string& upperId, uint64_t now);

    // Deletes the finished fetches of the process; called without the discovery lock, since
    // deleting one joins its thread, whose completion may still want the lock.
    void deleteFinishedFetches();
    // Under the discovery lock: whether `host` is not held back after a failure and `wanted` more
    // fetches keep this manager within its cap; false logs (rate-limited) that the notice of
    // `serviceId` is dropped.
    bool mayFetch(const std::string& host, size_t wanted, const std::string& serviceId);
    void rediscoverService(const char* id, const char* serviceJson, bool fromNotice);
    void beginFetches(const ConfigurationObjects::PlatformDiscoveredService& service, const std::string& serviceId,
                      bool fromNotice);
    void startFetch(const std::shared_ptr<FetchContext>& context, std::unique_ptr<UrlRetriever> retriever,
                    uint64_t bit);
    void handleUrlRetrievalCompletion(UrlRetriever* retriever, uint64_t bit, FetchContext& context);
    // Under the discovery lock: once every fetch of the context ended, hands its document over or
    // tells of the failure.
    void endDocumentFetch(FetchContext& context);
    bool locationComesFromSender(const std::string& location, ReferencedBuffer* buffer);
    // Under the discovery lock: where the ticket of the service's newest document is kept, or
    // null when the service is not known (an SSDP device's notices lapsed, the host reported it
    // gone or never reported it).
    uint64_t* documentTicketOf(const std::string& serviceId, bool fromNotice);
    // Under the discovery lock: a new ticket for the service's next document, or 0 when it is not known.
    uint64_t nextDocumentTicket(const std::string& serviceId, bool fromNotice);
    // Hands a document to the documents' thread, in place of an older one of its service that
    // waits; drops it (counted) when the documents of as many other services wait.
    void takeDocument(DocumentJob job);
    // On the documents' thread: reads the document that waits for the service.
    void readWaitingDocument(const std::string& serviceId, bool fromNotice);
    // On the documents' thread: parses the document, then enters its talk groups a slice at a
    // time while it is still its service's newest.
    void readDocument(DocumentJob& job);
    void enterAssets(const DocumentJob& job, std::vector<EnteredAsset>& assets);
    void stopDocuments();
    // Under the discovery lock: one line for all the assets of the service, through `lines`.
    void removeAssetsOf(const char* serviceId, LogEventLines& lines);
    // Under the discovery lock; keeps the count of Cistech radios.
    AssetTable::iterator eraseAsset(AssetTable::iterator it);
    // Under the discovery lock: enters or renews a group of `node`'s advert; false when it is new
    // and past the bounds of the table or of that node.
    bool takeDiscoveredGroup(const SapAnnouncement::AdvertisedGroupInfo& info, const std::string& node,
                             uint64_t expiryMs);
    bool admitsNewGroup(const std::string& node) const;
    // Under the discovery lock; keeps the count of each announcing node's groups.
    DiscoveredGroupTable::iterator eraseDiscoveredGroup(DiscoveredGroupTable::iterator it);

    // Under the discovery lock: read on the documents' thread, the fetches' threads and the
    // executor while configure() may write it.
    ConfigurationObjects::DiscoveryConfiguration _configuration;
    bool _started = false;
    // The host was asked to look for gateways by start(); stop() asks it to end that.
    bool _dirorezururDiscoveryBegun = false;
    int _multicastRejoinSecs = kDefaultMulticastRejoinSecs;
    std::string _advertisedTool;
    std::string _advertisedNodeId;
    IDiscoveryListener* _listener = nullptr;
    TaskExecutor* _executor = nullptr;
    IPooledPacket::IAllocator* _allocator = nullptr;
    DiscoveryProcessState* _state = nullptr;
    BufferPool _bufferPool;

    DatagramConnectionPtr _zelmarMulticast;
    DatagramConnectionPtr _zelmarBroadcast;
    DatagramConnectionPtr _ssdp;
    DatagramConnectionPtr _sap;
    DatagramConnectionPtr _cistech;

    // Used under the discovery lock, from the executor and from the fetches' threads.
    LogRateLimiter _droppedNoticeLog{kPeerCausedLineSpacingMs};
    LogRateLimiter _heldBackNoticeLog{kPeerCausedLineSpacingMs};
    LogRateLimiter _unknownDeviceLog{kPeerCausedLineSpacingMs};
    LogRateLimiter _foreignLocationLog{kPeerCausedLineSpacingMs};
    LogRateLimiter _refusedVersionLog{kPeerCausedLineSpacingMs};
    LogRateLimiter _zelmarFailedLog{kPeerCausedLineSpacingMs};
    LogRateLimiter _dirorezururFailedLog{kPeerCausedLineSpacingMs};
    LogRateLimiter _droppedAssetLog{kPeerCausedLineSpacingMs};
    LogRateLimiter _droppedRadioLog{kPeerCausedLineSpacingMs};
    LogRateLimiter _droppedGroupLog{kPeerCausedLineSpacingMs};
    // Peers can fill the tables up to their caps with entries that then lapse together, or leave
    // with their devices.
    LogRateLimiter _disappearedLog{kPeerCausedLineSpacingMs};
    FetchBackoff _fetchBackoff;
    // Used on the receivers' reader threads.
    SharedLogRateLimiter _emptyPacketLog{kPeerCausedLineSpacingMs};
    // The host reports services as the LAN's devices come and go: on the engine's queue.
    SharedLogRateLimiter _platformServiceLog{kPeerCausedLineSpacingMs};
    // Shared by the fetches' threads, which may outlast the manager by a moment.
    std::shared_ptr<SharedLogRateLimiter> _fetchLog = std::make_shared<SharedLogRateLimiter>(kPeerCausedLineSpacingMs);
    LogRateLimiter _droppedDocumentLog{kPeerCausedLineSpacingMs};
    LogRateLimiter _reportedServiceLog{kPeerCausedLineSpacingMs};
    // Used on the executor, which reads the adverts.
    LogRateLimiter _unreadableAdvertLog{kPeerCausedLineSpacingMs};
    LogRateLimiter _unreadableAnnouncementLog{kPeerCausedLineSpacingMs};
    LogRateLimiter _assetLines{kPeerCausedLineSpacingMs};
    // Used on the documents' thread: a limiter for each kind of line a document causes (the
    // parsers' and the manager's), so that no kind hides another.
    LineKindLimiters _documentLines{kPeerCausedLineSpacingMs};

    // Device documents are read here, one at a time, off every queue a watchdog guards: started
    // with the first document, stopped by stop().
    std::unique_ptr<TaskExecutor> _documents;
    std::atomic<bool> _documentsStopping{false};
    // Under the discovery lock: the newest document of each service that waits to be read, by
    // service id and whether it is an SSDP device's; at most kMaxDocumentsWaiting.
    std::map<std::pair<std::string, bool>, std::unique_ptr<DocumentJob>> _waitingDocuments;

    std::map<std::string, DiscoveredServiceTracker> _services;
    // Services the host reported and has not reported gone, with the ticket of the newest
    // document asked of each; at most maxServices.
    std::map<std::string, uint64_t> _reportedServices;
    uint64_t _lastDocumentTicket = 0;
    AssetTable _assets;
    DiscoveredGroupTable _discoveredGroups;
    size_t _cistechAssets = 0;
    std::map<std::string, size_t> _discoveredGroupsPerNode;
    std::map<std::string, std::unique_ptr<GroupAdvertisingTracker>> _advertisedGroups;
};
