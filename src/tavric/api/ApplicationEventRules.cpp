/*
 * Turns an event's name and first two texts into the terms on which a backlog may merge it with
 * other events about the same subject. A constant table gives each known event its subject, its
 * transition and whether it closes its owner. coalescingOf looks the name up, takes the owner from
 * the event's id and, for nodes, adds the node id read from the descriptor JSON. A name outside
 * the table, or a node event that yields no node id, gets a default Coalescing and so stays an
 * event of its own.
 */
#include "tavric/api/ApplicationEventRules.h"

#include "configuration/records/PresenceDescriptor.h"

#include <array>
#include <string>

namespace
{
    using Transition = ApplicationStateSlot::Transition;

    enum class Closes
    {
        nothing,
        owner // what the group's nodes, receive and transmission say next waits behind it
    };

    // The subjects of a group that its leaving or deletion ends.
    bool endsWithOwner(std::string_view subject)
    {
        return subject == "node" || subject == "receive" || subject == "transmit";
    }

    struct _EventRule_t
    {
        std::string_view name;
        std::string_view subject; // "node" is the node of the descriptor the event carries
        Transition transition;
        // Only the deletion of a group and the leaving of one set it; the other rows keep the
        // default.
        Closes closes = Closes::nothing;
    };

    // Each name stands here once, as the lookup ends at its first match. Muted and unmuted share
    // one subject and both count as changes, so the later of the two can stand for the state.
    constexpr std::array kRules{
        _EventRule_t{"onGroupNodeDiscovered", "node", Transition::appears},
        _EventRule_t{"onGroupNodeRediscovered", "node", Transition::changes},
        _EventRule_t{"onGroupNodeUndiscovered", "node", Transition::disappears},
        _EventRule_t{"onGroupCreated", "life", Transition::appears},
        _EventRule_t{"onGroupDeleted", "life", Transition::disappears, Closes::owner},
        _EventRule_t{"onGroupConnected", "connection", Transition::appears},
        _EventRule_t{"onGroupDisconnected", "connection", Transition::disappears},
        _EventRule_t{"onGroupJoined", "membership", Transition::appears},
        _EventRule_t{"onGroupLeft", "membership", Transition::disappears, Closes::owner},
        _EventRule_t{"onGroupRxStarted", "receive", Transition::appears},
        _EventRule_t{"onGroupRxEnded", "receive", Transition::disappears},
        _EventRule_t{"onGroupRxSpeakersChanged", "speakers", Transition::changes},
        _EventRule_t{"onGroupRxMuted", "receiveMute", Transition::changes},
        _EventRule_t{"onGroupRxUnmuted", "receiveMute", Transition::changes},
        _EventRule_t{"onGroupTxStarted", "transmit", Transition::appears},
        _EventRule_t{"onGroupTxEnded", "transmit", Transition::disappears},
        _EventRule_t{"onGroupTxMuted", "transmitMute", Transition::changes},
        _EventRule_t{"onGroupTxUnmuted", "transmitMute", Transition::changes},
        _EventRule_t{"onGroupMembershipCountChanged", "members", Transition::changes},
        _EventRule_t{"onGroupAssetDiscovered", "asset", Transition::appears},
        _EventRule_t{"onGroupAssetRediscovered", "asset", Transition::changes},
        _EventRule_t{"onGroupAssetUndiscovered", "asset", Transition::disappears},
        _EventRule_t{"onBridgeCreated", "bridge", Transition::appears},
        _EventRule_t{"onBridgeDeleted", "bridge", Transition::disappears},
        _EventRule_t{"onNhLeafPausingConnectionAttempt", "link", Transition::changes},
        _EventRule_t{"onNhLeafConnecting", "link", Transition::changes},
        _EventRule_t{"onNhLeafConnected", "link", Transition::changes},
        _EventRule_t{"onNhLeafDisconnected", "link", Transition::changes},
        _EventRule_t{"onEngineGroupByGroupPcmPowerLevels", "power", Transition::changes},
    };

    // The node a descriptor names, as the group's node table reads it; empty when it does not read.
    std::string nodeOf(const char* descriptorJson)
    {
        ConfigurationObjects::PresenceDescriptor descriptor;
        // The null test comes first, so deserialize is handed a real text only.
        if (descriptorJson == nullptr || !descriptor.deserialize(descriptorJson))
            return std::string();
        return descriptor.identity.nodeId;
    }
}

// Example: "onGroupNodeDiscovered" with id "g1" and a descriptor whose node id is "n7" gives owner
// "g1", subject "node:n7", transition appears, closesOwner false and endsWithOwner true.
ApplicationEventBacklog::Coalescing coalescingOf(std::string_view name, const char* id, const char* text)
{
    ApplicationEventBacklog::Coalescing coalescing;
    for (const _EventRule_t& rule : kRules)
    {
        if (rule.name != name)
            continue;
        // A null id becomes an empty owner, because std::string cannot be built from a null
        // pointer.
        coalescing.owner = id == nullptr ? std::string() : std::string(id);
        coalescing.subject = rule.subject;
        if (rule.subject == "node")
        {
            const std::string node = nodeOf(text);
            // A descriptor without a node cannot be told apart from another's: an event of its own.
            if (node.empty())
                return ApplicationEventBacklog::Coalescing();
            coalescing.subject += ":" + node;
        }
        coalescing.mode = ApplicationEventBacklog::Coalescing::Mode::state;
        coalescing.transition = rule.transition;
        coalescing.closesOwner = rule.closes == Closes::owner;
        // Asks with the bare subject of the rule: coalescing.subject may already read "node:n7",
        // which endsWithOwner would not match.
        coalescing.endsWithOwner = endsWithOwner(rule.subject);
        return coalescing;
    }
    return coalescing;
}
