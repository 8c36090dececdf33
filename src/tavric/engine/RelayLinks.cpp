/*
 * Shares relay links between groups and decides when each one starts, stops and is destroyed.
 * relayClusterFor completes a group's relay settings, and linkFor finds or creates the link for
 * them. Two counts then steer a link: useCount for the groups holding it, which governs its
 * existence, and connectCount for the joined ones, which governs its running. The last disconnect
 * only sets a deadline, and performHousekeeping does the stopping once that has passed.
 */
#include "tavric/engine/RelayLinks.h"

#include <algorithm>

#include "shared/base/Logger.h"
#include "shared/util/Utils.h"

namespace
{
    constexpr const char* TAG = "Engine";
    // A plain relay list gets these whatever the policy says.
    constexpr int32_t kPlainListConnectionTimeoutSecs = 5;
    constexpr int32_t kPlainListTransactionTimeoutMs = 10000;

    // Fills gaps in one relay entry, taking credentials from the policy and timeouts from the
    // cluster. The cluster's own timeouts must be settled before this is called.
    void applyEntryDefaults(ConfigurationObjects::Nexhub& entry, const ConfigurationObjects::NexhubCluster& cluster,
                            const ConfigurationObjects::EnginePolicy& policy, const char* groupId)
    {
        const char* host = entry.host.address.c_str();
        const int port = entry.host.port;
        // Certificate and key are replaced as a pair: an entry giving only one of them loses it,
        // so that a certificate is never combined with a key from another source.
        if (entry.certificate.empty() || entry.certificateKey.empty())
        {
            TAVRIC_LOGD(TAG, "assigning default certificate for %s nexhub connection to '%s:%d'", groupId, host, port);
            entry.certificate = policy.security.certificate.certificate;
            entry.certificateKey = policy.security.certificate.key;
        }
        if (entry.caCertificates.empty())
        {
            TAVRIC_LOGD(TAG, "assigning default CA certificates for %s nexhub connection to '%s:%d'", groupId, host,
                        port);
            entry.caCertificates = policy.security.caCertificates;
        }
        if (entry.connectionTimeoutSecs < 1)
        {
            TAVRIC_LOGD(TAG, "assigning cluster connectionTimeoutSecs of %d for %s nexhub connection to '%s:%d'",
                        cluster.connectionTimeoutSecs, groupId, host, port);
            entry.connectionTimeoutSecs = cluster.connectionTimeoutSecs;
        }
        if (entry.transactionTimeoutMs < 1)
        {
            TAVRIC_LOGD(TAG, "assigning cluster transactionTimeoutMs of %d for %s nexhub connection to '%s:%d'",
                        cluster.transactionTimeoutMs, groupId, host, port);
            entry.transactionTimeoutMs = cluster.transactionTimeoutMs;
        }
    }
}

ConfigurationObjects::NexhubCluster relayClusterFor(const ConfigurationObjects::Group& group,
                                                    const ConfigurationObjects::EnginePolicy& policy)
{
    ConfigurationObjects::NexhubCluster cluster;
    // The group's own cluster wins whenever it lists a relay; the plain list is used only when it
    // lists none.
    if (group.nexhubCluster.nexhubs.empty())
    {
        cluster.connectionStrategy = policy.internals.nhClusterStrategy;
        cluster.rolloverSecs = policy.internals.nhClusterRolloverSecs;
        cluster.connectionTimeoutSecs = kPlainListConnectionTimeoutSecs;
        cluster.transactionTimeoutMs = kPlainListTransactionTimeoutMs;
        cluster.nexhubs = group.nexhubs;
    }
    else
    {
        cluster = group.nexhubCluster;
    }
    // Only a group's own cluster can need this, since the plain list was given fixed values above.
    // With 0 in the cluster and 7 in the policy, an entry of 0 ends up with 7 while an entry of 3
    // keeps 3.
    if (cluster.connectionTimeoutSecs < 1)
        cluster.connectionTimeoutSecs = policy.internals.nhConnectionTimeoutSecs;
    if (cluster.transactionTimeoutMs < 1)
        cluster.transactionTimeoutMs = policy.internals.nhTransactionTimeoutMs;
    for (ConfigurationObjects::Nexhub& entry : cluster.nexhubs)
        applyEntryDefaults(entry, cluster, policy, group.id.c_str());
    return cluster;
}

Leaf* RelayLinks::linkFor(const ConfigurationObjects::NexhubCluster& cluster,
                          const ConfigurationObjects::EnginePolicy& policy, const std::string& nodeId)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    for (const std::unique_ptr<Leaf>& link : _links)
    {
        // The comparison is against the completed cluster, so values filled in from the policy
        // take part in it as well.
        if (link->matchesConfiguration(&cluster))
        {
            TAVRIC_LOGD(TAG, "createGroup/incrementing use count for unicast leaf");
            // Counts one more holder, so each linkFor call needs its own release.
            ++link->useCount;
            return link.get();
        }
    }
    TAVRIC_LOGD(TAG, "createGroup/creating unicast leaf");
    // Without a machine id the node id stands in, hashed the same way: never a raw identifier.
    const std::string deviceId = !_deviceId.empty() ? _deviceId : Utils::deviceIdOf(nodeId);
    auto link = std::make_unique<Leaf>(_notifications, nullptr, deviceId.c_str(), nodeId.c_str());
    link->setAddressResolutionPolicy(static_cast<int32_t>(policy.networking.addressResolutionPolicy));
    link->setPoolLimits(policy.internals.tuning.maxPooledBufferObjects, policy.internals.tuning.maxActiveBufferObjects);
    link->configure(&cluster);
    link->setUdpStreamingSettings(policy.networking.nhUdpStreaming);
    link->useCount = 1;
    _links.push_back(std::move(link));
    return _links.back().get();
}

void RelayLinks::release(Leaf* link)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    // Searched by address before the link is dereferenced, so null or a link already destroyed is
    // ignored.
    const auto found = std::find_if(_links.begin(), _links.end(),
                                    [link](const std::unique_ptr<Leaf>& held) { return held.get() == link; });
    if (found == _links.end())
        return;
    // The old count is tested: 2 becomes 1 and the link stays, while 1 falls through to its
    // destruction. connectCount is not consulted.
    if (link->useCount-- > 1)
        return;
    TAVRIC_LOGD(TAG, "deleteGroup/deleting unicast leaf");
    link->stop();
    _links.erase(found);
}

void RelayLinks::connect(Leaf* link)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    // Only the step from 0 to 1 goes on; further joined groups are just counted.
    if (link->connectCount++ != 0)
        return;
    // Cancels a pending linger stop, which housekeeping would otherwise carry out on a link that
    // is in use again.
    link->stopDeadlineMs = 0;
    link->start();
}

void RelayLinks::disconnect(Leaf* link, uint64_t nowMs)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    if (link->connectCount-- > 1)
        return;
    // Reached on the last disconnect or on one too many; resetting to 0 keeps a surplus call from
    // upsetting the next connect, which must see 0 to start the link.
    link->connectCount = 0;
    // Leaving at 20000 ms sets the deadline to 25000, and the stop comes with the first
    // housekeeping at or after that time.
    link->stopDeadlineMs = nowMs + kLingerMs;
}

void RelayLinks::performHousekeeping(uint64_t nowMs, bool roundtripsDue)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    for (const std::unique_ptr<Leaf>& link : _links)
    {
        // A deadline of 0 means no stop is pending. That holds for links in use and also for ones
        // never started or already stopped, while a lingering link gets no upkeep or round trips.
        if (link->stopDeadlineMs == 0)
        {
            link->performHouseKeeping();
            if (roundtripsDue)
                link->sendRoundtripRequest();
        }
        else if (nowMs >= link->stopDeadlineMs)
        {
            TAVRIC_LOGD(TAG, "housekeeper stopping unicast link");
            // Cleared so that the link is stopped once. It stays in the list for the groups still
            // holding it, and a later connect can start it again.
            link->stopDeadlineMs = 0;
            link->stop();
        }
    }
}

void RelayLinks::networkConnected(bool connected)
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    // Told to every link, whether in use, lingering or stopped.
    for (const std::unique_ptr<Leaf>& link : _links)
        link->networkConnected(connected);
}

// Has nothing to do after stopAll, which leaves the list empty. Unlike stopAll it does not check
// the queue.
RelayLinks::~RelayLinks()
{
    for (const std::unique_ptr<Leaf>& link : _links)
        link->stop();
}

void RelayLinks::stopAll()
{
    TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(_queueChecker);
    for (const std::unique_ptr<Leaf>& link : _links)
        link->stop();
    // Link pointers that groups still hold are dangling from here on: release ignores them, but
    // connect and disconnect dereference them and must not be given one.
    _links.clear();
}
