#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "configuration/group/Group.h"
#include "configuration/policy/EnginePolicy.h"
#include "nhleaf/Leaf.h"
#include "shared/runtime/QueueChecker.h"

// The engine's relay links, one per distinct relay cluster, shared by every group created with a
// matching cluster. A link starts with its first joined user, lingers kLingerMs after its last one
// leaves (the housekeeper then stops it) and is destroyed with the last group holding it.
// Used on "engineMainQ" only.
class RelayLinks
{
public:
    static constexpr uint64_t kLingerMs = 5000;

    // New links present `deviceId` to the relays.
    RelayLinks(ILeafNotifications* notifications, std::string deviceId)
        : _notifications(notifications), _deviceId(std::move(deviceId))
    {}
    // The engine stops every link at its stop, on its queue; what is left stops here.
    ~RelayLinks();
    RelayLinks(const RelayLinks&) = delete;
    RelayLinks& operator=(const RelayLinks&) = delete;

    // A link for the cluster: the oldest whose configuration matches (one more holder), else a new
    // one for this node, configured from the policy, not started.
    Leaf* linkFor(const ConfigurationObjects::NexhubCluster& cluster, const ConfigurationObjects::EnginePolicy& policy,
                  const std::string& nodeId);
    // A group holding the link was deleted; the last holder destroys it, whatever its state.
    void release(Leaf* link);

    // A joined group uses the link: the first starts it (or keeps a lingering one running).
    void connect(Leaf* link);
    // A group let go of the link: the last arms the linger deadline.
    void disconnect(Leaf* link, uint64_t nowMs);

    // Upkeep of running links (with a round trip when one is due) and stops of lingering ones.
    void performHousekeeping(uint64_t nowMs, bool roundtripsDue);
    void networkConnected(bool connected);
    // Stops and destroys every link (the engine's stop).
    void stopAll();

    size_t size() const
    {
        TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
        return _links.size();
    }

private:
    ILeafNotifications* const _notifications;
    const std::string _deviceId;
    std::list<std::unique_ptr<Leaf>> _links; // oldest first
    QueueChecker _queueChecker;
};

// The cluster a group's link is chosen by: the group's own cluster, or one made of its plain relay
// list with the policy's strategy, with the policy's timeouts and credentials filled into the
// entries that give none. The group's own configuration is left as it is.
ConfigurationObjects::NexhubCluster relayClusterFor(const ConfigurationObjects::Group& group,
                                                    const ConfigurationObjects::EnginePolicy& policy);
