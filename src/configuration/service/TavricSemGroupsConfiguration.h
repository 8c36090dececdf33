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
        bool deserialize(const char* text)
        {
            failure = gcfNone;
            failedGroupIndex = -1;

            if (text != nullptr && !jsonNestingWithinLimit(text))
            {
                failure = gcfTooDeeplyNested;
                return false;
            }
            Json j;
            if (!Rules::parse(text, j))
            {
                failure = gcfUnreadableText;
                return false;
            }
            if (!j.is_object())
            {
                failure = gcfNotAnObject;
                return false;
            }

            std::vector<Group> read;
            if (const Json* list = Rules::member(j, "groups"))
            {
                if (!list->is_array())
                {
                    failure = gcfGroupsNotAnArray;
                    return false;
                }
                read.reserve(list->size());
                for (const Json& element : *list)
                {
                    Group group;
                    try
                    {
                        if (!element.is_object())
                        {
                            throw std::invalid_argument("group is not an object");
                        }
                        from_json(element, group);
                    }
                    catch (...)
                    {
                        failure = gcfBadGroup;
                        failedGroupIndex = static_cast<int>(read.size());
                        return false;
                    }
                    read.push_back(std::move(group));
                }
            }
            groups = std::move(read);
            return true;
        }

        std::vector<Group> groups; // document order; duplicate ids kept

        Failure_t failure = gcfNone;
        int failedGroupIndex = -1; // zero-based element index when failure is gcfBadGroup
    };
}
