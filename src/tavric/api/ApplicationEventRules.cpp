#include "tavric/api/ApplicationEventRules.h"

#include "configuration/records/PresenceDescriptor.h"

#include <array>
#include <string>

namespace
{
    using Mode = ApplicationEventBacklog::Coalescing::Mode;

    enum class Subject
    {
        none,
        node,    // the node of the descriptor the event carries
        receive, // a group's receive: who talks
        members, // a group's member count
        asset,   // a discovered asset
        power    // the engine's PCM power levels
    };

    struct _EventRule_t
    {
        std::string_view name;
        Mode mode;
        Subject subject;
    };

    constexpr std::array kRules{
        _EventRule_t{"onGroupNodeRediscovered", Mode::latest, Subject::node},
        _EventRule_t{"onGroupNodeDiscovered", Mode::closesSubject, Subject::node},
        _EventRule_t{"onGroupNodeUndiscovered", Mode::closesSubject, Subject::node},
        _EventRule_t{"onGroupRxSpeakersChanged", Mode::latest, Subject::receive},
        _EventRule_t{"onGroupRxStarted", Mode::closesSubject, Subject::receive},
        _EventRule_t{"onGroupRxEnded", Mode::closesSubject, Subject::receive},
        _EventRule_t{"onGroupMembershipCountChanged", Mode::latest, Subject::members},
        _EventRule_t{"onGroupAssetRediscovered", Mode::latest, Subject::asset},
        _EventRule_t{"onGroupAssetDiscovered", Mode::closesSubject, Subject::asset},
        _EventRule_t{"onGroupAssetUndiscovered", Mode::closesSubject, Subject::asset},
        _EventRule_t{"onEngineGroupByGroupPcmPowerLevels", Mode::latest, Subject::power},
        // A group's life: nothing of the group that waits before these is overtaken by a later state.
        _EventRule_t{"onGroupCreated", Mode::closesOwner, Subject::none},
        _EventRule_t{"onGroupCreateFailed", Mode::closesOwner, Subject::none},
        _EventRule_t{"onGroupDeleted", Mode::closesOwner, Subject::none},
        _EventRule_t{"onGroupConnected", Mode::closesOwner, Subject::none},
        _EventRule_t{"onGroupConnectFailed", Mode::closesOwner, Subject::none},
        _EventRule_t{"onGroupDisconnected", Mode::closesOwner, Subject::none},
        _EventRule_t{"onGroupJoined", Mode::closesOwner, Subject::none},
        _EventRule_t{"onGroupJoinFailed", Mode::closesOwner, Subject::none},
        _EventRule_t{"onGroupLeft", Mode::closesOwner, Subject::none},
        _EventRule_t{"onGroupReconfigured", Mode::closesOwner, Subject::none},
    };

    // The node a descriptor names, as the group's node table reads it; empty when it does not read.
    std::string nodeOf(const char* descriptorJson)
    {
        ConfigurationObjects::PresenceDescriptor descriptor;
        if (descriptorJson == nullptr || !descriptor.deserialize(descriptorJson))
            return std::string();
        return descriptor.identity.nodeId;
    }

    const char* subjectText(Subject subject)
    {
        switch (subject)
        {
        case Subject::receive: return "receive";
        case Subject::members: return "members";
        case Subject::asset: return "asset";
        case Subject::power: return "power";
        default: return "";
        }
    }
}

ApplicationEventBacklog::Coalescing coalescingOf(std::string_view name, const char* id, const char* text)
{
    ApplicationEventBacklog::Coalescing coalescing;
    for (const _EventRule_t& rule : kRules)
    {
        if (rule.name != name)
            continue;
        coalescing.owner = rule.subject == Subject::power || id == nullptr ? std::string() : std::string(id);
        if (rule.subject == Subject::node)
        {
            const std::string node = nodeOf(text);
            // A descriptor without a node cannot be told apart from another's: it neither replaces
            // nor closes anything.
            if (node.empty())
                return ApplicationEventBacklog::Coalescing();
            coalescing.subject = "node:" + node;
        }
        else
        {
            coalescing.subject = subjectText(rule.subject);
        }
        coalescing.mode = rule.mode;
        return coalescing;
    }
    return coalescing;
}
