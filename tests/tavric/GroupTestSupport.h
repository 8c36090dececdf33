#pragma once

// A group-event subscriber for tests: records every event with its texts and received bytes,
// and waits for the ones a test expects.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tavric/events/EngineNotifications.h"

struct GroupEvent
{
    std::string name;
    std::string id;
    std::string text;
    std::string bytes;
};

class GroupEventRecorder : public IGroupNotifications
{
public:
#define REC2(e)                                                                                                        \
    void e(const char* id, const char* d) override { add({#e, id, d != nullptr ? d : "", ""}); }
#define REC3(e)                                                                                                        \
    void e(const char* id, const char* t, const char*) override { add({#e, id, t != nullptr ? t : "", ""}); }
    // clang-format off
    REC2(onGroupCreated) REC2(onGroupCreateFailed) REC2(onGroupDeleted) REC2(onGroupConnected)
    REC2(onGroupConnectFailed) REC2(onGroupDisconnected) REC2(onGroupJoined) REC2(onGroupJoinFailed)
    REC2(onGroupLeft) REC2(onGroupTxStarted) REC2(onGroupTxEnded) REC2(onGroupTxFailed)
    REC2(onGroupTxUsurpedByPriority) REC2(onGroupMaxTxTimeExceeded) REC2(onGroupRxStarted) REC2(onGroupRxEnded)
    REC3(onGroupRxSpeakersChanged) REC2(onGroupRxMuted) REC2(onGroupRxUnmuted) REC2(onGroupTxMuted)
    REC2(onGroupTxUnmuted) REC3(onGroupNodeDiscovered) REC3(onGroupNodeRediscovered)
    REC3(onGroupNodeUndiscovered) REC3(onGroupAssetDiscovered) REC3(onGroupAssetRediscovered)
    REC3(onGroupAssetUndiscovered) REC2(onGroupBlobSent) REC2(onGroupBlobSendFailed) REC2(onGroupRtpSent)
    REC2(onGroupRtpSendFailed) REC2(onGroupRawSent) REC2(onGroupRawSendFailed)
    REC3(onGroupTimelineEventStarted) REC3(onGroupTimelineEventUpdated) REC3(onGroupTimelineEventEnded)
    REC3(onGroupTimelineReport) REC2(onGroupTimelineReportFailed) REC3(onGroupTimelineGroomed)
    REC3(onGroupHealthReport) REC2(onGroupHealthReportFailed) REC3(onGroupStatsReport)
    REC2(onGroupStatsReportFailed) REC3(onGroupRxDtmf) REC2(onGroupReconfigured)
    REC2(onGroupReconfigurationFailed)
#undef REC2
#undef REC3
    void onGroupMembershipCountChanged(const char* id, size_t, const char*) override
    {
        add({"onGroupMembershipCountChanged", id, "", ""});
    }
    void onGroupBlobReceived(const char* id, const char* info, const uint8_t* b, size_t n, const char*) override
    {
        add({"onGroupBlobReceived", id, info, std::string(reinterpret_cast<const char*>(b), n)});
    }
    void onGroupRtpReceived(const char* id, const char* header, const uint8_t* b, size_t n, const char*) override
    {
        add({"onGroupRtpReceived", id, header, std::string(reinterpret_cast<const char*>(b), n)});
    }
    void onGroupRawReceived(const char* id, const uint8_t* b, size_t n, const char*) override
    {
        add({"onGroupRawReceived", id, "", std::string(reinterpret_cast<const char*>(b), n)});
    }
    void onGroupRxVolumeChanged(const char* id, int, int, const char*) override
    {
        add({"onGroupRxVolumeChanged", id, "", ""});
    }
    // clang-format on

    // The first event that matches, waiting up to 5 s for it.
    bool waitFor(const std::function<bool(const GroupEvent&)>& match, GroupEvent* found = nullptr)
    {
        std::unique_lock<std::mutex> guard(_lock);
        const bool ok = _changed.wait_for(guard, std::chrono::seconds(5), [&] {
            for (const GroupEvent& e : _events)
            {
                if (match(e))
                {
                    if (found != nullptr)
                        *found = e;
                    return true;
                }
            }
            return false;
        });
        return ok;
    }
    bool waitFor(const std::string& name, const std::string& id)
    {
        return waitFor([&](const GroupEvent& e) { return e.name == name && e.id == id; });
    }
    bool find(const std::string& name, const std::string& id, GroupEvent* found)
    {
        return waitFor([&](const GroupEvent& e) { return e.name == name && e.id == id; }, found);
    }
    std::vector<GroupEvent> all()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _events;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(_lock);
        _events.clear();
    }
    // The names of the events of one group, in order, leaving out presence and health upkeep.
    static std::vector<std::string> namesOf(const std::vector<GroupEvent>& events, const std::string& id)
    {
        std::vector<std::string> names;
        for (const GroupEvent& e : events)
        {
            if (e.id == id && e.name.rfind("onGroupNode", 0) != 0 && e.name != "onGroupHealthReport")
                names.push_back(e.name);
        }
        return names;
    }
    size_t count(const std::string& name)
    {
        std::lock_guard<std::mutex> guard(_lock);
        size_t n = 0;
        for (const GroupEvent& e : _events)
            n += e.name == name ? 1 : 0;
        return n;
    }

private:
    void add(GroupEvent e)
    {
        std::lock_guard<std::mutex> guard(_lock);
        _events.push_back(std::move(e));
        _changed.notify_all();
    }
    std::mutex _lock;
    std::condition_variable _changed;
    std::vector<GroupEvent> _events;
};
