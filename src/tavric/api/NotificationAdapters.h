#pragma once

// The engine's four subscribers: each event is logged, its arguments copied, and one delivery task
// named after it queued on "apiNotificationQ", which calls the same-named slot of the callback table.

#include "tavric/events/EngineNotifications.h"

class MyEngineNotifications : public IEngineNotifications
{
public:
    TAVRIC_ENGINE_EVENTS(TAVRIC_EVENT_OVERRIDE)

private:
    const char* const _tag = "MyEngineNotifications";
};

class MyGroupNotifications : public IGroupNotifications
{
public:
    TAVRIC_GROUP_EVENTS(TAVRIC_EVENT_OVERRIDE)

private:
    const char* const _tag = "MyGroupNotifications";
};

class MyBridgeNotifications : public IBridgeNotifications
{
public:
    TAVRIC_BRIDGE_EVENTS(TAVRIC_EVENT_OVERRIDE)

private:
    const char* const _tag = "MyBridgeNotifications";
};

class MyNexhubNotifications : public INexhubNotifications
{
public:
    TAVRIC_NEXHUB_EVENTS(TAVRIC_EVENT_OVERRIDE)

private:
    const char* const _tag = "MyNexhubNotifications";
};

extern MyEngineNotifications g_en;
extern MyGroupNotifications g_gn;
extern MyBridgeNotifications g_bn;
extern MyNexhubNotifications g_nhn;
