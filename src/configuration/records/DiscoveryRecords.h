#pragma once

// Records of discovery, timeline queries and file recordings.

#include "configuration/base/ConfigurationObjectBase.h"
#include "configuration/group/Group.h"
#include "configuration/group/GroupModelRules.h"
#include "configuration/group/NetworkAddress.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects
{
    // A network service the platform or discovery found.
    class PlatformDiscoveredService : public ConfigurationObjectBase
    {
    public:
        void clear()
        {
            id.clear();
            type.clear();
            name.clear();
            address.clear();
            uri.clear();
            configurationVersion = 0;
        }

        std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }

        // A parsed value that is not an object reads as all defaults.
        bool deserialize(const char* text)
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
            getOptional("address", address, j);
            getOptional("configurationVersion", configurationVersion, j, uint64_t(0));
            return true;
        }

        std::string id;
        std::string type;
        std::string name;
        NetworkAddress address;
        std::string uri;                   // the device's configuration document
        uint64_t configurationVersion = 0; // a device's version is any whole number of 64 bits
    };

    inline void to_json(Json& j, const PlatformDiscoveredService& p)
    {
        Json address;
        to_json(address, p.address);
        j = Json{{"id", p.id},     {"type", p.type},
                 {"name", p.name}, {"address", std::move(address)},
                 {"uri", p.uri},   {"configurationVersion", p.configurationVersion}};
    }

    // A group another node advertised. Written only.
    class TavricDiscoveredGroup : public ConfigurationObjectBase
    {
    public:
        std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }

        std::string id;
        int32_t type = 0; // a Group::Type_t value
        NetworkAddress rx;
        NetworkAddress tx;
    };

    inline void to_json(Json& j, const TavricDiscoveredGroup& p)
    {
        Json rx;
        Json tx;
        to_json(rx, p.rx);
        to_json(tx, p.tx);
        j = Json{{"id", p.id}, {"type", p.type}, {"rx", std::move(rx)}, {"tx", std::move(tx)}};
    }

    // A talk group found in a device's configuration: its talk-group id and
    // the group configuration reported for it. Its id and capture prefixes
    // come from outside: check them with isSafePathComponent before any path.
    class TalkgroupAsset : public ConfigurationObjectBase
    {
    public:
        TalkgroupAsset() { group.clear(); }

        std::string id;
        Group group;
    };

    // The filters of one timeline query. onlyAlias and onlyNodeId are caller
    // text: the timeline binds them as SQL parameters, never pastes them.
    class TimelineQueryParameters : public ConfigurationObjectBase
    {
    public:
        void clear()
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

        bool deserialize(const char* text)
        {
            Json j;
            if (!Rules::parse(text, j))
            {
                return false;
            }
            clear();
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

        int64_t maxCount = 50; // 0 or less: no limit
        bool mostRecentFirst = true;
        uint64_t startedOnOrAfter = 0; // the events' wall-clock milliseconds; 0: no filter
        uint64_t endedOnOrBefore = 0;
        int32_t onlyDirection = 0;
        int32_t onlyType = 0;
        bool onlyCommitted = true;
        std::string onlyAlias;
        std::string onlyNodeId;
        int32_t onlyTxId = 0;
        std::string sql; // a complete query of the caller's own, run instead of the filters
    };

    // A request to record the default audio input into a file.
    class FileRecordingRequest : public ConfigurationObjectBase
    {
    public:
        void clear()
        {
            id.clear();
            fileName.clear();
            maxMs = 60000;
        }

        void initForDocumenting() override
        {
            clear();
            id = "1-2-3-4-5-6-7-8-9";
            fileName = "/tmp/test.wav";
            maxMs = 10000;
        }

        // id and fileName are required; a refusal after parsing leaves the
        // members reset or partly read.
        bool deserialize(const char* text)
        {
            Json j;
            if (!Rules::parse(text, j))
            {
                return false;
            }
            clear();
            try
            {
                Rules::requireText(j, "id", id);
                Rules::requireText(j, "fileName", fileName);
            }
            catch (const std::invalid_argument&)
            {
                return false;
            }
            getOptional("maxMs", maxMs, j, 60000u);
            return true;
        }

        std::string id;
        std::string fileName;
        uint32_t maxMs = 60000;
    };
}
