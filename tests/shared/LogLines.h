#pragma once

// Searches the lines of the shared recording logger ("<letter>/<tag>: <message>").

#include <string>
#include <vector>

#include "shared/RecordingLogger.h"

// The lines from index `from` on that start with the prefix and contain the text.
inline std::vector<std::string> findLines(RecordingLogger& logger, const std::string& prefix,
                                          const std::string& text = "", size_t from = 0)
{
    std::vector<std::string> found;
    const std::vector<std::string> lines = logger.lines();
    for (size_t i = from; i < lines.size(); ++i)
    {
        if (lines[i].compare(0, prefix.size(), prefix) == 0 && lines[i].find(text) != std::string::npos)
            found.push_back(lines[i]);
    }
    return found;
}
