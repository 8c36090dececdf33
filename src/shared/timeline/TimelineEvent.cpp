/*
 * Holds one timeline entry, turns it into JSON and back, and sends its file and index row to
 * storage. Setters that change a field call markDirty(), which clears _saved; commit() closes the
 * event, and save() picks the WAVE or the JSON path by whether an audio buffer is attached. Both
 * paths copy or move what they need into a closure for the disk writer, so the later write uses
 * nothing of the event itself. That closure stores the file first and then passes the row to
 * IndexTarget::write.
 */
#include "shared/timeline/TimelineEvent.h"

#include <sqlite3.h>

#include <limits>
#include <memory>

#include "configuration/base/JsonNesting.h"
#include "shared/base/Logger.h"
#include "shared/base/UtilsBasics.h"
#include "shared/crypto/StreamSigners.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/storage/SqlUtils.h"
#include "shared/timeline/Timeline.h"
#include "shared/timeline/TimelineStorage.h"
#include "shared/util/RiffUtils.h"
#include "shared/util/Utils.h"

namespace
{
    constexpr const char* TAG = "TimelineEvent";
    constexpr const char* kFileScheme = "file://";

    template <typename T>
    void putOptional(nlohmann::json& out, const TimelineEvent::OptionalValue<T>& optional)
    {
        // The flag decides, not the value: a field set to an empty string or to 0 is still
        // written.
        if (optional.isSet)
        {
            out[optional.key] = optional.value;
        }
    }

    // Reads one key when it has the expected type; leaves the value otherwise.
    template <typename T>
    void getOptional(const nlohmann::json& in, TimelineEvent::OptionalValue<T>& optional)
    {
        const auto found = in.find(optional.key);
        if (found == in.end())
        {
            return;
        }
        if constexpr (std::is_same_v<T, std::string>)
        {
            if (found->is_string())
            {
                optional.set(found->template get<std::string>());
            }
        }
        else if constexpr (std::is_same_v<T, nlohmann::json>)
        {
            optional.set(*found);
        }
        else
        {
            // The range is checked before the narrowing: for a uint16_t field 65535 is taken,
            // while 65536 is ignored and not wrapped to 0. Negative numbers and fractions are not
            // unsigned and are ignored as well.
            if (found->is_number_unsigned() && found->template get<uint64_t>() <= std::numeric_limits<T>::max())
            {
                optional.set(found->template get<T>());
            }
        }
    }

    // Leaves the value untouched when it returns false, so a caller may ignore the result and keep
    // its default.
    bool getUnsigned(const nlohmann::json& in, const char* key, uint64_t& value)
    {
        const auto found = in.find(key);
        if (found == in.end() || !found->is_number_unsigned())
        {
            return false;
        }
        value = found->get<uint64_t>();
        return true;
    }

    bool getBool(const nlohmann::json& in, const char* key, bool& value)
    {
        const auto found = in.find(key);
        if (found == in.end() || !found->is_boolean())
        {
            return false;
        }
        value = found->get<bool>();
        return true;
    }

    std::string dump(const nlohmann::json& value)
    {
        // Invalid UTF-8 is replaced, as a strict dump would throw in the middle of a save.
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    // Opens the signer of an event with the timeline's certificate and key; a failure is the
    // store's condition, told once, not a line per event.
    bool openSigner(EventSigner& signer, const Timeline::Settings& settings, const std::string& eventId)
    {
        if (!signer.init(settings.certificate.c_str(), settings.key.c_str()))
        {
            if (settings.signingFailures != nullptr)
                settings.signingFailures->failed(eventId, settings.certificate, settings.key);
            return false;
        }
        if (settings.signingFailures != nullptr)
            settings.signingFailures->signedAgain();
        return true;
    }
}

void TimelineEvent::initialize(Timeline* timeline, EventType_t type, AttachmentType_t attachmentType, std::string id,
                               uint64_t started, std::string uri)
{
    _timeline = timeline;
    _type = type;
    _attachmentType = attachmentType;
    _id = std::move(id);
    _started = started;
    _uri = std::move(uri);
}

void TimelineEvent::setThisNodeId(const std::string& id)
{
    thisNodeId.set(id);
    markDirty();
}

void TimelineEvent::setGroupInfo(const std::string& id, const std::string& name)
{
    groupId.set(id);
    groupName.set(name);
    markDirty();
}

void TimelineEvent::setAlias(const std::string& text)
{
    alias.set(text);
    markDirty();
}

void TimelineEvent::setNodeId(const std::string& text)
{
    nodeId.set(text);
    markDirty();
}

void TimelineEvent::setJsonAttachment(const char* text)
{
    if (_attachmentType != atNone || text == nullptr)
    {
        return;
    }
    nlohmann::json value = ConfigurationObjects::parseJsonOrDiscarded(text);
    if (value.is_discarded())
    {
        return;
    }
    jsonAttachment.set(std::move(value));
    markDirty();
}

void TimelineEvent::setBlobAttachment(const uint8_t* bytes, size_t length)
{
    // The bytes are copied, so the caller keeps its own. A length of 0 removes an earlier
    // attachment, and toJson() then omits the key.
    _blobAttachment.assign(bytes, bytes + length);
    markDirty();
}

void TimelineEvent::setAttachment(ReferencePtr<AudioRecordingBuffer> buffer)
{
    _attachment = std::move(buffer);
    markDirty();
}

void TimelineEvent::writeAudio(const int16_t* samples, size_t count)
{
    if (_attachmentType == atAudio && _attachment != nullptr)
    {
        _attachment->write(samples, count);
        // The warning comes once per event, not once per block of audio; clearContent() arms it
        // again.
        if (!_overflowReported && _attachment->hasOverflowed())
        {
            _overflowReported = true;
            TAVRIC_LOGW(TAG, "event %s buffer overflowed - oldest audio discarded", _id.c_str());
        }
    }
    markDirty();
}

void TimelineEvent::markDirty()
{
    // Makes the next save() write again, even after a commit that succeeded.
    _saved = false;
    if (_timeline != nullptr)
    {
        _timeline->markDirty();
    }
}

nlohmann::json TimelineEvent::toJson()
{
    nlohmann::json event;
    event["id"] = _id;
    event["type"] = static_cast<uint32_t>(_type);
    event["started"] = _started;
    if (!_uri.empty())
    {
        event["uri"] = _uri;
    }
    // The flags are written only while true and the end only once it is not 0, so a missing key
    // has a meaning that fromJson() has to restore.
    if (_inProgress)
    {
        event["inProgress"] = true;
    }
    if (_archived)
    {
        event["archived"] = true;
    }
    if (_ended != 0)
    {
        event["ended"] = _ended;
    }
    putOptional(event, direction);
    putOptional(event, thisNodeId);
    putOptional(event, groupId);
    putOptional(event, groupName);
    putOptional(event, alias);
    putOptional(event, nodeId);
    putOptional(event, rxTxFlags);
    putOptional(event, rxTxPriority);
    putOptional(event, rxTxSubchannelTag);
    putOptional(event, txId);
    // The attachment type is not written as such: fromJson() tells it from the presence of the
    // audio or the jsonAttachment key.
    if (_attachmentType == atNone)
    {
        putOptional(event, jsonAttachment);
    }
    if (_attachmentType == atAudio)
    {
        size_t samples = 0;
        double ms = 0;
        if (_attachment != nullptr)
        {
            // Held across the three reads, so that count, rate and channels belong to the same
            // state of the buffer.
            std::lock_guard<std::recursive_mutex> guard(_attachment->lock());
            samples = _attachment->getSampleCount();
            const int rate = _attachment->getSamplingRate();
            const int channels = _attachment->getChannels();
            if (rate > 0 && channels > 0)
            {
                // The count covers all channels: 16000 samples at 8000 Hz last 2000 ms in mono and
                // 1000 ms in stereo. The cast comes first, as an integer division would drop the
                // fraction.
                ms = static_cast<double>(samples) / rate / channels * 1000.0;
            }
        }
        // Written with zeros even when no buffer is attached, since the key marks the event as
        // audio when it is read back.
        event["audio"] = {{"ms", ms}, {"samples", samples}};
    }
    if (!_blobAttachment.empty())
    {
        event["blobAttachment"] = Utils::bytesToHexString(_blobAttachment.data(), _blobAttachment.size());
    }
    return event;
}

std::string TimelineEvent::toJsonString(bool wrapped)
{
    const std::string event = dump(toJson());
    // The wrapped form is the one deserialize() accepts and the one saveAudioFile() stores.
    return wrapped ? "{\"tavricEvent\":" + event + "}" : event;
}

// Returns the fields to their state before initialize(), with _inProgress true again. The link to
// the timeline stays, so a cleared event still reports to it when changed.
void TimelineEvent::clearContent()
{
    _attachment.reset();
    _id.clear();
    _uri.clear();
    thisNodeId.clear();
    direction.clear();
    groupId.clear();
    groupName.clear();
    alias.clear();
    nodeId.clear();
    rxTxFlags.clear();
    rxTxPriority.clear();
    rxTxSubchannelTag.clear();
    txId.clear();
    jsonAttachment.clear();
    _blobAttachment.clear();
    _documentAsRead = nlohmann::json();
    _type = ConfigurationObjects::TimelineEvent::etUndefined;
    _attachmentType = atNone;
    _started = 0;
    _ended = 0;
    _inProgress = true;
    _archived = false;
    _saved = false;
    _overflowReported = false;
}

// The id, type and start are required, and no member changes until all three have been found.
// Other keys are optional: a missing or mistyped one keeps what the event already held, which is
// why deserialize() clears the event first.
bool TimelineEvent::fromJson(const nlohmann::json& event)
{
    if (!event.is_object())
    {
        return false;
    }
    const auto id = event.find("id");
    if (id == event.end() || !id->is_string())
    {
        TAVRIC_LOGD(TAG, "no id");
        return false;
    }
    uint64_t type = 0;
    if (!getUnsigned(event, "type", type))
    {
        TAVRIC_LOGD(TAG, "no type");
        return false;
    }
    if (!getUnsigned(event, "started", _started))
    {
        TAVRIC_LOGD(TAG, "no started");
        return false;
    }
    _id = id->get<std::string>();
    _type = static_cast<EventType_t>(type);
    // Written only while true, so a document without the key is of a committed event.
    _inProgress = false;
    // The results are ignored on purpose, as a missing key leaves the value it had.
    getBool(event, "inProgress", _inProgress);
    getBool(event, "archived", _archived);
    getUnsigned(event, "ended", _ended);
    if (const auto uri = event.find("uri"); uri != event.end() && uri->is_string())
    {
        _uri = uri->get<std::string>();
    }
    getOptional(event, direction);
    getOptional(event, thisNodeId);
    getOptional(event, groupId);
    getOptional(event, groupName);
    getOptional(event, alias);
    getOptional(event, nodeId);
    getOptional(event, rxTxFlags);
    getOptional(event, rxTxPriority);
    getOptional(event, rxTxSubchannelTag);
    getOptional(event, txId);
    // An audio key wins over a JSON attachment, which is then not read. The samples are not in the
    // document, so no buffer is attached here.
    if (event.contains("audio"))
    {
        _attachmentType = atAudio;
    }
    else if (event.contains("jsonAttachment"))
    {
        _attachmentType = atNone;
        getOptional(event, jsonAttachment);
    }
    if (const auto blob = event.find("blobAttachment"); blob != event.end() && blob->is_string())
    {
        const std::string& hex = blob->get_ref<const std::string&>();
        // Two digits make one byte, so "0aff" needs room for 2. The second resize cuts the vector
        // to the count the conversion returns.
        _blobAttachment.resize(hex.size() / 2);
        _blobAttachment.resize(Utils::hexStringToBytes(hex.c_str(), _blobAttachment.data(), _blobAttachment.size()));
    }
    return true;
}

bool TimelineEvent::deserialize(const char* text)
{
    clearContent();
    if (text == nullptr)
    {
        return false;
    }
    nlohmann::json document = ConfigurationObjects::parseJsonOrDiscarded(text);
    // The order of the tests matters: looking up a key with [] throws on a value that is not an
    // object, so that is ruled out first.
    if (document.is_discarded() || !document.is_object() || !document.contains("tavricEvent") ||
        !fromJson(document["tavricEvent"]))
    {
        clearContent();
        return false;
    }
    // Moved only after fromJson() has read it, since the move leaves nothing behind to read.
    _documentAsRead = std::move(document["tavricEvent"]);
    return true;
}

// The order of the steps matters. The end time and the cleared flag come first, because the saved
// JSON and the index row carry them. The buffer is finalized before save(), which would otherwise
// write only the row of an open event, and unloaded after it, because save() takes an unloaded
// buffer for one already handed over. The timeline hears of the event last.
void TimelineEvent::commit()
{
    // An end that is already set is kept, so a repeated commit does not move it.
    if (_ended == 0)
    {
        _ended = Utils::getWallclockMs();
    }
    _inProgress = false;
    if (_attachmentType == atAudio && _attachment != nullptr)
    {
        _attachment->finalize();
    }
    // save() leaves _saved alone and the result is recorded here, so saving the row of an open
    // event does not keep the commit from writing the file. True means the write was accepted, not
    // that the disk has finished it.
    _saved = save();
    if (_attachmentType == atAudio && _attachment != nullptr)
    {
        _attachment->unload();
    }
    if (_timeline != nullptr)
    {
        _timeline->onEventCommitted(this);
    }
}

bool TimelineEvent::save()
{
    if (_saved)
    {
        return true;
    }
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (_uri.rfind(kFileScheme, 0) != 0)
    {
        TAVRIC_LOGF(TAG, "unsupported event uri '%s'", _uri.c_str());
        return false;
    }
    const std::string path = _uri.substr(std::char_traits<char>::length(kFileScheme));
    // The buffer decides, not the attachment type: an audio event without a buffer is stored as
    // plain JSON.
    if (_attachment != nullptr)
    {
        return saveAudioFile(path, toJsonString(true));
    }
    return saveJsonFile(path);
}

std::string TimelineEvent::storedDocument()
{
    // The signature covers this compact text alone, without the tavricEvent wrapper. The document
    // is built by parsing the same text, so that what is stored matches what was signed.
    const std::string event = dump(toJson());
    nlohmann::json document = {{"tavricEvent", nlohmann::json::parse(event)}};
    if (_timeline != nullptr && _timeline->signingAllowed())
    {
        const Timeline::Settings& settings = _timeline->settings();
        EventSigner signer;
        if (openSigner(signer, settings, _id))
        {
            signer.addData(reinterpret_cast<const uint8_t*>(event.data()), event.size());
            signer.finalize();
            // An error while signing leaves the signature key out, and the document is still
            // returned.
            if (!signer.getErrorEncountered())
            {
                document["signature"] = {{"cert", signer.getCertificatePem()}, {"sig", signer.getSignatureHexString()}};
            }
            signer.deinit();
        }
    }
    return dump(document);
}

bool TimelineEvent::saveJsonFile(const std::string& path)
{
    std::string text = storedDocument();
    // Taken before the closure is built, because the text is moved into it.
    const size_t bytes = text.size() + path.size();
    // The row starts without metadata and gets the text once the file is written, which saves
    // holding a second copy in the queue. Moving captures out needs a mutable closure, and it can
    // do its work only once.
    auto write = [path, text = std::move(text), row = indexRow({}), index = indexTarget()]() mutable {
        if (!TimelineStorage::writeFileAtomically(path, text))
        {
            return;
        }
        // The index never lists a file that is not there; the file's text is the row's metadata.
        row.metadata = std::move(text);
        index.write(std::move(row));
    };
    return TimelineStorage::writeLater(diskWriter(), "event file", path, bytes, std::move(write));
}

bool TimelineEvent::saveAudioFile(const std::string& path, const std::string& stored)
{
    // Needs an attached buffer; save() has checked for one.
    AudioRecordingBuffer& buffer = *_attachment;
    // Each under the buffer's lock; a finalized buffer's samples change no more.
    const bool finalized = buffer.isFinalized();
    const size_t samples = buffer.getSampleCount();
    TAVRIC_LOGD(TAG, "audio event (%s) %s contains %zu samples, occupies %zu bytes in memory",
                finalized ? "finalized" : "in progress", _id.c_str(), samples, samples * 2);
    if (!finalized)
    {
        // Its file comes at the commit; the row says so.
        indexTarget().write(indexRow(stored));
        return true;
    }
    // Opened here, while the timeline's settings are at hand, and then owned by the write. A null
    // signer means that the file goes out unsigned.
    std::unique_ptr<EventSigner> signer;
    if (_timeline != nullptr && _timeline->signingAllowed())
    {
        const Timeline::Settings& settings = _timeline->settings();
        signer = std::make_unique<EventSigner>();
        if (!openSigner(*signer, settings, _id))
        {
            signer.reset();
        }
    }
    // The samples go with the write and leave the store's memory quota for the writer's bound:
    // the write holds nothing of the store, which may be gone before the disk takes it.
    if (!buffer.isLoaded())
    {
        // Handed to the writer by an earlier save.
        return true;
    }
    // The count was read above, before the buffer gives up its samples.
    TimelineStorage::Pcm pcm{buffer.takeSamples(), samples, buffer.getSamplingRate(), buffer.getChannels()};
    // A sample takes 2 bytes, and the JSON counts twice because the closure holds it once for the
    // file and once in the row. 8000 samples, 500 bytes of JSON and a path of 40 give 16000 + 1000
    // + 40 = 17040.
    const size_t bytes = samples * 2 + stored.size() * 2 + path.size();
    auto write = [pcm = std::move(pcm), id = _id, path, stored, signer = std::move(signer), row = indexRow(stored),
                  index = indexTarget()]() mutable {
        // A failed write returns before the index is touched, so it adds no row.
        if (!TimelineStorage::writeWaveAtomically(path, pcm, stored, signer.get()))
        {
            TAVRIC_LOGE(TAG, "audio event %s could not be saved to '%s'", id.c_str(), path.c_str());
            return;
        }
        TAVRIC_LOGD(TAG, "audio event %s saved to disk offload (%zu samples, %zu bytes)", id.c_str(), pcm.count,
                    pcm.count * 2);
        index.write(std::move(row));
    };
    return TimelineStorage::writeLater(diskWriter(), "event file", path, bytes, std::move(write));
}

DiskWriter* TimelineEvent::diskWriter() const
{
    return _timeline != nullptr ? _timeline->settings().diskWriter : nullptr;
}

// Optional fields are copied whether set or not, so in the row an unset one looks the same as an
// empty string or 0.
TimelineIndex::Row TimelineEvent::indexRow(const std::string& stored) const
{
    TimelineIndex::Row row;
    row.eventId = _id;
    row.groupId = groupId.value;
    row.type = _type;
    row.direction = direction.value;
    row.thisNodeId = thisNodeId.value;
    row.started = _started;
    row.ended = _ended;
    row.inProgress = _inProgress;
    row.fileUri = _uri;
    row.nodeId = nodeId.value;
    row.alias = alias.value;
    row.rxTxFlags = rxTxFlags.value;
    row.metadata = stored;
    row.archived = _archived;
    row.txId = txId.value;
    return row;
}

TimelineEvent::IndexTarget TimelineEvent::indexTarget() const
{
    if (_timeline == nullptr)
    {
        // An empty target has no database, and its write() does nothing.
        return {};
    }
    const Timeline::Settings& settings = _timeline->settings();
    return {settings.database, settings.storageQueue, settings.databaseNeedsCleaning, settings.writerOwner};
}

void TimelineEvent::IndexTarget::write(TimelineIndex::Row row) const
{
    if (database == nullptr)
    {
        return;
    }
    // Everything is captured by value, since the statement may run on the queue after this call
    // has returned.
    auto write = [db = database, row = std::move(row), cleaning = needsCleaning] {
        // Read before the lock is taken, so the logged time includes the wait for other
        // transactions.
        const uint64_t began = Utils::getTickNanos();
        int rc = 0;
        {
            // Released at the end of this block, so the cleaning callback and the logging run
            // without it.
            std::lock_guard<std::timed_mutex> guard(SqlUtils::transactionLock());
            rc = TimelineIndex::write(db, row, true);
        }
        // SQLite reports a completed statement as SQLITE_DONE, not as SQLITE_OK. An error is
        // logged only, and the cleaning callback still runs.
        if (rc != SQLITE_DONE)
        {
            TAVRIC_LOGE(TAG, "database error %d on INSERT OR REPLACE in offloaded event i/o", rc);
        }
        if (cleaning)
        {
            cleaning();
        }
        TAVRIC_LOGD(TAG, "database i/o operation for %s completed in %f milliseconds", row.eventId.c_str(),
                    static_cast<double>(Utils::getTickNanos() - began) / 1000000.0);
    };
    // Holds references to locals of this call, so it has to run before the method returns.
    auto hand = [&] {
        if (!TimelineStorage::submitToStorage(storageQueue, "save", write))
        {
            // A refused submission runs the statement here, so the row is not lost; the caller
            // then waits for the transaction lock itself.
            write();
        }
    };
    // Without an owner there is nothing to check against, and the row is handed over directly.
    if (store == nullptr)
    {
        hand();
        return;
    }
    // The database and the queue are the store's: gone with it when the disk held the file past its stop.
    store->ifPresent(hand);
}
