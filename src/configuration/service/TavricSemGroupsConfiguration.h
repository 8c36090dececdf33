#pragma once

#include "configuration/base/ConfigurationObjectBase.h"
#include "configuration/group/Group.h"
#include "configuration/group/GroupModelRules.h"

#include <vector>

namespace ConfigurationObjects
{
    // The semaphore service's groups document: the groups it keeps created
    // and joined. Read only.
    class TavricSemGroupsConfiguration : public ConfigurationObjectBase
    {
    public:
        // What made the last deserialize fail.
        enum Failure_t
        {
            gcfNone = 0,
            gcfUnreadableText, // null, empty or not JSON
            gcfNotAnObject,    // the document is not a JSON object
            gcfGroupsNotAnArray,
            gcfBadGroup,       // the element at failedGroupIndex is not a readable group
            gcfTooDeeplyNested // arrays and objects nest deeper than kMaxJsonNesting
        };

        // Only a document that reads whole replaces the list: a broken one
        // must never look like "no groups" (every group would be deleted).
        // An absent `groups` and an empty array do mean no groups.
        bool deserialize(const char* text);

        std::vector<Group> groups; // document order; duplicate ids kept

        Failure_t failure = gcfNone;
        int failedGroupIndex = -1; // zero-based element index when failure is gcfBadGroup
    };
}
