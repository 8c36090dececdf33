#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "configuration/group/Group.h"
#include "configuration/records/EventDetails.h"
#include "configuration/records/PresenceDescriptor.h"
#include "nhleaf/IStreamNotifications.h"
#include "shared/base/LogRateLimiter.h"
#include "shared/base/ReferenceCountedObject.h"
#include "shared/base/ReferencePtr.h"
#include "shared/base/SmartBuffer.h"
#include "shared/base/TavricIds.h"
#include "shared/net/IDatagramSocketConnection.h"
#include "shared/net/TransportImpairmentRuntime.h"
#include "shared/runtime/IHighResTimerNotification.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/timeline/Timeline.h"
#include "tavric/audio/AudioInput.h"
#include "tavric/audio/AudioOutput.h"
#include "tavric/group/BridgedTransmitters.h"
#include "tavric/group/GroupBlob.h"
#include "tavric/group/GroupEncryption.h"
#include "tavric/group/GroupReceiver.h"
#include "tavric/group/GroupTransmitter.h"
#include "tavric/group/IGroupReceiveEvents.h"
#include "tavric/group/InboundTalkerTable.h"
#include "tavric/group/PcmPowerWindow.h"

class IGroupEngine;
class Leaf;
class IPooledPacket;
class PCapper;

// One communication group of the engine. Its state changes only on "engineMainQ" (checked in
// debug builds); the transports' callbacks copy what they carry and queue a task there, holding
// a reference.
class Group : public ReferenceCountedObject, public IPacketReceiver, public IStreamNotifications
{
public:
    // A relay link the engine gave the group at creation, with the stream it carries while joined.
    struct _LeafTracker_t
    {
        Leaf* link = nullptr;
        std::string missionId;
        uint16_t streamToken = 0; // 0: none registered, or refused
    };

    // The 5 bytes of a ranger packet, sent ahead of media after an idle period.
    static constexpr const char* RANGER_PACKET_CONTENT = "275RR";
    // The largest datagram a receiver takes whole (UDP and application transports alike).
    static constexpr size_t kMaxDatagramSize = 4096;
    // The least time between two reports of a presence group's own node to the application.
    static constexpr uint64_t kOwnPresenceReportSpacingMs = 1000;

    Group();
    ~Group() override;
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    // Set by the engine before configure.
    void attach(IGroupEngine* engine, TaskExecutor* mainQueue, std::string id, uint64_t key);

    bool configure(const ConfigurationObjects::Group* cfg,
                   ConfigurationObjects::GroupCreationDetail::CreationStatus_t* status);

    // Only the audio devices change: a new microphone (refused while transmitting; one that cannot
    // be opened leaves the old in place with -4) and a new speaker, which takes the talkers along.
    bool reconfigure(const ConfigurationObjects::Group* cfg,
                     ConfigurationObjects::GroupReconfigurationDetail::ReconfigurationStatus_t* status);

    bool join();
    bool leave(bool notify);

    // Set by the engine at creation, before the group is joined.
    void addLeaf(Leaf* link, const std::string& missionId);
    const std::vector<_LeafTracker_t>& getLeaves() const
    {
        TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
        return _leaves;
    }

    // Senders; each copies the payload into the packet it sends.
    bool sendBlob(std::span<const uint8_t> payload, const char* blobInfoJson, bool silent);
    bool sendRaw(std::span<const uint8_t> payload, const char* paramsJson, bool anyGroupType);
    bool sendRtp(std::span<const uint8_t> payload, const char* rtpHeaderJson);
    bool registerRtpHandler(uint16_t pt);
    bool unregisterRtpHandler(uint16_t pt);
    bool muteRx();
    bool unmuteRx();
    bool muteTx();
    bool unmuteTx();
    // Audio groups only: a tag for the inbound processors and the volume of what they play.
    bool setRxTag(uint16_t tag);
    bool setRxVolume(int left, int right);
    // Per-talker receive rules (level, gain, mute) of an audio group; false when refused.
    bool setRules(const char* json);
    // Voice transmission (audio groups): begin answers true when it started, updated or found a
    // transmission running; end answers whether the group is an audio group.
    bool beginTx(int priority, unsigned int flags);
    bool beginTxAdvanced(const char* json, bool reBegin);
    bool endTx(ConfigurationObjects::GroupTxDetail::TxStatus_t status);

    // Presence.
    void sendPresenceAnnouncement();
    void hastenPresenceAnnouncement();
    // Announces in a task of its own on "engineMainQ", at most one waiting at a time.
    void queuePresenceAnnouncement();
    void addGroupPresence(ConfigurationObjects::PresenceDescriptorGroupItem* item);
    void removeGroupPresence(const char* groupId);
    bool updatePresenceDescriptor(ConfigurationObjects::PresenceDescriptor* descriptor, bool announceNow);
    void notifyAppOfPresenceChange();
    // Reports the own descriptor once, after every change already queued on "engineMainQ":
    // many groups changing at once cost one rebuild, not one each. Within
    // kOwnPresenceReportSpacingMs of the last report, the housekeeper reports what changed since.
    void scheduleOwnPresenceReport();
    bool hasPresenceGroupAffinity(const char* groupId) const;

    // Reports the application asks for: health (the receive path's counters), statistics (the
    // traffic counters) and the timeline query, which fails while the group keeps no timeline.
    void generateHealthReport();
    void generateStatsReport();
    void generateTimelineReport(const char* queryJson);
    // Timeline events of the application: false when the group keeps no timeline.
    bool addTimelineEvent(const char* json, std::span<const uint8_t> bytes);
    // An open audio event of the timeline (null without one), for the transmit and receive paths.
    ReferencePtr<TimelineEvent> allocateAudioEvent(ConfigurationObjects::TimelineEvent::Direction_t direction);
    // Tells the timeline's subscribers that a talker's event started or changed.
    void announceTimelineEvent(TimelineEvent* event, bool started);
    void updateTimelineEvent(const char* json, std::span<const uint8_t> bytes);
    void deleteTimelineEvent(const char* eventId);
    // Due presence announcements and expiry of silent nodes; "engineMainQ".
    void performHousekeeping();
    // A talker's audio has played out ("engineMainQ").
    void notifyInboundRtpProcessorDrained(uint32_t ssrc);
    // The remote talkers of an audio group (null for other types).
    InboundTalkerTable* talkers()
    {
        TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
        return _talkers.get();
    }
    // The transmit side of an audio group (null for other types).
    GroupTransmitter* transmitter()
    {
        TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
        return _transmitter.get();
    }
    // The talkers bridges hand this audio group to re-send (null for other types).
    BridgedTransmitters* bridgedTransmitters()
    {
        TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
        return _bridged.get();
    }
    // Bridging ("engineMainQ"): the groups this one hands its talkers to, set by the engine's
    // bridges. A target takes the decoded audio and talker extensions of every talker heard here.
    void addBridgingTarget(Group* target);
    // Ends what the group receives: its talkers start afresh under the new targets.
    void clearBridgingTargets();
    const std::vector<ReferencePtr<Group>>& bridgingTargets() const
    {
        TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
        return _bridgingTargets;
    }
    // Sends a clear datagram a bridge partner received, encrypted with this group's own key.
    bool forwardRawBuffer(std::span<const uint8_t> bytes);
    // Gives the group's microphone and speaker back to the engine (deletion, "engineMainQ").
    void releaseAudioDevices();

    // The final send.
    void _internal_sendToNetwork(PooledPtr<IPooledPacket> packet, bool relayUdpAllowed, bool withRangers);
    void logNetworkPacket(const char* direction, const unsigned char* bytes, size_t size) const;

    // IPacketReceiver (transport threads). Besides what attach fixed, a reader thread reads only
    // the receive impairment and the receive capture: join sets them before it starts the
    // connections and leave changes them only after it stopped them, so they need no lock.
    void onPacketReceiverConnected(unsigned long context) override;
    void onPacketReceiverConnectFailed(unsigned long context) override;
    void onPacketReceiverDisconnected(unsigned long context) override;
    void onPacketReceived(unsigned long context, ReferencePtr<ReferencedBuffer> buffer) override;
    ReferencePtr<ReferencedBuffer> onPacketReceiverAllocateReferencedBuffer(unsigned long context,
                                                                            const unsigned char* data,
                                                                            unsigned long length) override;

    // IStreamNotifications ("leafQ" of the link).
    void onStreamConnected(Leaf* link, uint16_t stream) override;
    void onStreamDisconnected(Leaf* link, uint16_t stream, DisconnectedReason_t reason) override;
    void onStreamBlobReceived(Leaf* link, uint16_t stream, uint8_t* bytes, size_t size) override;

    const std::string& getId() const { return _id; }
    uint64_t getKey() const { return _key; }
    ConfigurationObjects::Group::Type_t getType() const
    {
        TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
        return _cfg.type;
    }
    const ConfigurationObjects::Group& configuration() const
    {
        TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
        return _cfg;
    }
    bool isJoined() const
    {
        TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
        return _joined;
    }
    // The active transport, direct or relay, is up.
    bool isConnected() const
    {
        TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
        return (_activeTransport == 1 && _directState == 2) || (_activeTransport == 2 && _relayState == 2);
    }
    bool isTxMuted() const
    {
        TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
        return _transmitter != nullptr ? _transmitter->isTxMuted() : _txMuted;
    }
    const GroupReceiver* receiver() const
    {
        TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
        return _receiver.get();
    }
    uint32_t ownSsrc() const
    {
        TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
        return _transmitter != nullptr ? _transmitter->rtp().ssrc : _ownSsrc;
    }
    // What inbound processors start with.
    uint16_t rxTag() const
    {
        TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
        return _rxTag;
    }

    // PCM power tracking ("engineMainQ", where capture, playout and the power report's timer all
    // run): the mean square of each transmitted block and of each packet a talker plays, over
    // the last 500 of each. Switching on keeps a window already there.
    void trackInputPcmPower(bool on) { track(_inputPower, on); }
    void trackOutputPcmPower(bool on) { track(_outputPower, on); }
    bool isTrackingInputPcmPower() const { return _inputPower != nullptr; }
    bool isTrackingOutputPcmPower() const { return _outputPower != nullptr; }
    double getInputPcmPower() const { return _inputPower != nullptr ? _inputPower->power() : 0.0; }
    double getOutputPcmPower() const { return _outputPower != nullptr ? _outputPower->power() : 0.0; }

    // Read and written by the engine on "engineMainQ" only.
    bool joinedNotified = false;
    bool txStartedNotified = false;

private:
    class ReceiveEvents;
    class TransmitHost;
    // The transmit timer's registrant: ticks reach the transmitter while it holds the group.
    class TxSmoothingTimerNotification : public IHighResTimerNotification
    {
    public:
        explicit TxSmoothingTimerNotification(Group* group) : _group(group) {}
        void onHighResTimerPreTick(uint64_t, uint64_t) override {}
        void onHighResTimerTick(uint64_t, uint64_t) override;
        void onHighResTimerPostTick(uint64_t, uint64_t) override {}
        void onAddHighResTimerReference() override { _group->__add_a_reference(); }
        void onReleaseHighResTimerReference() override { _group->__release_a_reference(); }

    private:
        Group* const _group;
    };

    // The bridging timer's registrant: a group without a speaker polls its talkers for its targets.
    class BridgingTimerNotification : public IHighResTimerNotification
    {
    public:
        explicit BridgingTimerNotification(Group* group) : _group(group) {}
        void onHighResTimerPreTick(uint64_t, uint64_t) override {}
        void onHighResTimerTick(uint64_t, uint64_t) override { _group->onBridgingTick(); }
        void onHighResTimerPostTick(uint64_t, uint64_t) override {}
        void onAddHighResTimerReference() override { _group->__add_a_reference(); }
        void onReleaseHighResTimerReference() override { _group->__release_a_reference(); }

    private:
        Group* const _group;
    };
    static constexpr uint64_t kBridgingPollMs = 100;
    void onBridgingTick();
    // Hands a received datagram to every target that takes bridged traffic.
    void forwardToBridgingTargets(const uint8_t* bytes, size_t size);
    // Gives a talker's extension and/or decoded audio to every target that takes it.
    void handToBridgingTargets(uint32_t ssrc, std::span<const uint8_t> header, std::span<const int16_t> pcm);

    static void track(std::unique_ptr<PcmPowerWindow>& window, bool on)
    {
        if (!on)
            window.reset();
        else if (window == nullptr)
            window = std::make_unique<PcmPowerWindow>();
    }
    std::unique_ptr<PcmPowerWindow> _inputPower;
    std::unique_ptr<PcmPowerWindow> _outputPower;

    void setupDirectDatagramConnection();
    void tearDownDirectDatagramConnection();
    DatagramConnectionPtr openConnection(const char* appTransportId, unsigned long context,
                                         const ConfigurationObjects::NetworkAddress& rx,
                                         const ConfigurationObjects::NetworkAddress* tx);
    void queueTask(const char* name, std::function<void()> task);
    void processPacket(unsigned long context, const ReferencedBuffer& buffer);
    // Sets a receive or transmit mute of an audio group, tells presence and the application; a
    // group of another type refuses with the refusal logged.
    bool setMuted(bool& muted, bool value, const char* refusal,
                  void (IGroupEngine::*notify)(const char* id, const char* detailJson));
    // Rolls this packet's impairment: true when it is lost; a delay is slept on the calling thread.
    bool dropsUnderImpairment(TransportImpairmentRuntime::Dir direction);
    void onMainConnected();
    void onMainConnectFailed();
    void onMainDisconnected();
    std::string connectionDetail() const;
    void scheduleFirstAnnouncement();

    // Remote talkers and the own transmission.
    void createTalkerTable(IGroupReceiveEvents* events);
    // False when the mixed stream's encoder cannot start.
    bool createTransmitter();
    // The microphone and speaker of an audio group with audio on; false when the speaker cannot
    // be made, which fails the group.
    bool createAudioDevices(ConfigurationObjects::GroupCreationDetail::CreationStatus_t* status);
    void takeUsurpation();
    void startInboundCheckTimer();
    void checkForExpiredInbounds();
    void updateTalkerOutputTraits();

    // Relay side.
    void joinRelays();
    void tearDownNexhubConnection();
    void armFailover(const char* site);
    void failOverIfDue(uint64_t now);
    std::string relayConnectionDetail(const std::string& peer, int reason) const;
    void onRelayStreamConnected(const std::string& peer);
    void onRelayStreamDisconnected(const std::string& peer, int reason);
    void sendToRelays(const IPooledPacket& packet, bool udpAllowed);
    bool relayQueuesEmpty() const;
    // Encrypts an encrypted group's packet; false (logged) when that fails or the result is
    // longer than receivers take.
    bool encryptPacket(IPooledPacket& packet, bool limitSize = true);
    // The own descriptor as announced: whole when it fits one datagram, else with group items
    // left out until it does (docs/group-datagrams.md), one line per change of what is left out.
    std::string announcementText();
    void noteLeftOutGroupItems(std::vector<std::string> leftOut, size_t items);
    bool announcementTooLarge(size_t size);
    void applyEarlyAnnouncementRule();
    void resetPresenceTimes();
    void openCappers();
    void closeCappers();
    bool waitForOutboundFlush(uint64_t timeoutMs);

    // Set by attach before the group is shared, then fixed: the transports' threads read them.
    IGroupEngine* _engine = nullptr;
    TaskExecutor* _mainQueue = nullptr;
    std::string _id;
    // "group:" and the id, the group's name in the impairment table, which every packet looks up.
    std::string _impairmentName;
    uint64_t _key = 0;
    ConfigurationObjects::Group _cfg;
    _TavricNodeId_t _nodeId{};

    GroupEncryption _encryption;
    SmartBuffer<unsigned char> _encryptScratch;
    std::unique_ptr<ReceiveEvents> _receiveEvents;
    std::unique_ptr<InboundTalkerTable> _talkers;
    bool _inboundCheckScheduled = false;
    std::unique_ptr<GroupReceiver> _receiver;
    std::set<uint16_t> _rtpHandlers;
    std::unique_ptr<IGroupTransmitterHost> _transmitHost;
    std::unique_ptr<GroupTransmitter> _transmitter;
    std::unique_ptr<BridgedTransmitters> _bridged;
    TxSmoothingTimerNotification _txTimerNotification{this};
    std::vector<ReferencePtr<Group>> _bridgingTargets;
    BridgingTimerNotification _bridgingTimerNotification{this};
    std::vector<int16_t> _bridgingPollScratch;
    ReferencePtr<AudioInput> _microphone;
    ReferencePtr<AudioOutput> _speaker;

    DatagramConnectionPtr _mainConnection;
    DatagramConnectionPtr _rtcpConnection;
    DatagramConnectionPtr _priorityConnection;
    // The connection sends go to, one of the above.
    IDatagramSocketConnection* _txConnection = nullptr;
    int _configuredTransport = 0;
    int _activeTransport = 0;
    int _directState = 0;
    std::vector<_LeafTracker_t> _leaves;
    int _relayState = 0;
    uint64_t _failoverDeadlineMs = 0;
    bool _joined = false;
    bool _leaving = false;

    uint32_t _ownSsrc = 0;
    bool _txMuted = false;
    uint16_t _rxTag = 0;
    int _rxVolumeLeft = 100;
    int _rxVolumeRight = 100;
    uint64_t _lastSendMs = 0;
    uint64_t _txPackets = 0;
    uint64_t _txBytes = 0;
    GroupBlob::OutboundParams _outboundParams; // on "engineMainQ"

    ConfigurationObjects::PresenceDescriptor _ownPresence;
    uint64_t _lastAnnouncementMs = 0;
    uint64_t _nextAnnouncementMs = 0;
    bool _firstAnnouncementSent = false;
    bool _ownPresenceReportQueued = false;
    // A change of the own descriptor waits for the spacing since the last report (0: none yet).
    bool _ownPresenceReportDue = false;
    uint64_t _lastOwnPresenceReportMs = 0;
    bool _presenceAnnouncementQueued = false;
    // The content (times left out) of the last descriptor refused as too large to send.
    std::string _oversizeReportedContent;
    // The ids of the group items the last announcement left out to fit.
    std::vector<std::string> _leftOutGroupItems;

    ReferencePtr<Timeline> _timeline;
    std::unique_ptr<PCapper> _rxCapper;
    std::unique_ptr<PCapper> _txCapper;
    const bool _dropAllIncoming;
    // Lines the intake writes for a datagram, on whichever reader thread it arrived.
    SharedLogRateLimiter _emptyDatagramLines;
    SharedLogRateLimiter _impairmentLines[2];
};

// Whether a blob or presence group goes without a key, which lets any host send it blobs and
// departures under any node id.
bool groupCarriesUnauthenticatedBlobs(const ConfigurationObjects::Group& cfg);
