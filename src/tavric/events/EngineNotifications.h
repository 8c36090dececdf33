#pragma once

// The four interfaces through which the engine reports its events, each with one subscriber. Their
// operations, shapes and order are those of the event list.

#include "tavric/events/TavricEventList.h"

class IEngineNotifications
{
public:
    virtual ~IEngineNotifications() = default;
    TAVRIC_ENGINE_EVENTS(TAVRIC_EVENT_PURE)
};

class IGroupNotifications
{
public:
    virtual ~IGroupNotifications() = default;
    TAVRIC_GROUP_EVENTS(TAVRIC_EVENT_PURE)
};

class IBridgeNotifications
{
public:
    virtual ~IBridgeNotifications() = default;
    TAVRIC_BRIDGE_EVENTS(TAVRIC_EVENT_PURE)
};

class INexhubNotifications
{
public:
    virtual ~INexhubNotifications() = default;
    TAVRIC_NEXHUB_EVENTS(TAVRIC_EVENT_PURE)
};
