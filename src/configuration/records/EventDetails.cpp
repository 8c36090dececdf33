/*
 * Turns outcome records of group and bridge operations into JSON text and reads a bridge
 * configuration back from JSON. Each serializeWrapped hands its record and a fixed key name to
 * serializeWrappedObject, while the to_json beside it decides which members appear. Bridge goes
 * the other way: deserialize parses first, resets the record, then fills it.
 */
#include "configuration/records/EventDetails.h"

namespace ConfigurationObjects
{
    std::string GroupCreationDetail::serializeWrapped(int indent) const
    {
        return serializeWrappedObject(*this, "groupCreationDetail", indent);
    }

    void to_json(Json& j, const GroupCreationDetail& p) { j = Json{{"id", p.id}, {"status", enumValue(p.status)}}; }

    std::string GroupReconfigurationDetail::serializeWrapped(int indent) const
    {
        return serializeWrappedObject(*this, "groupReconfigurationDetail", indent);
    }

    void to_json(Json& j, const GroupReconfigurationDetail& p)
    {
        j = Json{{"id", p.id}, {"status", enumValue(p.status)}};
    }

    std::string GroupTxDetail::serializeWrapped(int indent) const
    {
        return serializeWrappedObject(*this, "groupTxDetail", indent);
    }

    void to_json(Json& j, const GroupTxDetail& p)
    {
        j = Json{{"id", p.id}, {"status", enumValue(p.status)}, {"localPriority", p.localPriority}, {"txId", p.txId}};
        // The extra key depends on the status: -6 adds remotePriority, -7 adds
        // nonFdxMsHangRemaining, and another status leaves the four keys above, so a reader must
        // not expect either one.
        if (p.status == GroupTxDetail::tsPriorityTooLow)
        {
            j["remotePriority"] = p.remotePriority;
        }
        else if (p.status == GroupTxDetail::tsOthersActive)
        {
            j["nonFdxMsHangRemaining"] = p.nonFdxMsHangRemaining;
        }
    }

    const char* GroupConnectionDetail::disconnectReasonName(int reason)
    {
        // The position in this array is the reason number, and the bound 5 below must grow with
        // it. Reason 2 gives "Unregistered"; -1 and 5 give "".
        static constexpr const char* names[] = {"NoReason", "NoLink", "Unregistered", "NotAllowed", "GeneralDenial"};
        return (reason >= 0 && reason < 5) ? names[reason] : "";
    }

    std::string GroupConnectionDetail::serializeWrapped(int indent) const
    {
        return serializeWrappedObject(*this, "groupConnectionDetail", indent);
    }

    void to_json(Json& j, const GroupConnectionDetail& p)
    {
        j = Json{{"id", p.id},
                 {"connectionType", enumValue(p.connectionType)},
                 {"peer", p.peer},
                 {"asFailover", p.asFailover},
                 {"reason", p.reason}};
    }

    std::string BridgeCreationDetail::serializeWrapped(int indent) const
    {
        return serializeWrappedObject(*this, "bridgeCreationDetail", indent);
    }

    void to_json(Json& j, const BridgeCreationDetail& p) { j = Json{{"id", p.id}, {"status", enumValue(p.status)}}; }

    void Bridge::clear()
    {
        id.clear();
        name.clear();
        groups.clear();
        enabled = true;
        active = true;
    }

    bool Bridge::deserialize(const char* text)
    {
        Json j;
        if (!Rules::parse(text, j))
        {
            return false;
        }
        // Resetting only after a successful parse leaves the bridge unchanged when the text is
        // refused, and keeps groups of an earlier read out of the new list.
        clear();
        getOptional("id", id, j, EMPTY_STRING);
        getOptional("name", name, j, EMPTY_STRING);
        getOptional("groups", groups, j);
        getOptional("enabled", enabled, j, true);
        getOptional("active", active, j, true);
        return true;
    }
}
