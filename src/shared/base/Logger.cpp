/*
 * Defines the global logger pointer and the parts of ILogger that need a mutex: the tag extension
 * and the line filter.
 */
#include "shared/base/Logger.h"

#include <cstring>

std::atomic<ILogger*> g_logger{nullptr};

void ILogger::setTagExtension(const char* text)
{
    std::lock_guard<std::mutex> guard(_tagExtensionLock);
    _tagExtension = text != nullptr ? text : "";
}

std::string ILogger::getTagExtension() const
{
    std::lock_guard<std::mutex> guard(_tagExtensionLock);
    return _tagExtension;
}

bool ILogger::isLogFiltered(const char* tag, const char* format)
{
    // An inactive filter costs one relaxed load and no lock.
    if (!_filterActive.load(std::memory_order_relaxed))
    {
        return false;
    }
    std::lock_guard<std::mutex> guard(_filterLock);
    for (const std::string& filter : _filters)
    {
        // An empty filter string matches whenever the tag or format is not null.
        if ((tag != nullptr && std::strstr(tag, filter.c_str()) != nullptr) ||
            (format != nullptr && std::strstr(format, filter.c_str()) != nullptr))
        {
            return true;
        }
    }
    return false;
}
