// The reports a group gives the application, and its share of the application's timeline
// events. Groups keep no timeline in this engine, so timeline queries fail and events are not
// recorded.

#include "configuration/records/GroupReports.h"
#include "shared/base/Logger.h"
#include "tavric/group/Group.h"
#include "tavric/group/GroupEngine.h"

namespace
{
    const char* const TAG = "Group";
}

void Group::generateHealthReport()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    if (_receiver == nullptr)
        return;
    const std::string report = _receiver->health().serializeWrapped();
    _engine->onGroupHealthReport(_id.c_str(), report.c_str(), nullptr);
}

void Group::generateStatsReport()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    ConfigurationObjects::GroupStats stats;
    stats.id = _id;
    if (_receiver != nullptr)
    {
        stats.rxTraffic.packets = _receiver->packets();
        stats.rxTraffic.bytes = _receiver->bytes();
    }
    stats.txTraffic.packets = _txPackets;
    stats.txTraffic.bytes = _txBytes;
    const std::string report = stats.serializeWrapped();
    _engine->onGroupStatsReport(_id.c_str(), report.c_str(), nullptr);
}

void Group::generateTimelineReport(const char*)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    _engine->onGroupTimelineReportFailed(_id.c_str(), nullptr);
}

bool Group::addTimelineEvent(const char*, std::span<const uint8_t>)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    TAVRIC_LOGD(TAG, "addTimelineEvent");
    return false;
}

void Group::updateTimelineEvent(const char*, std::span<const uint8_t>)
{
    TAVRIC_LOGE(TAG, "updateTimelineEvent is not supported at this time");
}

void Group::deleteTimelineEvent(const char*) { TAVRIC_LOGE(TAG, "deleteimelineEvent is not supported at this time"); }
