// The reports a group gives the application, and its share of the timeline: queries, the
// application's events and the audio events of the media paths.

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
    // Without a receiver there are no counters, and no event is raised at all.
    if (_receiver == nullptr)
        return;
    const std::string report = _receiver->health().serializeWrapped();
    _engine->onGroupHealthReport(_id.c_str(), report.c_str(), nullptr);
}

void Group::generateStatsReport()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    if (_talkers != nullptr)
        _talkers->snapshotReportedStatistics();
    ConfigurationObjects::GroupStats stats;
    stats.id = _id;
    // Unlike the health report, this one goes out without a receiver too: the receive figures then
    // keep their defaults and the transmit counters are still reported.
    if (_receiver != nullptr)
    {
        stats.rxTraffic.packets = _receiver->packets();
        stats.rxTraffic.bytes = _receiver->bytes();
        stats.rxTraffic.errors = _receiver->errors();
    }
    stats.txTraffic.packets = _txPackets;
    stats.txTraffic.bytes = _txBytes;
    const std::string report = stats.serializeWrapped();
    _engine->onGroupStatsReport(_id.c_str(), report.c_str(), nullptr);
}

void Group::generateTimelineReport(const char* queryJson)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    if (_timeline == nullptr)
    {
        // A query on a group without a timeline is answered with a failure event, so the
        // application is not left waiting.
        _engine->onGroupTimelineReportFailed(_id.c_str(), nullptr);
        return;
    }
    // Off this queue: a caller's statement runs for up to its limit. The engine relays the answer
    // back here, in order with the group's other events.
    _timeline->queryLater(queryJson != nullptr ? queryJson : "",
                          [engine = _engine, id = _id](const std::string& result) {
                              // The callback holds the engine pointer and its own copy of the id
                              // rather than the group, so the answer can be delivered without
                              // touching the group. The engine has to outlive the query.
                              engine->onGroupTimelineReport(id.c_str(), result.c_str(), nullptr);
                          });
}

bool Group::addTimelineEvent(const char* json, std::span<const uint8_t> bytes)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    TAVRIC_LOGD(TAG, "addTimelineEvent");
    if (_timeline == nullptr)
    {
        // False means only that the group has no timeline; true means the event was handed to
        // commit, whose outcome is not looked at.
        return false;
    }
    const ReferencePtr<TimelineEvent> event =
        _timeline->allocateEvent(ConfigurationObjects::TimelineEvent::etApplication, TimelineEvent::atNone,
                                 ConfigurationObjects::TimelineEvent::dirApplication, 0);
    event->setJsonAttachment(json);
    // An empty span leaves the event without a blob attachment.
    if (!bytes.empty())
    {
        event->setBlobAttachment(bytes.data(), bytes.size());
    }
    // Both attachments are set by now, so the commit covers them.
    event->markDirty();
    event->commit();
    return true;
}

// Returns a prepared event that is neither marked dirty nor committed; that is left to the caller,
// who must also expect null when the group has no timeline.
ReferencePtr<TimelineEvent> Group::allocateAudioEvent(ConfigurationObjects::TimelineEvent::Direction_t direction)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    if (_timeline == nullptr)
    {
        return nullptr;
    }
    const ConfigurationObjects::EnginePolicy& policy = _engine->getPolicy();
    // Megabytes are decimal here: 10 gives 10000000 bytes. A negative setting becomes 0 before the
    // cast to an unsigned size, where it would turn into an enormous limit.
    const size_t limitBytes = static_cast<size_t>(std::max(policy.timelines.maxAudioEventMemMb, 0)) * 1000000u;
    // With recording off the event is still created, only with the attachment type atNone.
    ReferencePtr<TimelineEvent> event = _timeline->allocateEvent(
        ConfigurationObjects::TimelineEvent::etAudio,
        _cfg.timeline.recordAudio ? TimelineEvent::atAudio : TimelineEvent::atNone, direction, limitBytes);
    event->setGroupInfo(_id, _cfg.name);
    // An event may come without an audio buffer, and then there is no format to set.
    if (AudioRecordingBuffer* buffer = event->getAudioBuffer())
    {
        // The format goes first: a length in milliseconds stands for a number of samples only once
        // rate and channels are known.
        buffer->setFormat(policy.audio.internalRate, policy.audio.internalChannels);
        // Zero or a negative time leaves the buffer's size unfixed, and the test also keeps
        // negative values out of the unsigned cast.
        if (_cfg.timeline.maxAudioTimeMs > 0)
            buffer->fixSize(static_cast<uint32_t>(_cfg.timeline.maxAudioTimeMs));
    }
    return event;
}

void Group::announceTimelineEvent(TimelineEvent* event, bool started)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    if (_timeline != nullptr)
    {
        // The notification carries the event's JSON as it is at this moment; announcing does not
        // commit the event. Without a timeline the event pointer is not touched.
        _timeline->fireEventNotification(started ? Timeline::entStarted : Timeline::entUpdated,
                                         event->toJsonString(false));
    }
}

void Group::updateTimelineEvent(const char*, std::span<const uint8_t>)
{
    TAVRIC_LOGE(TAG, "updateTimelineEvent is not supported at this time");
}

void Group::deleteTimelineEvent(const char*) { TAVRIC_LOGE(TAG, "deleteimelineEvent is not supported at this time"); }
