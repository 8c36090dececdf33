/*
 * Reads and writes a node's presence: who it is, where it is, its groups, and its connectivity and
 * power. The descriptor owns the smaller records and works through their from_json and to_json,
 * except that it reads connectivity and power field by field. Reading clears before filling, so a
 * reused object keeps nothing from earlier text. Writing is not a mirror of memory: a location,
 * connectivity or power record without its key values becomes null, and some optional keys are
 * left out.
 */
#include "configuration/records/PresenceDescriptor.h"

namespace ConfigurationObjects
{
    void Identity::clear()
    {
        nodeId.clear();
        userId.clear();
        displayName.clear();
        avatar.clear();
    }

    void to_json(Json& j, const Identity& p)
    {
        j = Json{{"nodeId", p.nodeId}, {"userId", p.userId}, {"displayName", p.displayName}, {"avatar", p.avatar}};
    }

    void from_json(const Json& j, Identity& p)
    {
        p.clear();
        getOptional("nodeId", p.nodeId, j, EMPTY_STRING);
        getOptional("userId", p.userId, j, EMPTY_STRING);
        getOptional("displayName", p.displayName, j, EMPTY_STRING);
        getOptional("avatar", p.avatar, j, EMPTY_STRING);
    }

    bool Identity::deserialize(const char* text)
    {
        Json j;
        // A parse failure returns before from_json clears the record, so the old identity survives
        // it.
        if (!Rules::parse(text, j))
        {
            return false;
        }
        from_json(j, *this);
        return true;
    }

    std::string Identity::serialize(int indent) const { return serializeObject(*this, indent); }

    void Location::clear()
    {
        // Zero means "not given" for ts, but the measurements use NO_VALUE, since 0 is a real
        // latitude, altitude or speed.
        ts = 0;
        latitude = NO_VALUE;
        longitude = NO_VALUE;
        altitude = NO_VALUE;
        direction = NO_VALUE;
        speed = NO_VALUE;
    }

    void Location::initForDocumenting()
    {
        ts = 123456;
        latitude = 123.456;
        longitude = 456.789;
        altitude = 123.0;
        direction = 1.0;
        speed = 1234.0;
    }

    void to_json(Json& j, const Location& p)
    {
        // A position needs both coordinates. With one missing the whole record becomes null, and a
        // ts, altitude, direction or speed that was set is dropped with it.
        if (p.latitude == Location::NO_VALUE || p.longitude == Location::NO_VALUE)
        {
            j = nullptr;
            return;
        }
        j = Json{{"latitude", p.latitude}, {"longitude", p.longitude}};
        if (p.ts != 0)
        {
            j["ts"] = p.ts;
        }
        if (p.altitude != Location::NO_VALUE)
        {
            j["altitude"] = p.altitude;
        }
        if (p.direction != Location::NO_VALUE)
        {
            j["direction"] = p.direction;
        }
        if (p.speed != Location::NO_VALUE)
        {
            j["speed"] = p.speed;
        }
    }

    // Throws std::invalid_argument when a coordinate is missing or not a number, so callers must
    // be ready to catch it. Altitude, direction and speed are optional and fall back to NO_VALUE.
    void from_json(const Json& j, Location& p)
    {
        p.clear();
        getOptional("ts", p.ts, j, 0u);
        // Each pair joins a key with a pointer into p, so the copy made by the loop still writes
        // to the record. Latitude comes first: for {"latitude": 10} it is set to 10 before the
        // missing longitude throws, and p stays partly filled.
        for (auto [key, field] : {std::pair{"latitude", &p.latitude}, std::pair{"longitude", &p.longitude}})
        {
            const Json* v = Rules::member(j, key);
            if (v == nullptr || !v->is_number())
            {
                throw std::invalid_argument(std::string("location without ") + key);
            }
            *field = v->get<double>();
        }
        getOptional("altitude", p.altitude, j, Location::NO_VALUE);
        getOptional("direction", p.direction, j, Location::NO_VALUE);
        getOptional("speed", p.speed, j, Location::NO_VALUE);
    }

    void Connectivity::clear()
    {
        type = 0;
        strength = 0;
        rating = 0;
    }

    void to_json(Json& j, const Connectivity& p)
    {
        // Type 0 stands for no connectivity, whatever strength and rating hold.
        if (p.type == 0)
        {
            j = nullptr;
            return;
        }
        j = Json{{"type", p.type}, {"strength", p.strength}, {"rating", p.rating}};
    }

    void Power::clear()
    {
        source = 0;
        state = 0;
        level = 0;
    }

    void to_json(Json& j, const Power& p)
    {
        // One zero among the three is enough for null: source 1, state 2 and level 0 are not
        // written as an object.
        if (p.source == 0 || p.state == 0 || p.level == 0)
        {
            j = nullptr;
            return;
        }
        j = Json{{"source", p.source}, {"state", p.state}, {"level", p.level}};
    }

    void PresenceDescriptorGroupItem::clear()
    {
        groupId.clear();
        alias.clear();
        status = 0;
    }

    void PresenceDescriptorGroupItem::initForDocumenting()
    {
        groupId = "{123-456}";
        alias = "MYALIAS";
        status = 0;
    }

    void to_json(Json& j, const PresenceDescriptorGroupItem& p)
    {
        j = Json{{"groupId", p.groupId}, {"alias", p.alias}, {"status", p.status}};
    }

    void from_json(const Json& j, PresenceDescriptorGroupItem& p)
    {
        p.clear();
        getOptional("groupId", p.groupId, j, EMPTY_STRING);
        getOptional("alias", p.alias, j, EMPTY_STRING);
        getOptional("status", p.status, j, uint16_t(0));
    }

    PresenceDescriptor::PresenceDescriptor() { clear(); }

    void PresenceDescriptor::clear()
    {
        self = false;
        ts = 0;
        nextUpdate = 0;
        identity.clear();
        comment.clear();
        disposition = 0;
        groupAliases.clear();
        location.clear();
        custom.clear();
        announceOnReceive = false;
        connectivity.clear();
        power.clear();
    }

    void PresenceDescriptor::initForDocumenting()
    {
        // Clearing first keeps repeated calls from piling up sample items in groupAliases.
        // Identity and power are not given samples below, so they stay empty and power is written
        // as null.
        clear();
        self = true;
        ts = 123;
        nextUpdate = 0;
        comment = "This is a comment";
        disposition = 123;
        PresenceDescriptorGroupItem item;
        item.initForDocumenting();
        groupAliases.push_back(item);
        location.initForDocumenting();
        custom = "{}";
        announceOnReceive = true;
        connectivity.initForDocumenting();
    }

    bool PresenceDescriptor::deserialize(const char* text)
    {
        Json j;
        if (!Rules::parse(text, j))
        {
            return false;
        }
        // Comes after the parse, so refused text leaves the descriptor as it was. From here on the
        // old content is gone, and keys absent from the text end at their defaults.
        clear();
        getOptional("self", self, j, false);
        getOptional("ts", ts, j, 0u);
        getOptional("nextUpdate", nextUpdate, j, 0u);
        if (const Json* v = Rules::member(j, "identity"))
        {
            from_json(*v, identity);
        }
        getOptional("comment", comment, j, EMPTY_STRING);
        getOptional("disposition", disposition, j, 0u);
        // A groupAliases value that is not an array is passed over, which leaves the list empty.
        if (const Json* v = Rules::member(j, "groupAliases"); v != nullptr && v->is_array())
        {
            for (const Json& element : *v)
            {
                // The item is added first and filled in place, which avoids a copy; items keep the
                // order of the text, and repeated group ids are not merged.
                groupAliases.emplace_back();
                from_json(element, groupAliases.back());
            }
        }
        if (const Json* v = Rules::member(j, "location"))
        {
            // A location without usable coordinates must not cost the rest of the descriptor.
            // Whatever was read before the throw stays in memory, but with a coordinate still at
            // NO_VALUE to_json writes the location as null. Other exception types pass through to
            // the caller.
            try
            {
                from_json(*v, location);
            }
            catch (const std::invalid_argument&)
            {}
        }
        getOptional("custom", custom, j, EMPTY_STRING);
        getOptional("announceOnReceive", announceOnReceive, j, false);
        if (const Json* v = Rules::member(j, "connectivity"))
        {
            getOptional("type", connectivity.type, *v, 0);
            getOptional("strength", connectivity.strength, *v, 0);
            getOptional("rating", connectivity.rating, *v, 0);
        }
        if (const Json* v = Rules::member(j, "power"))
        {
            getOptional("source", power.source, *v, 0);
            getOptional("state", power.state, *v, 0);
            getOptional("level", power.level, *v, 0);
        }
        return true;
    }

    void to_json(Json& j, const PresenceDescriptor& p)
    {
        // Made an array at once so that a descriptor without groups is written with [] and not
        // null.
        Json items = Json::array();
        for (const PresenceDescriptorGroupItem& item : p.groupAliases)
        {
            Json element;
            to_json(element, item);
            items.push_back(std::move(element));
        }
        // These start as null, and the calls below either fill them or set null again, so the four
        // keys are present in the output even when there is nothing to tell.
        Json identity;
        Json location;
        Json connectivity;
        Json power;
        to_json(identity, p.identity);
        to_json(location, p.location);
        to_json(connectivity, p.connectivity);
        to_json(power, p.power);
        j = Json{{"announceOnReceive", p.announceOnReceive},
                 {"comment", p.comment},
                 {"connectivity", std::move(connectivity)},
                 {"custom", p.custom},
                 {"disposition", p.disposition},
                 {"groupAliases", std::move(items)},
                 {"identity", std::move(identity)},
                 {"location", std::move(location)},
                 {"nextUpdate", p.nextUpdate},
                 {"power", std::move(power)},
                 {"ts", p.ts}};
        // Written only when true; deserialize takes a missing "self" as false, so the value
        // survives a round trip.
        if (p.self)
        {
            j["self"] = true;
        }
    }

    std::string PresenceDescriptor::serialize(int indent) const { return serializeObject(*this, indent); }
}
