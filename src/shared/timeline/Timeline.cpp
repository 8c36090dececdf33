/*
 * Keeps the list of a group's active events and the means to create, find, save and drop them.
 * allocateEvent() fills in a new event and lists it, save() runs through the list, and
 * abandonEvent() takes an event off it. The recursive lock covers the list and the _saved flag,
 * which lets save() return early while nothing has changed. Settings are read without the lock, so
 * configure() has to come before other threads use the timeline.
 */
#include "shared/timeline/Timeline.h"

#include <strings.h>

#include "shared/base/Logger.h"
#include "shared/base/UtilsBasics.h"
#include "shared/timeline/IGroupTimelineEventNotifier.h"
#include "shared/timeline/StorageFailures.h"
#include "shared/timeline/TimelineStorage.h"
#include "shared/util/Utils.h"

namespace
{
    constexpr const char* TAG = "Timeline";

    using Guard = std::lock_guard<std::recursive_mutex>;
}

Timeline::Timeline(std::string groupId, std::string groupName)
    : _groupId(std::move(groupId)), _groupName(std::move(groupName))
{}

Timeline::~Timeline()
{
    Guard guard(_lock);
    _events.clear();
}

// Needs both a certificate and a key as well as signing not being disabled; whether the two texts
// are usable is not checked here.
bool Timeline::signingAllowed() const
{
    return !_settings.signingDisabled && !_settings.certificate.empty() && !_settings.key.empty();
}

ReferencePtr<TimelineEvent> Timeline::allocateEvent(TimelineEvent::EventType_t type,
                                                    TimelineEvent::AttachmentType_t attachmentType, uint32_t direction,
                                                    size_t limitBytes)
{
    requestGroupDirectory();
    auto event = makeReferenced<TimelineEvent>();
    const std::string id = Utils::makeUuidString();
    const std::string uri =
        "file://" + _settings.groupDirectory + "/" + id + (attachmentType == TimelineEvent::atAudio ? ".wav" : ".json");
    event->initialize(this, type, attachmentType, id, Utils::getWallclockMs(), uri);
    event->thisNodeId.set(_settings.thisNodeId);
    event->direction.set(direction);
    event->groupId.set(_groupId);
    event->groupName.set(_groupName);
    if (attachmentType == TimelineEvent::atAudio)
    {
        // The format is not set here; until setFormat() gives the buffer a sampling rate, its
        // growth step is 0 samples.
        auto buffer = makeReferenced<AudioRecordingBuffer>();
        buffer->setQuotaManager(_settings.quotaManager);
        buffer->setEventLimitBytes(limitBytes);
        event->setAttachment(std::move(buffer));
    }
    Guard guard(_lock);
    // Listed only once it is filled in, so other threads do not find a half-made event. Clearing
    // _saved under the same lock makes the next save() visit it.
    _events.push_back(event);
    _saved = false;
    return event;
}

void Timeline::requestGroupDirectory()
{
    // exchange() returns true while an earlier request is still open, so events created in quick
    // succession share one making. With no directory the flag is left untouched.
    if (_settings.groupDirectory.empty() || _directoryRequested->exchange(true))
    {
        return;
    }
    // Captures copies and shared pointers rather than this, since it may run after the timeline is
    // gone. The flag is lowered when the making ends or is refused; otherwise no later event could
    // ask again.
    auto make = [directory = _settings.groupDirectory, requested = _directoryRequested,
                 failures = _settings.failures] {
        const TimelineStorage::WriteResult result = TimelineStorage::makeGroupDirectory(directory);
        // Reported apart from the overall result, so a root that was made is noted even when the
        // making then fails.
        if (failures != nullptr && result.madeRoot)
        {
            failures->rootMade();
        }
        if (!result.ok())
        {
            if (failures != nullptr)
            {
                failures->directoryNotMade(result.reason());
            }
            else
            {
                TAVRIC_LOGE(TAG, "cannot create '%s': %s", directory.c_str(), result.reason().c_str());
            }
        }
        *requested = false;
    };
    // Dropped, it costs nothing: every event file makes its directory when it is missing.
    if (!TimelineStorage::writeLater(_settings.diskWriter, "group directory", _settings.groupDirectory,
                                     _settings.groupDirectory.size(), std::move(make)))
    {
        *_directoryRequested = false;
    }
}

// Ids match regardless of letter case. The caller's own reference keeps the event alive even if it
// is abandoned meanwhile; null means no listed event has that id.
ReferencePtr<TimelineEvent> Timeline::getActiveEvent(const std::string& eventId)
{
    Guard guard(_lock);
    for (const auto& event : _events)
    {
        if (strcasecmp(event->getId().c_str(), eventId.c_str()) == 0)
        {
            return event;
        }
    }
    return nullptr;
}

// Compares addresses, not ids, and does nothing for an event no longer listed. This drops only the
// list's reference.
void Timeline::abandonEvent(TimelineEvent* event)
{
    Guard guard(_lock);
    _events.remove_if([event](const ReferencePtr<TimelineEvent>& listed) { return listed.get() == event; });
}

// Runs on the caller's thread without taking the lock. The strings are passed as pointers into
// objects of this call, so they hold only until the notifier returns.
void Timeline::fireEventNotification(EventNotificationType_t kind, const std::string& eventJson)
{
    IGroupTimelineEventNotifier* notifier = _settings.notifier;
    if (notifier == nullptr)
    {
        return;
    }
    switch (kind)
    {
    case entStarted: notifier->onGroupTimelineEventStarted(_groupId.c_str(), eventJson.c_str(), nullptr); break;
    case entUpdated: notifier->onGroupTimelineEventUpdated(_groupId.c_str(), eventJson.c_str(), nullptr); break;
    case entEnded: notifier->onGroupTimelineEventEnded(_groupId.c_str(), eventJson.c_str(), nullptr); break;
    }
}

void Timeline::onEventCommitted(TimelineEvent* event, const std::string& endJson)
{
    fireEventNotification(entEnded, endJson);
    abandonEvent(event);
}

void Timeline::markDirty()
{
    Guard guard(_lock);
    _saved = false;
}

bool Timeline::save()
{
    Guard guard(_lock);
    // Without a directory, or with nothing changed since the last full save, this counts as
    // success.
    if (_settings.groupDirectory.empty() || _saved)
    {
        return true;
    }
    bool allSaved = true;
    for (const auto& event : _events)
    {
        // save() stands left of && so that it still runs for the remaining events after one has
        // failed.
        allSaved = event->save() && allSaved;
    }
    // After a failure the flag stays false, so the next call tries the listed events again.
    _saved = allSaved;
    return allSaved;
}

size_t Timeline::activeEventCount()
{
    Guard guard(_lock);
    return _events.size();
}
