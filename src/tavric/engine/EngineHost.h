#pragma once

// What the engine needs of the layer that owns it. Given at construction; the owner outlives the
// engine.

#include <mutex>

class IEngineHost
{
public:
    virtual ~IEngineHost() = default;

    // The lock discovery holds over its tables.
    virtual std::recursive_mutex& discoveryLock() = 0;
    // The platform reported the application network off or on line ("engineMainQ").
    virtual void setAppNetworkOnline(bool online) = 0;
    // Logs an operation's configuration when the owner asks for its class; secrets never show.
    virtual void logArguments(const char* function, const char* cls, const char* configurationJson) = 0;
    // The engine was running and has stopped ("engineMainQ", the last task of its stop).
    virtual void engineHasStopped() = 0;
};
