/*
 * Reads the groups array of a JSON object, all or nothing. The new list is built in a local vector
 * and replaces groups only after the last element is read, so a failed call leaves the old groups
 * in place. failure and failedGroupIndex describe the latest call.
 */
#include "configuration/service/TavricSemGroupsConfiguration.h"

namespace ConfigurationObjects
{
    bool TavricSemGroupsConfiguration::deserialize(const char* text)
    {
        failure = gcfNone;
        failedGroupIndex = -1;

        // Runs before the parse, so text nested too deeply never reaches the parser.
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
                    // Only groups already read are counted, so this is the zero-based position of
                    // the bad one: two good groups before it give 2.
                    failedGroupIndex = static_cast<int>(read.size());
                    return false;
                }
                read.push_back(std::move(group));
            }
        }
        groups = std::move(read);
        return true;
    }
}
