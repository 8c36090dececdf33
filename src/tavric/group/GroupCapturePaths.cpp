/*
 * Builds capture file paths from a group id and a prefix: the id is altered until it fits, a bad
 * prefix is refused.
 */
#include "tavric/group/GroupCapturePaths.h"

#include "shared/util/Utils.h"

namespace GroupCapturePaths
{
    std::string directoryComponent(const std::string& groupId)
    {
        std::string component = Utils::makeValidTavricId(groupId.c_str());
        // An empty component would put the files straight into the capture directory.
        if (component.empty())
            return "_";
        // An id of ".." would otherwise name the parent directory.
        if (component[0] == '.')
            component[0] = '_';
        return component;
    }

    bool isSafePrefix(const std::string& prefix)
    {
        return prefix.find('/') == std::string::npos && prefix.find('\\') == std::string::npos &&
               prefix.find("..") == std::string::npos;
    }

    std::string filePath(const std::string& dataDirectory, const std::string& groupId, const std::string& prefix,
                         const char* suffix)
    {
        if (!isSafePrefix(prefix))
            return {};
        return dataDirectory + "/capture/" + directoryComponent(groupId) + "/" + prefix + suffix;
    }
}
