// The reports the application asks of a group and its timeline operations: each queues a task of
// its own name on "engineMainQ"; a report for an unknown group answers with its failure event.

#include "shared/base/Logger.h"
#include "tavric/engine/Engine.h"

namespace
{
    constexpr const char* TAG = "Engine";

    // Gives the queued tasks a copy of the text they own, as the caller's pointer may be gone by
    // the time they run. Null becomes an empty string, which also keeps null out of the "%s" log
    // lines.
    std::string reportText(const char* text) { return text != nullptr ? text : ""; }
}

void Engine::requestGroupHealthReport(const char* id)
{
    // The failure handler takes the id as a string argument instead of capturing `id`, whose
    // pointer need not outlive this call.
    queueOnGroup(
        "requestGroupHealthReport", id, false, [](Group* group) { group->generateHealthReport(); },
        [this](const std::string& gid) {
            // Looked up when the handler runs, not when the report is asked for; with no
            // subscriber set, the failure goes unannounced.
            if (_groupSubscriber != nullptr)
            {
                _groupSubscriber->onGroupHealthReportFailed(gid.c_str(), nullptr);
            }
        });
}

void Engine::requestGroupStatsReport(const char* id)
{
    queueOnGroup(
        "requestGroupStatsReport", id, false, [](Group* group) { group->generateStatsReport(); },
        [this](const std::string& gid) {
            if (_groupSubscriber != nullptr)
            {
                _groupSubscriber->onGroupStatsReportFailed(gid.c_str(), nullptr);
            }
        });
}

void Engine::requestGroupTimelineReport(const char* id, const char* queryJson)
{
    TAVRIC_LOGD(TAG, "{%p} requestGroupTimelineReport %s", static_cast<void*>(this), reportText(id).c_str());
    // The query is copied into the task, so a null `queryJson` reaches the group as "" and not as
    // null.
    queueOnGroup(
        "requestGroupTimelineReport", id, false,
        [query = reportText(queryJson)](Group* group) { group->generateTimelineReport(query.c_str()); },
        [this](const std::string& gid) {
            if (_groupSubscriber != nullptr)
            {
                _groupSubscriber->onGroupTimelineReportFailed(gid.c_str(), nullptr);
            }
        });
}

void Engine::addGroupTimelineEvent(const char* id, const char* eventJson, Payload blob)
{
    TAVRIC_LOGD(TAG, "{%p} addGroupTimelineEvent %s", static_cast<void*>(this), reportText(id).c_str());
    // The blob is moved into the task, which then holds the payload until it has run. No
    // unknown-group handler is passed here, unlike the report requests above.
    queueOnGroup("addGroupTimelineEvent", id, false,
                 [json = reportText(eventJson), payload = std::move(blob)](Group* group) {
                     // A false return ends in a warning only; no event tells the application that
                     // nothing was recorded.
                     if (!group->addTimelineEvent(json.c_str(), payload))
                     {
                         TAVRIC_LOGW(TAG, "addGroupTimelineEvent/group '%s' keeps no timeline - event not recorded",
                                     group->getId().c_str());
                     }
                 });
}

void Engine::updateGroupTimelineEvent(const char* id, const char* eventJson, Payload blob)
{
    TAVRIC_LOGD(TAG, "{%p} updateGroupTimelineEvent %s", static_cast<void*>(this), reportText(id).c_str());
    // Text and blob travel inside the task, as in addGroupTimelineEvent().
    queueOnGroup("updateGroupTimelineEvent", id, false,
                 [json = reportText(eventJson), payload = std::move(blob)](Group* group) {
                     group->updateTimelineEvent(json.c_str(), payload);
                 });
}

void Engine::deleteGroupTimelineEvent(const char* id, const char* eventId)
{
    TAVRIC_LOGD(TAG, "{%p} deleteGroupTimelineEvent %s", static_cast<void*>(this), reportText(id).c_str());
    // A null `eventId` is passed on as an empty string.
    queueOnGroup("deleteGroupTimelineEvent", id, false,
                 [event = reportText(eventId)](Group* group) { group->deleteTimelineEvent(event.c_str()); });
}
