#pragma once

#include <string>

// Where a group's packet capture files go: <dataDirectory>/capture/<group id>/<prefix>rx.pcap.
// Group ids come from configuration files and from discovered assets, so neither the id nor the
// prefix may lead out of the capture directory.
namespace GroupCapturePaths
{
    // The id as a single path component: unsafe characters become '_', and so does a leading '.'.
    std::string directoryComponent(const std::string& groupId);
    // False for a prefix with a path separator or "..".
    bool isSafePrefix(const std::string& prefix);
    // The file path, or empty when the prefix is unsafe.
    std::string filePath(const std::string& dataDirectory, const std::string& groupId, const std::string& prefix,
                         const char* suffix);
}
