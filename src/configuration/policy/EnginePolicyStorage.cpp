/*
 * Holds the start values of the database and timeline settings and moves them to and from JSON.
 * Constructors and readers both go through clear, then the readers apply JSON with defaults of
 * their own. For timelines the order of reading matters, because one storage figure feeds the
 * default of several limits. Writing is not an exact mirror of reading: the limits are written,
 * the figure they came from is not.
 */
#include "configuration/policy/EnginePolicyStorage.h"

namespace ConfigurationObjects
{
    EnginePolicyDatabase::EnginePolicyDatabase() { clear(); }

    void EnginePolicyDatabase::clear()
    {
        type = dbtFixedMemory;
        fixedFileName.clear();
        forceMaintenance = false;
        reclaimSpace = false;
    }

    void to_json(Json& j, const EnginePolicyDatabase& p)
    {
        // The enum goes out as its number, so renumbering DatabaseType_t would change the meaning
        // of stored configurations.
        j = Json{{"type", enumValue(p.type)},
                 {"fixedFileName", p.fixedFileName},
                 {"forceMaintenance", p.forceMaintenance},
                 {"reclaimSpace", p.reclaimSpace}};
    }

    void from_json(const Json& j, EnginePolicyDatabase& p)
    {
        p.clear();
        getOptional("type", p.type, j, EnginePolicyDatabase::dbtFixedMemory);
        getOptional("fixedFileName", p.fixedFileName, j, EMPTY_STRING);
        getOptional("forceMaintenance", p.forceMaintenance, j, false);
        getOptional("reclaimSpace", p.reclaimSpace, j, false);
    }

    EnginePolicyTimelines::EnginePolicyTimelines() { clear(); }

    void EnginePolicyTimelines::clear()
    {
        enabled = true;
        storageRoot.clear();
        maxStorageMb = 1024;
        maxMemMb = 1024;
        maxAudioEventMemMb = 1024;
        maxDiskMb = 1024;
        // 2592000 seconds is 30 days; the grooming interval of 1800 seconds below is 30 minutes.
        maxEventAgeSecs = 2592000;
        maxEvents = 1000;
        groomingIntervalSecs = 1800;
        security.clear();
        autosaveIntervalSecs = 5;
        disableSigningAndVerification = false;
        ephemeral = false;
    }

    void to_json(Json& j, const EnginePolicyTimelines& p)
    {
        // With maxStorageMb 500 and no other limit given, the three limits are written as 500.
        // Reading that back leaves maxStorageMb at 1024 but keeps the limits at 500, since they
        // are now explicit.
        j = Json{{"enabled", p.enabled},
                 {"storageRoot", p.storageRoot},
                 {"maxMemMb", p.maxMemMb},
                 {"maxAudioEventMemMb", p.maxAudioEventMemMb},
                 {"maxDiskMb", p.maxDiskMb},
                 {"maxEventAgeSecs", p.maxEventAgeSecs},
                 {"maxEvents", p.maxEvents},
                 {"groomingIntervalSecs", p.groomingIntervalSecs},
                 {"autosaveIntervalSecs", p.autosaveIntervalSecs},
                 {"security", p.security},
                 {"disableSigningAndVerification", p.disableSigningAndVerification},
                 {"ephemeral", p.ephemeral}};
    }

    void from_json(const Json& j, EnginePolicyTimelines& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, true);
        getOptional("storageRoot", p.storageRoot, j, EMPTY_STRING);
        // Must be read before the limits below, which take their defaults from it.
        getOptional("maxStorageMb", p.maxStorageMb, j, 1024);
        getOptional("maxMemMb", p.maxMemMb, j, p.maxStorageMb);
        // Falls back to the memory limit, not directly to maxStorageMb. With maxStorageMb 500 and
        // maxMemMb 200, this becomes 200 while maxDiskMb becomes 500.
        getOptional("maxAudioEventMemMb", p.maxAudioEventMemMb, j, p.maxMemMb);
        getOptional("maxDiskMb", p.maxDiskMb, j, p.maxStorageMb);
        getOptional("maxEventAgeSecs", p.maxEventAgeSecs, j, 2592000);
        getOptional("groomingIntervalSecs", p.groomingIntervalSecs, j, 1800);
        getOptional("autosaveIntervalSecs", p.autosaveIntervalSecs, j, 5);
        getOptional("maxEvents", p.maxEvents, j, 1000);
        // The nested certificate gets no default here; clear has already emptied it.
        getOptional("security", p.security, j);
        getOptional("disableSigningAndVerification", p.disableSigningAndVerification, j, false);
        getOptional("ephemeral", p.ephemeral, j, false);
    }
}
