/*
 * Checks reading a service configuration from JSON, taken from data files or from inline text, and
 * building the text that is handed to the engine. readServiceConfiguration insists on an
 * enginePolicy that is present and not null; without one it reports an error and leaves the
 * caller's object as it was. The hand-over test sends its result through EnginePolicy again, to
 * see what the receiving side would read.
 */
#include "configuration/service/TavricSemServerConfiguration.h"
#include "TavricTestPaths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace ConfigurationObjects;

namespace
{
    // A file that cannot be opened gives an empty string. The reader refuses that, so a wrong path
    // shows up as a failed read in readOk.
    std::string dataFile(const char* name)
    {
        std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/" + name);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

    // A failed read is reported together with its error text but does not stop the test; the
    // caller then goes on with an object that still holds its defaults.
    TavricSemServerConfiguration readOk(const std::string& text)
    {
        TavricSemServerConfiguration cfg;
        std::string error;
        EXPECT_TRUE(readServiceConfiguration(text.c_str(), cfg, error)) << error;
        return cfg;
    }
}

TEST(TavricSemServerConfiguration, MinimalFileGivesDefaults)
{
    const auto cfg = readOk(dataFile("semserver-minimal.json"));
    EXPECT_TRUE(cfg.id.empty());
    EXPECT_EQ(cfg.groupsConfigurationFileCheckSecs, 60);
    EXPECT_EQ(cfg.configurationCheckSignalName, "zqv.9a164fa.${id}");
    EXPECT_EQ(cfg.maxQueuingMs, 15000);
    EXPECT_EQ(cfg.maxPriority, 255);
    EXPECT_TRUE(cfg.externalHealthCheckResponder.immediateClose);
    EXPECT_EQ(cfg.internals.housekeeperIntervalMs, 1000);
    EXPECT_TRUE(cfg.internals.watchdog.enabled);
    // Comparing the compact texts covers the written members of the policy at once, without naming
    // them here.
    EXPECT_EQ(cfg.enginePolicy.serialize(-1), EnginePolicy().serialize(-1));
    EXPECT_EQ(cfg.kiv.stateMachine.tokenStart, 1000000);
}

TEST(TavricSemServerConfiguration, MissingOrNullPolicyFails)
{
    // The texts are a file without the policy, a policy of null, an array, JSON that breaks off,
    // and empty text. The id set beforehand must survive them all, and an error text is expected
    // each time.
    for (const std::string& text : {dataFile("semserver-no-policy.json"), std::string(R"({"enginePolicy":null})"),
                                    std::string("[]"), std::string("{"), std::string()})
    {
        TavricSemServerConfiguration cfg;
        cfg.id = "kept";
        std::string error;
        EXPECT_FALSE(readServiceConfiguration(text.c_str(), cfg, error)) << text;
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(cfg.id, "kept");
    }
    // A policy of another kind reads as the defaults.
    EXPECT_EQ(readOk(R"({"enginePolicy":5})").enginePolicy.serialize(-1), EnginePolicy().serialize(-1));
}

TEST(TavricSemServerConfiguration, FullFile)
{
    const auto cfg = readOk(dataFile("semserver-full.json"));
    EXPECT_EQ(cfg.id, "sem-1");
    EXPECT_EQ(cfg.serviceConfigurationFileCheckSecs, 30);
    EXPECT_EQ(cfg.groupsConfigurationFileCommand, "@/usr/local/bin/list-groups");
    EXPECT_EQ(cfg.groupsConfigurationFileCheckSecs, 5);
    EXPECT_FALSE(cfg.statusReport.enabled); // "yes" is not a bool
    EXPECT_EQ(cfg.statusReport.intervalSecs, 15);
    EXPECT_EQ(cfg.externalHealthCheckResponder.listenPort, 0);
    EXPECT_FALSE(cfg.internals.watchdog.abortOnHang);
    EXPECT_EQ(cfg.internals.watchdog.intervalMs, 5000);
    EXPECT_EQ(cfg.internals.tuning.maxActiveRtpProcessors, 8u);
    // The setting still holds a reference to a variable after the read; resolving it is not part
    // of reading.
    EXPECT_EQ(cfg.certStorePasswordHex, "$@{TAVRICSEMD_STORE_PASSWORD}");
    EXPECT_EQ(cfg.enginePolicy.networking.defaultNic, "lo");
    // The ${id} placeholder stays as it is although id is "sem-1", so the name is not filled in at
    // this stage either.
    EXPECT_EQ(cfg.configurationCheckSignalName, "zqv.9a164fa.${id}");
    EXPECT_FALSE(cfg.fipsCrypto.enabled);
    EXPECT_EQ(cfg.fipsCrypto.curves, "P-256");
    EXPECT_EQ(cfg.kiv.stateMachine.id, "alpha");
    EXPECT_EQ(cfg.kiv.stateMachine.tokenStart, 5);
    EXPECT_EQ(cfg.maxPriority, 100);
}

TEST(TavricSemServerConfiguration, KivForms)
{
    // Without a node key the kiv object describes the state machine, so its id lands there. Adding
    // the empty cot object turns the same key into the id of the node.
    EXPECT_EQ(readOk(R"({"enginePolicy":{},"kiv":{"id":"alpha"}})").kiv.stateMachine.id, "alpha");
    const auto node = readOk(R"({"enginePolicy":{},"kiv":{"cot":{},"id":"n1"}})").kiv;
    EXPECT_EQ(node.id, "n1");
    EXPECT_TRUE(node.stateMachine.id.empty());
    // A kiv of the wrong kind does not fail the file; the node keeps its defaults.
    EXPECT_EQ(readOk(R"({"enginePolicy":{},"kiv":"x"})").kiv.configurationCheckSignalName, "zqv.7b392d1.${id}");
}

TEST(TavricSemServerConfiguration, HandOverTextIsDataOnly)
{
    const auto cfg = readOk(dataFile("semserver-full.json"));
    std::string text;
    std::string field;
    ASSERT_TRUE(cfg.engineHandOverText(text, field));
    EnginePolicy engine;
    ASSERT_TRUE(engine.deserialize(text.c_str()));
    // Whatever the file says, the engine must get audio and timelines switched off and a database
    // in fixed memory. The network interface comes from the file unchanged.
    EXPECT_FALSE(engine.audio.enabled);
    EXPECT_FALSE(engine.audio.hardwareEnabled);
    EXPECT_FALSE(engine.timelines.enabled);
    EXPECT_EQ(engine.database.type, EnginePolicyDatabase::dbtFixedMemory);
    EXPECT_EQ(engine.logging.maxLevel, 3);
    EXPECT_EQ(engine.networking.defaultNic, "lo");
    // The hand-over text has to stay on a single line.
    EXPECT_EQ(text.find('\n'), std::string::npos);

    auto broken = cfg;
    // The byte 0xFE never occurs in UTF-8, so this value cannot be written as JSON. The call must
    // then fail and name the member by its dotted path.
    broken.enginePolicy.networking.defaultNic = "lo\xfe";
    EXPECT_FALSE(broken.engineHandOverText(text, field));
    EXPECT_EQ(field, "networking.defaultNic");
}

TEST(FipsCryptoSettings, Deserialize)
{
    FipsCryptoSettings f;
    // Set beforehand to show that reading an empty object resets members and does not keep old
    // values.
    f.path = "/opt/fips";
    EXPECT_TRUE(f.deserialize("{}"));
    EXPECT_FALSE(f.enabled);
    EXPECT_TRUE(f.path.empty());
    // The number 1 is not a boolean, so enabled stays false, but the read succeeds and ciphers
    // from the same text is taken.
    EXPECT_TRUE(f.deserialize(R"({"enabled":1,"ciphers":"TLS_AES_256_GCM_SHA384"})"));
    EXPECT_FALSE(f.enabled);
    EXPECT_EQ(f.ciphers, "TLS_AES_256_GCM_SHA384");
    EXPECT_FALSE(f.deserialize(nullptr));
}
