#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "configuration/records/TimelineEventTypes.h"
#include "shared/base/ReferenceCountedObject.h"
#include "shared/base/ReferencePtr.h"
#include "shared/runtime/DiskWriter.h"
#include "shared/timeline/AudioRecordingBuffer.h"
#include "shared/timeline/TimelineIndex.h"
#include "shared/timeline/TimelineStorage.h"

class IGroupTimelineEventNotifier;
class StorageFailures;
class TaskExecutor;
class Timeline;
struct sqlite3;

// One entry of a group's timeline: a stretch of received or transmitted speech, or an event the
// application added. It saves itself as a file in the group's directory (WAVE with the samples
// and the JSON inside, or JSON), signed unless the policy says otherwise, and as an index row.
// Changed by the group on "engineMainQ"; the signed WAVE write and the index write run on the
// timeline's storage queue.
class TimelineEvent : public ReferenceCountedObject
{
public:
    using EventType_t = ConfigurationObjects::TimelineEvent::EventType_t;

    enum AttachmentType_t : uint32_t
    {
        atAudio = 1,
        atNone = 6
    };

    // A value written under its key only once set.
    template <typename T>
    struct OptionalValue
    {
        explicit OptionalValue(const char* jsonKey) : key(jsonKey) {}
        void set(T newValue)
        {
            value = std::move(newValue);
            isSet = true;
        }
        void clear()
        {
            value = T{};
            isSet = false;
        }
        const char* const key;
        T value{};
        bool isSet = false;
    };

    TimelineEvent() = default;
    ~TimelineEvent() override = default;

    // Set by the timeline when it allocates the event.
    void initialize(Timeline* timeline, EventType_t type, AttachmentType_t attachmentType, std::string id,
                    uint64_t started, std::string uri);

    void setThisNodeId(const std::string& id);
    void setGroupInfo(const std::string& groupId, const std::string& groupName);
    void setAlias(const std::string& alias);
    void setNodeId(const std::string& nodeId);
    // Events without audio only; text that is not JSON changes nothing.
    void setJsonAttachment(const char* text);
    void setBlobAttachment(const uint8_t* bytes, size_t length);
    void setAttachment(ReferencePtr<AudioRecordingBuffer> buffer);
    void writeAudio(const int16_t* samples, size_t count);
    void markDirty();

    // Ends the event: stamps it, saves it, and hands it back to its timeline, which reports the
    // end. When the file was not stored (the writer dropped it, or the disk refused it before the
    // end went out) the end says so: "stored" false and "notStoredReason" in words. A disk that
    // refuses the file after the end went out is reported through an update of the same shape.
    void commit();
    // Hands the event's file to the store's disk writer, whose write is followed by the index row
    // (an open audio event has no file yet and writes its row alone). False when the save went
    // nowhere: a URI that is not a file, or a writer too far behind the disk, which drops it and
    // counts it; then the event is neither on disk nor in the index. A signing failure still writes
    // the file unsigned. A file the disk refuses is counted by the store and gets no row.
    bool save();
    // Marks an event's JSON as not stored, for the reason given in words.
    static void markNotStored(nlohmann::json& event, const std::string& reason);

    nlohmann::json toJson();
    std::string toJsonString(bool wrapped);
    bool fromJson(const nlohmann::json& event);
    // Reads a stored document ({"tavricEvent": {...}}); a refusal leaves the event cleared.
    bool deserialize(const char* text);
    void clearContent();

    const std::string& getId() const { return _id; }
    EventType_t getType() const { return _type; }
    AttachmentType_t getAttachmentType() const { return _attachmentType; }
    uint64_t getStarted() const { return _started; }
    uint64_t getEnded() const { return _ended; }
    bool isInProgress() const { return _inProgress; }
    bool isSaved() const { return _saved; }
    const std::string& getUri() const { return _uri; }
    bool isArchived() const { return _archived; }
    const nlohmann::json& documentAsRead() const { return _documentAsRead; }
    AudioRecordingBuffer* getAudioBuffer() const { return _attachment.get(); }
    // The index row of this event with its stored form.
    TimelineIndex::Row indexRow(const std::string& stored) const;

    OptionalValue<std::string> thisNodeId{"thisNodeId"};
    OptionalValue<uint32_t> direction{"direction"};
    OptionalValue<std::string> groupId{"groupId"};
    OptionalValue<std::string> groupName{"groupName"};
    OptionalValue<std::string> alias{"alias"};
    OptionalValue<std::string> nodeId{"nodeId"};
    OptionalValue<uint16_t> rxTxFlags{"rxTxFlags"};
    OptionalValue<uint16_t> rxTxPriority{"rxTxPriority"};
    OptionalValue<uint16_t> rxTxSubchannelTag{"rxTxSubchannelTag"};
    OptionalValue<uint32_t> txId{"txId"};
    OptionalValue<nlohmann::json> jsonAttachment{"jsonAttachment"};

private:
    // Where the event's index row goes; nowhere without a database.
    struct IndexTarget
    {
        sqlite3* database = nullptr;
        TaskExecutor* storageQueue = nullptr;
        std::function<void()> needsCleaning;
        std::shared_ptr<DiskWriter::Owner> store;
        std::shared_ptr<StorageFailures> failures;
        // On the storage queue, or on the calling thread when it refuses; nowhere once the store
        // has stopped.
        void write(TimelineIndex::Row row) const;
    };

    // Shared by a commit and the write of the event's file, which the disk writer may run before
    // or after the commit reports the end.
    struct EndReport
    {
        std::mutex lock;
        bool reported = false;
        // Why the disk refused the file, when it did before the end was reported.
        std::string notStored;
    };

    // What the write of the event's file tells once the disk has taken or refused it: the store
    // counts a refusal, and the application hears of it in the event's end or, when that has gone
    // out, in an update. Held by value, as the write may outlive the event and the store.
    struct FileOutcome
    {
        std::shared_ptr<StorageFailures> failures;
        std::shared_ptr<DiskWriter::Owner> store;
        IGroupTimelineEventNotifier* notifier = nullptr;
        std::string groupId;
        // Null for a save outside a commit, which reports nothing to the application.
        std::shared_ptr<EndReport> end;
        // `stored` is the stored form the write held.
        void tell(const TimelineStorage::WriteResult& result, const std::string& stored) const;
    };

    // {"signature": ..., "tavricEvent": ...}, the signature only when signing is allowed and works.
    std::string storedDocument();
    bool saveJsonFile(const std::string& path);
    // An open event's buffer is not written, only its row.
    bool saveAudioFile(const std::string& path, const std::string& stored);
    // To the disk writer; false (and why, for the end) when it dropped the write.
    bool handOver(const std::string& path, size_t bytes, DiskWriter::Write write);
    IndexTarget indexTarget() const;
    FileOutcome fileOutcome() const;
    std::string endJson(const std::string& notStored);
    DiskWriter* diskWriter() const;

    EventType_t _type = ConfigurationObjects::TimelineEvent::etUndefined;
    AttachmentType_t _attachmentType = atNone;
    std::string _id;
    uint64_t _started = 0;
    uint64_t _ended = 0;
    bool _inProgress = true;
    bool _archived = false;
    std::string _uri;
    ReferencePtr<AudioRecordingBuffer> _attachment;
    Timeline* _timeline = nullptr;
    bool _saved = false;
    nlohmann::json _documentAsRead;
    std::vector<uint8_t> _blobAttachment;
    bool _overflowReported = false;
    // While a commit saves the event.
    std::shared_ptr<EndReport> _endReport;
    // Why the commit's save went nowhere; empty when it was handed over.
    std::string _notStored;
};
