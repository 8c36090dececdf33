#pragma once

// Where timelines and their store report events and grooming (the engine, which relays them on
// its main queue). The extra text is always null here.
class IGroupTimelineEventNotifier
{
public:
    virtual ~IGroupTimelineEventNotifier() = default;
    virtual void onGroupTimelineEventStarted(const char* groupId, const char* eventJson, const char* extra) = 0;
    virtual void onGroupTimelineEventUpdated(const char* groupId, const char* eventJson, const char* extra) = 0;
    virtual void onGroupTimelineEventEnded(const char* groupId, const char* eventJson, const char* extra) = 0;
    virtual void onGroupTimelineGroomed(const char* groupId, const char* groomJson, const char* extra) = 0;
};
