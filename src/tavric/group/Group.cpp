/*
 * Runs one group from configuration through join and leave to destruction, with its state changes
 * made on the main queue. configure() copies and corrects the settings and builds the receiver,
 * talker table and transmitter; join() opens captures, then relays or a direct connection; leave()
 * takes the connections down again. Connection reports are handed over as queued tasks, whose
 * handlers look at _joined and _leaving again because either may have changed by then. An inbound
 * packet is filtered, impaired and captured in the connection's callback, then crosses to
 * processPacket() and the receiver. attach() has to come first, then configure(), then join().
 */
#include "tavric/group/Group.h"
#include "tavric/group/GroupClock.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include <strings.h>

#include "shared/base/Logger.h"
#include "shared/crypto/Crypto.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/net/PCapper.h"
#include "shared/net/TransportImpairmentRuntime.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/util/Utils.h"
#include "shared/util/UtilsFiles.h"
#include "shared/util/UtilsNetwork.h"
#include "tavric/audio/codec/Codec.h"
#include "tavric/group/GroupCapturePaths.h"
#include "tavric/group/GroupCreationLines.h"
#include "tavric/group/GroupEngine.h"
#include "tavric/group/GroupTransmitLimits.h"
#include "tavric/rtp/RtpPayloadManager.h"

namespace
{
    const char* const TAG = "Group";
    // Upper bound on how long leave() holds the main queue for a presence group's last
    // announcement to go out.
    constexpr uint64_t kLeaveFlushWaitMs = 50;
    // A sent packet's jitter delay sleeps on "engineMainQ", whose watchdog ends the process after
    // two seconds: the configured jitter (a group setting or the shared impairment table) may ask
    // for any length, so a delay is held far below that.
    constexpr unsigned kMaxTxJitterDelayMs = 100;
}

// Receive events go straight to the engine's notification interface, which queues them.
class Group::ReceiveEvents : public IGroupReceiveEvents
{
public:
    // The engine is held by plain pointer and not owned, so it must outlive this object.
    explicit ReceiveEvents(IGroupEngine* engine) : _engine(engine) {}
    void onGroupBlobReceived(const char* id, ConfigurationObjects::BlobInfo info, const uint8_t* bytes, size_t size,
                             const char* detail) override
    {
        // The info arrived by value and is moved on; the id, bytes and detail are passed as the
        // caller's own pointers, with no copy made here.
        _engine->onGroupBlobInfoReceived(id, std::move(info), bytes, size, detail);
    }
    void onGroupRawReceived(const char* id, const uint8_t* bytes, size_t size, const char* detail) override
    {
        _engine->onGroupRawReceived(id, bytes, size, detail);
    }
    void onGroupRtpReceived(const char* id, const char* header, const uint8_t* bytes, size_t size,
                            const char* detail) override
    {
        _engine->onGroupRtpReceived(id, header, bytes, size, detail);
    }
    void onGroupNodeDiscovered(const char* id, const char* node, const char* detail) override
    {
        _engine->onGroupNodeDiscovered(id, node, detail);
    }
    void onGroupNodeRediscovered(const char* id, const char* node, const char* detail) override
    {
        _engine->onGroupNodeRediscovered(id, node, detail);
    }
    void onGroupNodeUndiscovered(const char* id, const char* node, const char* detail) override
    {
        _engine->onGroupNodeUndiscovered(id, node, detail);
    }
    void onGroupHealthReport(const char* id, const char* report, const char* detail) override
    {
        _engine->onGroupHealthReport(id, report, detail);
    }
    void onGroupRxStarted(const char* id, const char* detail) override { _engine->onGroupRxStarted(id, detail); }
    void onGroupRxEnded(const char* id, const char* detail) override { _engine->onGroupRxEnded(id, detail); }
    void onGroupRxSpeakersChanged(const char* id, const char* talkers, const char* detail) override
    {
        _engine->onGroupRxSpeakersChanged(id, talkers, detail);
    }

private:
    IGroupEngine* _engine;
};

// True only for audio and presence groups with an empty password; another type answers false
// whatever its password. configure() uses the answer for a warning alone, so such a group is still
// created.
bool groupCarriesUnauthenticatedBlobs(const ConfigurationObjects::Group& cfg)
{
    return cfg.cryptoPassword.empty() &&
           (cfg.type == ConfigurationObjects::Group::gtAudio || cfg.type == ConfigurationObjects::Group::gtPresence);
}

// The environment switch is read once per group, so changing the variable later has no effect on a
// group that already exists.
Group::Group() : _dropAllIncoming(Utils::getEnvBool("TAVRIC_GROUP_DROP_ALL_INCOMING", false)) { _ownPresence.clear(); }

Group::~Group()
{
    // The transmitters go before the tables they read. No timer holds the group any more, so
    // their timer uses need no release; this may run on any thread.
    _bridged.reset();
    _transmitter.reset();
    // Connections go before the captures, since their reader threads write records through
    // _rxCapper.
    tearDownDirectDatagramConnection();
    closeCappers();
    // The receiver was given plain pointers to the talker table and to _encryption, so it has to
    // go before both.
    _receiver.reset();
    _talkers.reset();
    _encryption.clear();
}

// Stores the engine and queue without owning them, and must run before configure(), which uses
// both at once. The id given here is the one used in calls to the engine; _cfg.id, copied later,
// goes to the receiver, the capture paths and the connection detail.
void Group::attach(IGroupEngine* engine, TaskExecutor* mainQueue, std::string id, uint64_t key)
{
    _engine = engine;
    _mainQueue = mainQueue;
    _id = std::move(id);
    // Built once because each impairment roll passes it: an id of "a1" gives "group:a1".
    _impairmentName = "group:" + _id;
    _key = key;
}

// Works in a fixed order: encryption, then checks and corrections of the copied settings, then the
// objects that read them. The first failing step returns false and undoes nothing, so whatever was
// already built stays until the group is destroyed.
bool Group::configure(const ConfigurationObjects::Group* cfg,
                      ConfigurationObjects::GroupCreationDetail::CreationStatus_t* status)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    if (_dropAllIncoming)
        TAVRIC_LOGW(TAG,
                    "------------->_dropAllIncomingPackets has been set to true, all incoming packets will be dropped");
    _ownSsrc = Crypto::random32();
    *status = ConfigurationObjects::GroupCreationDetail::csUndefined;

    const ConfigurationObjects::Identity& identity = _engine->getIdentity();
    _ownPresence.identity.nodeId = identity.nodeId;
    _ownPresence.identity.displayName = identity.displayName;
    _ownPresence.identity.userId = identity.userId;
    _ownPresence.identity.avatar = identity.avatar;
    _nodeId = _engine->getNodeId();
    // Corrections from here on change only this copy; the caller's configuration keeps its
    // framing, bursts and failover flag.
    _cfg = *cfg;

    if (_cfg.appTransport.enabled && _cfg.appTransport.id.empty())
    {
        // The gate decides only about the log line. The status and the refusal below follow
        // whether or not the line is admitted, and the same holds for the other gated lines in
        // this method.
        if (GroupCreationLines::current().admit(GroupClock::nowMs()))
            TAVRIC_LOGE(TAG, "configure: app transport id '%s' is not valid%s", _cfg.appTransport.id.c_str(),
                        GroupCreationLines::current().suffix());
        *status = ConfigurationObjects::GroupCreationDetail::csInvalidAppTransport;
        return false;
    }
    const ConfigurationObjects::SecurityCertificate& certificate = _engine->getPolicy().security.certificate;
    // Has to succeed before the receiver is made, because the receiver keeps the address of
    // _encryption.
    if (!_encryption.setup(_cfg.cryptoPassword, _cfg.lbCrypto, certificate.certificate.c_str(),
                           certificate.key.c_str()))
    {
        *status = ConfigurationObjects::GroupCreationDetail::csCryptoFailure;
        return false;
    }
    if (groupCarriesUnauthenticatedBlobs(_cfg) && GroupCreationLines::current().admit(GroupClock::nowMs()))
        TAVRIC_LOGW(TAG, "configure: group '%s' has no cryptoPassword: any host can send it blobs and departures%s",
                    _cfg.id.c_str(), GroupCreationLines::current().suffix());
    // Zeroed before the transmitter is created, so that without header extensions both bursts are
    // 0 whatever was configured.
    if (_cfg.txAudio.noHdrExt)
    {
        _cfg.txAudio.initialHeaderBurst = 0;
        _cfg.txAudio.trailingHeaderBurst = 0;
    }
    // An encoder key of 0 means the group has no transmit codec: the checks, the framing
    // correction and the encoder probe are all skipped, and the group can still receive.
    if (_cfg.type == ConfigurationObjects::Group::gtAudio && _cfg.txAudio.encoderKey != 0)
    {
        // Before the framing is rounded: a value beyond the encoders' 16 bits, or no number at all,
        // is refused, not made 10 ms or the default.
        if (const std::string unfit = GroupTransmitLimits::notSixteenBitWhole(_cfg.txAudio); !unfit.empty())
        {
            if (GroupCreationLines::current().admit(GroupClock::nowMs()))
                TAVRIC_LOGE(TAG, "configure: %s%s", unfit.c_str(), GroupCreationLines::current().suffix());
            *status = ConfigurationObjects::GroupCreationDetail::csInvalidConfiguration;
            return false;
        }
        // An unfit framing is replaced, not rounded to the nearest multiple: 25 leaves a remainder
        // of 5 and becomes 10, not 20 or 30. 0 and -20 leave no remainder but are caught by the
        // lower bound; 40 passes unchanged. With txAudio disabled the value is left alone.
        if (_cfg.txAudio.enabled && (_cfg.txAudio.framingMs < 10 || _cfg.txAudio.framingMs % 10 != 0))
        {
            TAVRIC_LOGW(TAG, "configure: txAudio.framingMs %lld is not a multiple of 10 - 10 ms is used",
                        static_cast<long long>(_cfg.txAudio.framingMs));
            _cfg.txAudio.framingMs = 10;
        }
        // The bridge mixing encoder; a group without a transmit codec has none and mixes nothing.
        if (_engine->getPayloadManager().getEncoderByKey(_cfg.txAudio.encoderKey, _cfg.txAudio.dtx) == nullptr)
        {
            if (GroupCreationLines::current().admit(GroupClock::nowMs()))
                TAVRIC_LOGE(TAG, "queueToTransmitter: cannot create encoder%s", GroupCreationLines::current().suffix());
            *status = ConfigurationObjects::GroupCreationDetail::csUnsupportedEncoder;
            return false;
        }
        const ConfigurationObjects::EnginePolicyAudio& audio = _engine->getPolicy().audio;
        // Runs after the framing correction, so it judges the framing that will really be used,
        // together with the engine's rate and channel count. An empty text means the settings fit.
        const std::string refusal = GroupTransmitLimits::refusal(_engine->getPayloadManager(), _cfg.txAudio,
                                                                 audio.internalRate, audio.internalChannels);
        if (!refusal.empty())
        {
            if (GroupCreationLines::current().admit(GroupClock::nowMs()))
                TAVRIC_LOGE(TAG, "configure: %s%s", refusal.c_str(), GroupCreationLines::current().suffix());
            *status = ConfigurationObjects::GroupCreationDetail::csInvalidConfiguration;
            return false;
        }
    }
    // The engine policy wins over the group's wish, but the group is still created.
    // onMainConnected() reads this flag later, so it has to be settled here.
    if (_cfg.enableMulticastFailover && _engine->getPolicy().networking.preventMulticastFailover)
    {
        if (GroupCreationLines::current().admit(GroupClock::nowMs()))
            TAVRIC_LOGW(TAG,
                        "configure: multicast failover disabled due to engine policy preventMulticastFailover "
                        "setting%s",
                        GroupCreationLines::current().suffix());
        _cfg.enableMulticastFailover = false;
    }

    GroupReceiver::Settings settings;
    settings.id = _cfg.id;
    settings.type = static_cast<GroupReceiver::GroupType_t>(_cfg.type);
    settings.disablePacketEvents = _cfg.disablePacketEvents;
    settings.allowLoopback = _cfg.allowLoopback;
    settings.blobRtpPayloadType = _cfg.blobRtpPayloadType;
    settings.rtpHandlers = &_rtpHandlers;
    settings.ignoreAudioTraffic = _cfg.ignoreAudioTraffic;
    settings.rfc4733RtpPayloadId = _cfg.rfc4733RtpPayloadId;
    settings.owner = this;
    // Asked at the time of each call rather than now, because _bridged may be created or dropped
    // after the receiver exists. Without bridged transmitters no SSRC counts as the group's own
    // bridged stream.
    settings.sendsAs = [this](uint32_t ssrc) { return _bridged != nullptr && _bridged->sendsAs(ssrc); };
    // Also evaluated per call, so bridging targets added or removed after configure() are taken
    // into account.
    settings.bridged = [this] { return !_bridgingTargets.empty(); };
    settings.forward = [this](const uint8_t* bytes, size_t size) { forwardToBridgingTargets(bytes, size); };
    // Comes before the talker table and the receiver because both are given its address.
    _receiveEvents = std::make_unique<ReceiveEvents>(_engine);
    // Only audio groups have a talker table; the other types pass null to the receiver, which is
    // why later uses of _talkers test it first. It must exist before settings.talkers is filled in
    // below.
    if (_cfg.type == ConfigurationObjects::Group::gtAudio)
        createTalkerTable(_receiveEvents.get());
    settings.talkers = _talkers.get();
    _receiver = std::make_unique<GroupReceiver>(settings, _nodeId, &_encryption, _receiveEvents.get());
    if (_cfg.type == ConfigurationObjects::Group::gtAudio)
    {
        // The devices are attempted only once the transmitter exists, as the second call is not
        // made when the first fails.
        if (!createTransmitter() || !createAudioDevices(status))
            return false;
    }
    // A missing timeline is no failure: the group is configured all the same and goes on without
    // one.
    if (_cfg.timeline.enabled)
    {
        _timeline = _engine->allocateTimeline(_id, _cfg.name);
        if (_timeline == nullptr)
            TAVRIC_LOGD(TAG, "configure: timeline recording enabled but no timeline object available (likely "
                             "disabled in engine policy)");
    }
    return true;
}

// The queued wrapper holds a reference to the group, which is what allows callers to capture a
// bare "this" in their task. It keeps the group alive but not joined, so each task still has to
// check the state it depends on.
void Group::queueTask(const char* name, std::function<void()> task)
{
    _mainQueue->submit(name, [self = ReferencePtr<Group>(this), task = std::move(task)] { task(); });
}

// Swaps audio devices only; the rest of cfg is not applied. A side that is not asked for keeps its
// present device.
bool Group::reconfigure(const ConfigurationObjects::Group* cfg,
                        ConfigurationObjects::GroupReconfigurationDetail::ReconfigurationStatus_t* status)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    using Detail = ConfigurationObjects::GroupReconfigurationDetail;
    // A device id of 0 is a real device and a negative one means no change. An input id of 3 with
    // txAudio disabled asks for nothing either.
    const bool wantsMicrophone = cfg->txAudio.enabled && cfg->audio.inputId >= 0;
    const bool wantsSpeaker = cfg->audio.outputId >= 0;
    if (wantsMicrophone || wantsSpeaker)
    {
        if (_cfg.type != ConfigurationObjects::Group::gtAudio)
        {
            TAVRIC_LOGE(TAG, "reconfigure: cannot change audio device for a non-audio group");
            *status = Detail::rcNotAnAudioGroup;
            return false;
        }
        if (!_cfg.audio.enabled || !_engine->getPolicy().audio.enabled)
        {
            TAVRIC_LOGE(TAG, "reconfigure: cannot change audio device due to audio enablement");
            *status = Detail::rcAudioNotEnabled;
            return false;
        }
        // The type check above is what makes this dereference valid, since configure() creates a
        // transmitter for audio groups. Only the microphone is locked during a transmission; a
        // speaker may be changed meanwhile.
        if (wantsMicrophone && _transmitter->isTransmitting())
        {
            TAVRIC_LOGE(TAG, "reconfigure: cannot change input device while transmitting");
            *status = Detail::rcInputChangeWhileTransmitting;
            return false;
        }
    }
    *status = Detail::rcOk;
    // Created now but installed last, after the speaker has been dealt with, so that a speaker
    // failure leaves both old devices in use.
    ReferencePtr<AudioInput> microphone;
    if (wantsMicrophone)
    {
        microphone = ReferencePtr<AudioInput>(_engine->createAudioInput(cfg->audio.inputId));
        if (microphone == nullptr)
        {
            TAVRIC_LOGE(TAG, "reconfigure: cannot create an input instance for device %d", cfg->audio.inputId);
            *status = Detail::rcAudioInputFailure;
        }
    }
    if (wantsSpeaker)
    {
        ReferencePtr<AudioOutput> speaker(_engine->createAudioOutput(cfg->audio.outputId));
        if (speaker == nullptr)
        {
            TAVRIC_LOGE(TAG, "reconfigure: cannot create an output instance for device %d", cfg->audio.outputId);
            *status = Detail::rcAudioOutputFailure;
            // The new microphone was never installed, so it goes back to the engine here.
            _engine->destroyAudioInput(microphone.get());
            return false;
        }
        // The talkers move over before the old speaker goes.
        _talkers->setSpeaker(speaker.get());
        // _speaker still refers to the old device during this call and lets go of it only in the
        // assignment below.
        _engine->destroyAudioOutput(_speaker.get());
        _speaker = std::move(speaker);
    }
    if (microphone != nullptr)
    {
        _engine->destroyAudioInput(_microphone.get());
        _microphone = std::move(microphone);
    }
    return true;
}

bool Group::join()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    // A repeated join is only reported again; counters, captures and open connections are left
    // untouched.
    if (_joined)
    {
        _engine->onGroupJoined(_id.c_str(), nullptr);
        return true;
    }
    _joined = true;
    // leave() leaves this set, so a rejoin must clear it or the connection handlers and
    // processPacket() would ignore everything.
    _leaving = false;
    _directState = 0;
    _relayState = 0;
    _failoverDeadlineMs = 0;
    _activeTransport = 0;
    resetPresenceTimes();
    if (_receiver != nullptr)
        _receiver->resetCounters();
    _txPackets = 0;
    _txBytes = 0;
    if (_transmitter != nullptr)
        _transmitter->onJoin();
    // Before the connections start: their reader threads write the receive capture.
    openCappers();
    // A group with relays starts on them alone; the direct connection is opened here only when
    // there are none.
    if (!_leaves.empty())
    {
        joinRelays();
    }
    else
    {
        // connectionDetail() reports a failover only for the value 2, so a group that joins
        // directly is not described as one.
        _configuredTransport = 1;
        setupDirectDatagramConnection();
    }
    // No transport is active yet. onMainConnected() sets it, and that runs as a later task on this
    // same queue, after join() has returned.
    _activeTransport = 0;
    // Tells of the join, not of a connection: the connected or failed report comes from a queued
    // task and so follows this one.
    _engine->onGroupJoined(_id.c_str(), nullptr);
    _engine->updatePresenceForGroup(_id.c_str());
    if (!_cfg.blockAdvertising)
        _engine->advertiseGroup(_id.c_str(), _cfg.type, _cfg.rx.address.c_str(), _cfg.rx.port, _cfg.tx.address.c_str(),
                                _cfg.tx.port);
    return true;
}

// Creates and addresses a connection without starting it, so the caller can still set priority and
// TTL. The context identifies the connection in its callbacks: 0 is the main one, 1 the RTCP
// presence one and 2 the priority translation one. A null tx leaves the transmit address unset.
// Returns null when the engine provides no connection.
DatagramConnectionPtr Group::openConnection(const char* appTransportId, unsigned long context,
                                            const ConfigurationObjects::NetworkAddress& rx,
                                            const ConfigurationObjects::NetworkAddress* tx)
{
    const std::string name = "GRP:" + _id;
    DatagramConnectionPtr connection = _engine->createDirectDatagramSocketConnection(
        appTransportId, name.c_str(), IDatagramSocketConnection::ptPooledPacket, this, context);
    if (connection == nullptr)
        return nullptr;
    connection->setMulticastRejoinSecs(_engine->getPolicy().networking.multicastRejoinSecs);
    connection->setInterfaceName(_cfg.interfaceName.c_str());
    connection->setRxAddress(rx.address.c_str());
    connection->setRxPort(rx.port);
    if (tx != nullptr)
    {
        connection->setTxAddress(tx->address.c_str());
        connection->setTxPort(tx->port);
    }
    return connection;
}

void Group::setupDirectDatagramConnection()
{
    // The id matches in any letter case. No connection is made and no failure is queued, so the
    // group stays joined with _mainConnection null.
    if (_cfg.appTransport.enabled && strcasecmp(_cfg.appTransport.id.c_str(), "blackhole") == 0)
        return;
    const char* appTransportId = _cfg.appTransport.enabled ? _cfg.appTransport.id.c_str() : "";
    _mainConnection = openConnection(appTransportId, 0, _cfg.rx, &_cfg.tx);
    if (_mainConnection == nullptr)
    {
        TAVRIC_LOGF(TAG, "cannot create direct datagram socket connection for '%s'", appTransportId);
        // The application learns that this group has no transport, after it learns of the join.
        queueTask("onPacketReceiverConnectFailed", [this] { onMainConnectFailed(); });
        return;
    }
    // Priority and TTL are set before start(), so that they are in place once the connection runs.
    _mainConnection->setTxPriority(_cfg.txOptions.priority);
    _mainConnection->setTxTtl(_cfg.txOptions.ttl);
    // Refers to the main connection itself, not to another one, which is why teardown clears it
    // before the connection is released.
    _txConnection = _mainConnection.get();
    _mainConnection->start();
    // Over an application transport the main connection is the only one; the two further sockets
    // belong to the direct case.
    if (_cfg.appTransport.enabled)
        return;
    // An address that is neither IPv4 nor IPv6, such as an empty one, simply leaves this
    // connection out.
    if (Utils::isIpv4Address(_cfg.rtcpPresenceRx.address.c_str()) ||
        Utils::isIpv6Address(_cfg.rtcpPresenceRx.address.c_str()))
    {
        // No transmit address is given, as this connection is opened only to receive. If it cannot
        // be made, the group carries on with the main one.
        _rtcpConnection = openConnection(nullptr, 1, _cfg.rtcpPresenceRx, nullptr);
        if (_rtcpConnection != nullptr)
            _rtcpConnection->start();
    }
    if (Utils::isIpv4Address(_cfg.priorityTranslation.rx.address.c_str()) ||
        Utils::isIpv6Address(_cfg.priorityTranslation.rx.address.c_str()))
    {
        _priorityConnection = openConnection(nullptr, 2, _cfg.priorityTranslation.rx, &_cfg.priorityTranslation.tx);
        if (_priorityConnection != nullptr)
            _priorityConnection->start();
    }
}

// Clears the sending pointer first, then releases the connections in reverse order of their setup.
// With nothing open it changes nothing, so both leave() and the destructor can call it.
void Group::tearDownDirectDatagramConnection()
{
    _txConnection = nullptr;
    _priorityConnection.reset();
    _rtcpConnection.reset();
    _mainConnection.reset();
}

// Blocks the calling thread and looks once a millisecond; the direct queue and the relay queues
// must be empty at the same look. Returns false once the time is up, and a timeout of 0 returns
// false without looking at all.
bool Group::waitForOutboundFlush(uint64_t timeoutMs)
{
    const uint64_t began = GroupClock::nowMs();
    while (GroupClock::nowMs() - began < timeoutMs)
    {
        if (_mainConnection != nullptr && _mainConnection->isQueueEmpty() && relayQueuesEmpty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool Group::leave(bool notify)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    // Stays set until the next join(), so that tasks still queued from the old connections are
    // ignored when they run.
    _leaving = true;
    // Done whether or not join() advertised the group, as blockAdvertising is not looked at here.
    _engine->unadvertiseGroup(_id.c_str());
    // The own transmission's timer use goes once, however the transmission ends.
    if (_transmitter != nullptr)
        _transmitter->onLeave();
    // A group that was never joined still gets its left report and presence update, but no
    // disconnected report, since it had no connection to lose.
    if (!_joined)
    {
        if (notify)
            _engine->onGroupLeft(_id.c_str(), nullptr);
        _engine->updatePresenceForGroup(_id.c_str());
        return true;
    }
    // The last announcement needs the connection, so it is sent and given its short wait before
    // anything is torn down. Running out of time only logs a warning; leaving goes on.
    if (_cfg.type == ConfigurationObjects::Group::gtPresence)
    {
        sendPresenceAnnouncement();
        if (!waitForOutboundFlush(kLeaveFlushWaitMs))
            TAVRIC_LOGW(TAG, "{%p} leave exceeded wait time of %llu milliseconds waiting for outbound flush",
                        static_cast<void*>(this), static_cast<unsigned long long>(kLeaveFlushWaitMs));
    }
    _joined = false;
    _directState = 0;
    _relayState = 0;
    _failoverDeadlineMs = 0;
    tearDownDirectDatagramConnection();
    tearDownNexhubConnection();
    // A later join starts with an empty node table.
    if (_cfg.type == ConfigurationObjects::Group::gtPresence && _receiver != nullptr)
        _receiver->nodes().clear();
    if (_talkers != nullptr)
        _talkers->clear(GroupClock::nowMs());
    // Without notify the application hears neither report, while the presence update below is made
    // in both cases.
    if (notify)
    {
        _engine->onGroupLeft(_id.c_str(), nullptr);
        _engine->onGroupDisconnected(_id.c_str(), nullptr);
    }
    _engine->updatePresenceForGroup(_id.c_str());
    // Comes after the connections are torn down, because their reader threads write to the receive
    // capture.
    closeCappers();
    return true;
}

// Describes the direct path in the form the connection reports carry. The peer is empty when there
// is no main connection, as after a failure to create one.
std::string Group::connectionDetail() const
{
    ConfigurationObjects::GroupConnectionDetail detail;
    detail.id = _cfg.id;
    detail.connectionType = ConfigurationObjects::GroupConnectionDetail::cnDirect;
    detail.peer = _mainConnection != nullptr ? _mainConnection->getDescriptor() : std::string();
    detail.asFailover = _configuredTransport == 2;
    return detail.serializeWrapped();
}

void Group::onPacketReceiverConnected(unsigned long context)
{
    TAVRIC_LOGD(TAG, "{%p} packet receiver is connected, ctx=%p", static_cast<void*>(this),
                reinterpret_cast<void*>(context));
    // Only the main connection speaks for the group; the other two are logged and go no further.
    // The state change itself waits for the main queue, which onMainConnected() requires. The
    // failed and disconnected callbacks work the same way.
    if (context == 0)
        queueTask("onPacketReceiverConnected", [this] { onMainConnected(); });
}

void Group::onPacketReceiverConnectFailed(unsigned long context)
{
    TAVRIC_LOGW(TAG, "{%p} packet receiver connection failed, ctx=%p", static_cast<void*>(this),
                reinterpret_cast<void*>(context));
    if (context == 0)
        queueTask("onPacketReceiverConnectFailed", [this] { onMainConnectFailed(); });
}

void Group::onPacketReceiverDisconnected(unsigned long context)
{
    TAVRIC_LOGD(TAG, "{%p} packet receiver disconnected, ctx=%p", static_cast<void*>(this),
                reinterpret_cast<void*>(context));
    if (context == 0)
        queueTask("onPacketReceiverDisconnected", [this] { onMainDisconnected(); });
}

void Group::onMainConnected()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    // A connection of an earlier join, or one reporting after leave, does not speak for the group.
    if (!_joined || _leaving || _mainConnection == nullptr)
        return;
    if (_cfg.enableMulticastFailover && _relayState == 2)
    {
        // The relay took the group back meanwhile.
        tearDownDirectDatagramConnection();
        return;
    }
    // The value 2 marks the direct path as connected. onMainDisconnected() acts only on that
    // value, so a loss is reported only after a connection was.
    _directState = 2;
    _activeTransport = 1;
    const std::string detail = connectionDetail();
    _engine->onGroupConnected(_id.c_str(), detail.c_str());
    _engine->updatePresenceForGroup(_id.c_str());
    scheduleFirstAnnouncement();
}

// Presence groups only. With reduceImmediacy the timing is left to the early announcement rule;
// otherwise the announcement goes out at once on connecting.
void Group::scheduleFirstAnnouncement()
{
    if (_cfg.type != ConfigurationObjects::Group::gtPresence)
        return;
    if (_cfg.presence.reduceImmediacy)
        applyEarlyAnnouncementRule();
    else
        sendPresenceAnnouncement();
}

void Group::onMainConnectFailed()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    // _mainConnection is not tested here, unlike in onMainConnected(): the failure may be that it
    // could not be created at all.
    if (!_joined || _leaving)
        return;
    _directState = 0;
    const std::string detail = connectionDetail();
    _engine->onGroupConnectFailed(_id.c_str(), detail.c_str());
    _engine->updatePresenceForGroup(_id.c_str());
}

void Group::onMainDisconnected()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    // The stopped connection of a left group reports too: only a joined, connected group tells.
    if (!_joined || _leaving || _directState != 2)
        return;
    _directState = 0;
    // When another transport has become the active one, losing the direct path is no disconnection
    // of the group; only its presence is updated.
    if (_activeTransport == 1)
    {
        const std::string detail = connectionDetail();
        _engine->onGroupDisconnected(_id.c_str(), detail.c_str());
    }
    _engine->updatePresenceForGroup(_id.c_str());
    resetPresenceTimes();
}

ReferencePtr<ReferencedBuffer> Group::onPacketReceiverAllocateReferencedBuffer(unsigned long, const unsigned char* data,
                                                                               unsigned long length)
{
    return _engine->allocateInboundReferencedBuffer(data, length);
}

void Group::onPacketReceived(unsigned long context, ReferencePtr<ReferencedBuffer> buffer)
{
    // Tested before the impairment roll, so these packets are neither delayed nor captured.
    if (buffer == nullptr || _dropAllIncoming)
        return;
    if (dropsUnderImpairment(TransportImpairmentRuntime::Receive))
        return;
    // Follows the impairment roll, so a packet dropped there is missing from the capture, while
    // empty and ranger packets do appear because they are sorted out only below.
    if (_rxCapper != nullptr)
        _rxCapper->writeRecord(buffer->payload.data, buffer->payload.length);
    if (buffer->payload.length == 0)
    {
        std::string suffix;
        if (_emptyDatagramLines.admit(GroupClock::nowMs(), &suffix))
            TAVRIC_LOGW(TAG, "{%p} no data in inbound packet%s", static_cast<void*>(this), suffix.c_str());
        return;
    }
    // The length is compared first, so the content check never reads past a short packet. A longer
    // packet that merely begins with the same 5 bytes is processed as usual.
    if (buffer->payload.length == 5 && std::memcmp(buffer->payload.data, RANGER_PACKET_CONTENT, 5) == 0)
    {
        TAVRIC_LOGD(TAG, "{%p} not processing inbound ranger packet", static_cast<void*>(this));
        return;
    }
    // The task holds references to both the group and the buffer, so neither can go away before
    // the packet is processed.
    _mainQueue->submit("onPacketReceived", [self = ReferencePtr<Group>(this), context, buffer = std::move(buffer)] {
        self->processPacket(context, *buffer);
    });
}

// Returns true when the packet is to be dropped. Otherwise any delay has already been slept
// through on the calling thread when it returns false. A dropped packet is never delayed as well.
// Each direction has its own line limiter, so a flood of lines for one does not silence the other.
bool Group::dropsUnderImpairment(TransportImpairmentRuntime::Dir direction)
{
    const bool receive = direction == TransportImpairmentRuntime::Receive;
    const ConfigurationObjects::TransportImpairment& settings = receive ? _cfg.rxImpairment : _cfg.txImpairment;
    const TransportImpairmentRuntime::PacketImpairment impairment = TransportImpairmentRuntime::rollForPacket(
        settings.lossPercentage, settings.jitterMs, direction, _impairmentName.c_str());
    // Impairments act on every packet: their lines are held to one a second for each direction.
    SharedLogRateLimiter& lines = _impairmentLines[receive ? 0 : 1];
    std::string suffix;
    if (impairment.drop)
    {
        if (lines.admit(GroupClock::nowMs(), &suffix))
            TAVRIC_LOGW(TAG,
                        receive ? "enforced rx loss impairment - dropping packet%s"
                                : "enforced tx loss impairment - dropping packet%s",
                        suffix.c_str());
        return true;
    }
    // Received packets wait on their reader thread, sent ones on "engineMainQ".
    const unsigned delayMs = receive ? impairment.delayMs : std::min(impairment.delayMs, kMaxTxJitterDelayMs);
    // A rolled delay of 250 ms stays 250 ms for a received packet but is cut to 100 ms for a sent
    // one; 0 sleeps and logs nothing.
    if (delayMs != 0)
    {
        if (lines.admit(GroupClock::nowMs(), &suffix))
            TAVRIC_LOGW(TAG,
                        receive ? "enforced rx jitter impairment - delay for %ums%s"
                                : "enforced tx jitter impairment - delay for %ums%s",
                        delayMs, suffix.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
    return false;
}

void Group::processPacket(unsigned long context, const ReferencedBuffer& buffer)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    // Checked here and not in the callback, because the group may have left or lost its connection
    // while the packet was queued. Such a packet is still counted, as ignored.
    if (_receiver == nullptr || !_joined || _leaving || !isConnected())
    {
        if (_receiver != nullptr)
            _receiver->countIgnored(buffer.payload.length);
        TAVRIC_LOGD(TAG, "{%p} packet received but we're not processing it", static_cast<void*>(this));
        return;
    }
    // One reading serves both the receiver and the announcement decision below, so the two cannot
    // disagree about the time.
    const uint64_t now = GroupClock::nowMs();
    _receiver->process(buffer.payload.data, buffer.payload.length, ownSsrc(), now, context);
    takeUsurpation();
    if (_talkers != nullptr && _talkers->hasProcessors())
        startInboundCheckTimer();
    // The request is taken only after the receiver has processed the packet, and only for presence
    // groups.
    if (_cfg.type == ConfigurationObjects::Group::gtPresence && _receiver->takeAnnounceRequest())
    {
        // With the next announcement due at 5000 and the time at 3000, a request brings it
        // forward.
        if (now < _nextAnnouncementMs)
            hastenPresenceAnnouncement();
        else if (logLevelOn(ILogger::debug))
            TAVRIC_LOGD(TAG, "node asked for us to announce ourselves, but we just sent one - ignoring");
    }
}

void Group::openCappers()
{
    // The references let one loop read either side's settings and set the matching member. Both
    // texts are used as log formats, so their placeholders must fit the calls below: "failed"
    // takes one string, "opened" a pointer and then a string.
    struct Side
    {
        const ConfigurationObjects::PacketCapturer& settings;
        std::unique_ptr<PCapper>& capper;
        const char* suffix;
        const char* failed;
        const char* opened;
    };
    const Side sides[] = {
        {_cfg.rxCapture, _rxCapper, "rx.pcap", "cannot open rx packet capture file '%s'", "{%p} capturing rx to '%s'"},
        {_cfg.txCapture, _txCapper, "tx.pcap", "cannot open tx packet capture file '%s'", "{%p} capturing tx to '%s'"}};
    for (const Side& side : sides)
    {
        // A side that already has a capture keeps it.
        if (!side.settings.enabled || side.capper != nullptr)
            continue;
        const std::string path = GroupCapturePaths::filePath(_engine->getPolicy().dataDirectory, _cfg.id,
                                                             side.settings.filePrefix, side.suffix);
        // Without a usable path this side has no capture, and join() goes on. The prefix is logged
        // because there is no path to show.
        if (path.empty())
        {
            TAVRIC_LOGE(TAG, side.failed, side.settings.filePrefix.c_str());
            continue;
        }
        // The directory and the file are made on the capture's own thread, as its writes are: a
        // stalled disk must not hold this queue. Until the outcome, packets wait in its queue.
        auto capper = std::make_unique<PCapper>();
        // The callbacks run later on another thread, so they copy what they need. The group is
        // captured as a bare address for printing only and must not be dereferenced there, since
        // nothing keeps it alive.
        capper->openInBackground(
            path.c_str(), static_cast<unsigned>(side.settings.maxMb),
            [directory = path.substr(0, path.rfind('/'))]() mutable {
                // The directory is the path up to its last slash: "d/g/rx.pcap" gives "d/g".
                Utils::ensureDirectoryIsAvailable(directory, nullptr);
            },
            [group = static_cast<void*>(this), path, failed = side.failed, opened = side.opened](bool open) {
                if (open)
                    TAVRIC_LOGI(TAG, opened, group, path.c_str());
                else
                    TAVRIC_LOGE(TAG, failed, path.c_str());
            });
        // Installed before the outcome is known. A failed open is only logged and the object
        // stays, so this side is not tried again until closeCappers() has run.
        side.capper = std::move(capper);
    }
}

// Call only once the connections are gone: onPacketReceived() tests and uses _rxCapper without a
// lock. Afterwards openCappers() can open both sides afresh.
void Group::closeCappers()
{
    _rxCapper.reset();
    _txCapper.reset();
}
