#pragma once

#include <string>

#include "configuration/Group.h"
#include "shared/ReferenceCountedObject.h"

// The engine's record of one group: what the engine itself reads and the two delivery flags it
// keeps. Joining, media and presence come with the group object proper.
class Group : public ReferenceCountedObject
{
public:
    Group(std::string id, ConfigurationObjects::Group::Type_t type)
        : _id(std::move(id))
        , _type(type)
    {
    }

    const std::string& getId() const { return _id; }
    ConfigurationObjects::Group::Type_t getType() const { return _type; }
    void performHousekeeping() {}

    // Read and written by the engine on "engineMainQ" only.
    bool joinedNotified = false;
    bool txStartedNotified = false;

private:
    std::string _id;
    ConfigurationObjects::Group::Type_t _type;
};
