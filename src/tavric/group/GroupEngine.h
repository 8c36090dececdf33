#pragma once

// The engine as a group sees it: where the group reports its events, takes its packets and
// connections from, and reads the engine's identity and policy. `Engine` implements it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "configuration/group/Group.h"
#include "configuration/policy/EnginePolicy.h"
#include "configuration/records/BlobInfo.h"
#include "configuration/records/PresenceDescriptor.h"
#include "shared/base/ReferencePtr.h"
#include "shared/base/TavricIds.h"
#include "shared/memory/IPooledPacket.h"
#include "shared/net/IDatagramSocketConnection.h"
#include "tavric/events/EngineNotifications.h"

class AudioInput;
class AudioOutput;
class IAudioCapturedNotification;
class IHighResTimerNotification;
class Leaf;
class ReferencedBuffer;
class Timeline;
class RtpPacket;
class RtpPayloadManager;

class IGroupEngine : public IGroupNotifications
{
public:
    // A received blob with its information as the group read it (any thread); reaches the group
    // subscriber as onGroupBlobReceived.
    virtual void onGroupBlobInfoReceived(const char* id, ConfigurationObjects::BlobInfo info, const uint8_t* bytes,
                                         size_t size, const char* detailJson) = 0;

    // Pools (any thread).
    virtual PooledPtr<IPooledPacket> allocatePooledPacket(IPooledPacket::PooledPacketType_t type) = 0;
    virtual PooledPtr<RtpPacket> allocateRtpPacket() = 0;
    virtual ReferencePtr<ReferencedBuffer> allocateInboundReferencedBuffer(const unsigned char* data,
                                                                           size_t length) = 0;

    // What groups read on "engineMainQ".
    virtual const ConfigurationObjects::EnginePolicy& getPolicy() const = 0;
    virtual const ConfigurationObjects::Identity& getIdentity() const = 0;
    virtual const _TavricNodeId_t& getNodeId() const = 0;
    virtual RtpPayloadManager& getPayloadManager() = 0;
    // Groups time their own periodic work by the housekeeper.
    virtual uint64_t getNextHouseKeeperTs() = 0;

    // The transport of a group's connection: the named application device's, or UDP.
    virtual DatagramConnectionPtr createDirectDatagramSocketConnection(const char* deviceName, const char* name,
                                                                       IDatagramSocketConnection::PacketType_t type,
                                                                       IPacketReceiver* receiver,
                                                                       unsigned long context) = 0;
    // Any thread: queues the rebuild of the group's entry in the presence groups.
    virtual void updatePresenceForGroup(const char* id) = 0;
    // A joined group starts using a relay link the engine gave it, or lets go of it.
    virtual void connectLeaf(Leaf* link) = 0;
    virtual void disconnectLeaf(Leaf* link) = 0;
    // A joined group announces itself to other nodes until it leaves.
    virtual void advertiseGroup(const char* id, ConfigurationObjects::Group::Type_t type, const char* rxAddress,
                                int rxPort, const char* txAddress, int txPort) = 0;
    virtual void unadvertiseGroup(const char* id) = 0;
    // The group's timeline, or null while the engine keeps none.
    virtual ReferencePtr<Timeline> allocateTimeline(const std::string& groupId, const std::string& groupName) = 0;

    // Audio devices, shared by use count ("engineMainQ"): each create that gives a device is
    // matched by one destroy. An input named by a URI plays that resource loopCount more times.
    virtual AudioInput* createAudioInput(int deviceId) = 0;
    virtual AudioInput* createAudioInput(const char* uri, int loopCount) = 0;
    virtual void destroyAudioInput(AudioInput* input) = 0;
    virtual AudioOutput* createAudioOutput(int deviceId) = 0;
    virtual void destroyAudioOutput(AudioOutput* output) = 0;
    virtual bool subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* subscriber) = 0;
    virtual void unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* subscriber) = 0;
    // The core timer of that interval calls the registrant on "engineMainQ" until it unregisters.
    virtual void registerForCoreTimer(IHighResTimerNotification* registrant, uint64_t intervalNs) = 0;
    virtual void unregisterFromHigResTimer(IHighResTimerNotification* registrant, uint64_t intervalNs) = 0;
    // Ends a group's transmission as the application's end does.
    virtual void endGroupTx(const char* id) = 0;
};
