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
        void clear();

        std::string serialize(int indent = -1) const;

        // A parsed value that is not an object reads as all defaults.
        bool deserialize(const char* text);

        std::string id;
        std::string type;
        std::string name;
        NetworkAddress address;
        std::string uri;                   // the device's configuration document
        uint64_t configurationVersion = 0; // a device's version is any whole number of 64 bits
    };

    void to_json(Json& j, const PlatformDiscoveredService& p);

    // A group another node advertised. Written only.
    class TavricDiscoveredGroup : public ConfigurationObjectBase
    {
    public:
        std::string serialize(int indent = -1) const;

        std::string id;
        int32_t type = 0; // a Group::Type_t value
        NetworkAddress rx;
        NetworkAddress tx;
    };

    void to_json(Json& j, const TavricDiscoveredGroup& p);

    // A talk group found in a device's configuration: its talk-group id and
    // the group configuration reported for it. Its id and capture prefixes
    // come from outside: check them with isSafePathComponent before any path.
    class TalkgroupAsset : public ConfigurationObjectBase
    {
    public:
        TalkgroupAsset();

        std::string id;
        Group group;
    };

    // The filters of one timeline query. onlyAlias and onlyNodeId are caller
    // text: the timeline binds them as SQL parameters, never pastes them.
    class TimelineQueryParameters : public ConfigurationObjectBase
    {
    public:
        void clear();

        bool deserialize(const char* text);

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
        void clear();

        void initForDocumenting() override;

        // id and fileName are required; a refusal after parsing leaves the
        // members reset or partly read.
        bool deserialize(const char* text);

        std::string id;
        std::string fileName;
        uint32_t maxMs = 60000;
    };
}
