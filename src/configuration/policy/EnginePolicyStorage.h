#pragma once

#include "configuration/policy/SecurityCertificate.h"

namespace ConfigurationObjects
{
    // Which engine database to open and how to treat it at start.
    class EnginePolicyDatabase : public ConfigurationObjectBase
    {
    public:
        // Any value other than 1 and 2 opens a private in-memory database.
        enum DatabaseType_t : uint32_t
        {
            dbtFixedMemory = 0,
            dbtPagedMemory = 1,
            dbtFixedFile = 2
        };

        EnginePolicyDatabase();

        void clear();

        DatabaseType_t type;
        std::string fixedFileName;
        bool forceMaintenance;
        bool reclaimSpace;
    };

    void to_json(Json& j, const EnginePolicyDatabase& p);
    void from_json(const Json& j, EnginePolicyDatabase& p);

    // Timelines of group events: where, how much (units of 1,000,000 bytes), how long, signed
    // how.
    class EnginePolicyTimelines : public ConfigurationObjectBase
    {
    public:
        EnginePolicyTimelines();

        void clear();

        bool enabled;
        std::string storageRoot;
        int32_t maxStorageMb; // read only as the default of the three limits below; never written
        int32_t maxMemMb;
        int32_t maxAudioEventMemMb;
        int32_t maxDiskMb;
        int64_t maxEventAgeSecs;
        int32_t maxEvents;
        int64_t groomingIntervalSecs;
        SecurityCertificate security;
        int64_t autosaveIntervalSecs;
        bool disableSigningAndVerification;
        bool ephemeral;
    };

    void to_json(Json& j, const EnginePolicyTimelines& p);
    void from_json(const Json& j, EnginePolicyTimelines& p);
}
