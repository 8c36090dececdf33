/*
 * Reads and writes records of discovered services and groups, and reads the parameters of timeline
 * queries and file recording requests. Each deserialize parses into a local document, clears the
 * object only after that succeeds, and then fills it key by key. Service, group and query records
 * tolerate missing keys, but a recording request is refused unless its id and file name can be
 * read.
 */
#include "configuration/records/DiscoveryRecords.h"

namespace ConfigurationObjects
{
    void PlatformDiscoveredService::clear()
    {
        id.clear();
        type.clear();
        name.clear();
        address.clear();
        uri.clear();
        configurationVersion = 0;
    }

    std::string PlatformDiscoveredService::serialize(int indent) const { return serializeObject(*this, indent); }

    bool PlatformDiscoveredService::deserialize(const char* text)
    {
        Json j;
        if (!Rules::parse(text, j))
        {
            return false;
        }
        clear();
        getOptional("id", id, j, EMPTY_STRING);
        getOptional("type", type, j, EMPTY_STRING);
        getOptional("name", name, j, EMPTY_STRING);
        getOptional("uri", uri, j, EMPTY_STRING);
        // Names no default, so an absent address relies on the clear() above.
        getOptional("address", address, j);
        getOptional("configurationVersion", configurationVersion, j, uint64_t(0));
        return true;
    }

    void to_json(Json& j, const PlatformDiscoveredService& p)
    {
        // The nested address is built in its own document by its own overload and then moved into
        // place, which avoids copying it.
        Json address;
        to_json(address, p.address);
        j = Json{{"id", p.id},     {"type", p.type},
                 {"name", p.name}, {"address", std::move(address)},
                 {"uri", p.uri},   {"configurationVersion", p.configurationVersion}};
    }

    std::string TavricDiscoveredGroup::serialize(int indent) const { return serializeObject(*this, indent); }

    void to_json(Json& j, const TavricDiscoveredGroup& p)
    {
        // Each direction gets a fresh document, so nothing written for rx can show up under tx.
        Json rx;
        Json tx;
        to_json(rx, p.rx);
        to_json(tx, p.tx);
        j = Json{{"id", p.id}, {"type", p.type}, {"rx", std::move(rx)}, {"tx", std::move(tx)}};
    }

    // Puts the group into its cleared state, so a new asset starts from the values that clear()
    // defines.
    TalkgroupAsset::TalkgroupAsset() { group.clear(); }

    void TimelineQueryParameters::clear()
    {
        maxCount = 50;
        mostRecentFirst = true;
        startedOnOrAfter = 0;
        endedOnOrBefore = 0;
        onlyDirection = 0;
        onlyType = 0;
        onlyCommitted = true;
        onlyAlias.clear();
        onlyNodeId.clear();
        onlyTxId = 0;
        sql.clear();
    }

    bool TimelineQueryParameters::deserialize(const char* text)
    {
        Json j;
        if (!Rules::parse(text, j))
        {
            return false;
        }
        clear();
        // Repeats the 50 from clear(), so a query without "maxCount" has the same limit as a
        // cleared one; change both together.
        getOptional("maxCount", maxCount, j, int64_t(50));
        getOptional("mostRecentFirst", mostRecentFirst, j, false);
        getOptional("startedOnOrAfter", startedOnOrAfter, j, uint64_t(0));
        getOptional("endedOnOrBefore", endedOnOrBefore, j, uint64_t(0));
        getOptional("onlyDirection", onlyDirection, j, 0);
        getOptional("onlyType", onlyType, j, 0);
        getOptional("onlyCommitted", onlyCommitted, j, true);
        getOptional("onlyAlias", onlyAlias, j, EMPTY_STRING);
        getOptional("onlyNodeId", onlyNodeId, j, EMPTY_STRING);
        getOptional("onlyTxId", onlyTxId, j, 0);
        getOptional("sql", sql, j, EMPTY_STRING);
        return true;
    }

    void FileRecordingRequest::clear()
    {
        id.clear();
        fileName.clear();
        maxMs = 60000;
    }

    void FileRecordingRequest::initForDocumenting()
    {
        clear();
        id = "1-2-3-4-5-6-7-8-9";
        fileName = "/tmp/test.wav";
        maxMs = 10000;
    }

    bool FileRecordingRequest::deserialize(const char* text)
    {
        Json j;
        if (!Rules::parse(text, j))
        {
            return false;
        }
        clear();
        // requireText reports an unusable value by throwing, which becomes a plain false here. By
        // then the object is already cleared and may hold the id without a file name, so a caller
        // must not use it after false. Other exception types pass through.
        try
        {
            Rules::requireText(j, "id", id);
            Rules::requireText(j, "fileName", fileName);
        }
        catch (const std::invalid_argument&)
        {
            return false;
        }
        // Optional, unlike the two texts: {"id":"a","fileName":"b"} is accepted and gets 60000,
        // the same value clear() sets.
        getOptional("maxMs", maxMs, j, 60000u);
        return true;
    }
}
