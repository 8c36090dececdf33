#pragma once

// A node's identity and what it announces about itself on presence groups.

#include "configuration/base/ConfigurationObjectBase.h"
#include "configuration/group/GroupModelRules.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ConfigurationObjects
{
    class Identity : public ConfigurationObjectBase
    {
    public:
        void clear();

        void initForDocumenting() override {}

        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;

        std::string nodeId;
        std::string userId;
        std::string displayName;
        std::string avatar;
    };

    void to_json(Json& j, const Identity& p);
    void from_json(const Json& j, Identity& p);

    // A position; -999.999 in a real member means "no value".
    class Location : public ConfigurationObjectBase
    {
    public:
        static constexpr double NO_VALUE = -999.999;

        void clear();

        void initForDocumenting() override;

        uint32_t ts = 0;
        double latitude = NO_VALUE;
        double longitude = NO_VALUE;
        double altitude = NO_VALUE;
        double direction = NO_VALUE;
        double speed = NO_VALUE;
    };

    // Null unless both latitude and longitude are given.
    void to_json(Json& j, const Location& p);

    // Latitude and longitude are required: a missing one ends the read there
    // and keeps what was already read.
    void from_json(const Json& j, Location& p);

    class Connectivity : public ConfigurationObjectBase
    {
    public:
        void clear();

        void initForDocumenting() override
        {
            type = 1;
            strength = 2;
            rating = 3;
        }

        int32_t type = 0; // 0: no connectivity information
        int32_t strength = 0;
        int32_t rating = 0;
    };

    void to_json(Json& j, const Connectivity& p);

    class Power : public ConfigurationObjectBase
    {
    public:
        void clear();

        void initForDocumenting() override {}

        int32_t source = 0;
        int32_t state = 0;
        int32_t level = 0;
    };

    void to_json(Json& j, const Power& p);

    class PresenceDescriptorGroupItem : public ConfigurationObjectBase
    {
    public:
        enum StatusFlag_t : uint16_t
        {
            sfJoined = 1,
            sfConnected = 2,
            sfMuted = 4
        };

        void clear();

        void initForDocumenting() override;

        std::string groupId;
        std::string alias;
        uint16_t status = 0;
    };

    void to_json(Json& j, const PresenceDescriptorGroupItem& p);
    void from_json(const Json& j, PresenceDescriptorGroupItem& p);

    // What a node announces on its presence groups. `self` is true only in
    // the descriptor a node reports about itself to its own application; the
    // receive path forces it false for descriptors read from the network.
    class PresenceDescriptor : public ConfigurationObjectBase
    {
    public:
        PresenceDescriptor();

        void clear();

        void initForDocumenting() override;

        // False only for a null, empty or unparsable text (object untouched).
        bool deserialize(const char* text);

        std::string serialize(int indent = -1) const;

        bool self;
        uint32_t ts;         // wall-clock seconds of the announcement
        uint32_t nextUpdate; // not after ts: the node is leaving
        Identity identity;
        std::string comment;
        uint32_t disposition;
        std::vector<PresenceDescriptorGroupItem> groupAliases;
        Location location;
        std::string custom;
        bool announceOnReceive;
        Connectivity connectivity;
        Power power;
    };

    void to_json(Json& j, const PresenceDescriptor& p);
}
