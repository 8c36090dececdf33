#pragma once

// What the engine needs of the layer that owns it. Given at construction; the owner outlives the
// engine.

struct DiscoveryProcessState;

class IEngineHost
{
public:
    virtual ~IEngineHost() = default;

    // The discovery lock over its tables and the process's configuration fetches.
    virtual DiscoveryProcessState& discoveryState() = 0;
    // The platform reported the application network off or on line ("engineMainQ").
    virtual void setAppNetworkOnline(bool online) = 0;
    // Logs an operation's configuration when the owner asks for its class; secrets never show.
    virtual void logArguments(const char* function, const char* cls, const char* configurationJson) = 0;
    // The engine was running and has stopped ("engineMainQ", the last task of its stop).
    virtual void engineHasStopped() = 0;
};
