/*
 * Feeds policies and identities to an engine that is initialized but not started, and checks what
 * it makes of them: numbers corrected, ports refused, certificates taken from a store, secrets
 * kept out of the log, node ids kept or replaced. Each policy test edits the JSON from basePolicy,
 * passes it to setPolicy as text and reads the result back. Reads of the engine's state go through
 * onMainQueue, while setPolicy and setUserIdentity are called straight from the test thread.
 */
#include <gtest/gtest.h>

#include "shared/LogLines.h"
#include "shared/RecordingLogger.h"
#include "shared/TestFiles.h"
#include "shared/crypto/CertStore.h"
#include "tavric/EngineTestSupport.h"
#include "tavric/api/TavricInterface.h"

namespace
{
    // Google Test builds a new fixture for each test, so no policy, identity or certificate store
    // carries over from one to the next. The host is declared before the engine because the engine
    // is constructed from it.
    class EnginePolicyTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ensureLibraryLoaded();
            engine.performInitialization();
        }
        void TearDown() override { engine.performCleanup(); }
        EngineTest::Host host;
        Engine engine{host};
    };
}

TEST_F(EnginePolicyTest, OutOfRangeValuesAreCorrected)
{
    nlohmann::json policy = EngineTest::basePolicy();
    // A reference into policy, not a copy: the later change to rtp alters the document that the
    // second setPolicy call sends.
    auto& rtp = policy["networking"]["rtpProfile"];
    rtp["jitterMinMs"] = 5;
    rtp["latePacketTimestampRangeMs"] = 19;
    rtp["inboundProcessorInactivityMs"] = 10;
    policy["networking"]["multicastRejoinSecs"] = 1;
    policy["audio"]["internalRate"] = 44100;
    policy["audio"]["internalChannels"] = 0;
    policy["internals"]["tuning"]["maxPooledRtpObjects"] = 50;
    policy["internals"]["nhConnectionTimeoutSecs"] = 0;
    policy["database"]["type"] = 2;
    policy["database"]["fixedFileName"] = "mine.sqlite";
    TestFiles::TempDir dir("engine-policy");
    // The placeholder is left for the engine to fill in; the expected path below ends in the node
    // id the engine reports for itself.
    policy["dataDirectory"] = dir.path() + "/${node_id}";
    ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));

    // The lambda returns the policy by value, so p is a copy that can be read here without going
    // back to the main queue.
    const auto p = EngineTest::onMainQueue(engine, [&] { return engine.getPolicy(); });
    EXPECT_EQ(20, p.networking.rtpProfile.jitterMinMs);
    EXPECT_EQ(20, p.networking.rtpProfile.latePacketTimestampRangeMs);
    EXPECT_EQ(250, p.networking.rtpProfile.inboundProcessorInactivityMs);
    EXPECT_EQ(5, p.networking.multicastRejoinSecs);
    EXPECT_EQ(16000, p.audio.internalRate);
    EXPECT_EQ(2, p.audio.internalChannels);
    EXPECT_EQ(0u, p.internals.tuning.maxPooledRtpObjects);
    // This test sets neither this limit nor maxActiveBlobObjects, so both values must come from
    // elsewhere than the edits above.
    EXPECT_EQ(4u, p.internals.tuning.maxPooledRtpMb);
    EXPECT_EQ(4096u, p.internals.tuning.maxActiveBlobObjects);
    EXPECT_EQ(5, p.internals.nhConnectionTimeoutSecs);
    EXPECT_EQ(dir.path() + "/" + EngineTest::onMainQueue(engine, [&] { return engine.getIdentity().nodeId; }),
              p.dataDirectory);
    // The fixed file name is resolved against the data directory after the node id has been filled
    // in, not against the raw setting.
    EXPECT_EQ(p.dataDirectory + "/mine.sqlite",
              EngineTest::onMainQueue(engine, [&] { return engine.getDatabasePath(); }));
    EXPECT_EQ(43u, p.rtpMap.size());

    // 20 itself stays.
    rtp["latePacketTimestampRangeMs"] = 20;
    ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
    EXPECT_EQ(20, EngineTest::onMainQueue(
                      engine, [&] { return engine.getPolicy().networking.rtpProfile.latePacketTimestampRangeMs; }));
}

// Each bound of the policy: the value just outside it is replaced, the value at it stays.
TEST_F(EnginePolicyTest, EachBoundReplacesOnlyValuesOutsideIt)
{
    // One row gives a value just outside a bound, what replaces it, and a value at the bound that
    // must survive. The replacement need not be the bound: jitterMinMs 19 becomes the bound 20,
    // but latePacketSequenceRange 0 becomes 5 although 1 is accepted. A setting limited at both
    // ends has two rows, as with the port, where -1 and 65536 both become 0 while 65535 stays.
    struct Bound
    {
        const char* path;
        int64_t outside;
        int64_t becomes;
        int64_t kept;
    };
    const Bound bounds[] = {
        {"/networking/rtpProfile/jitterMinMs", 19, 20, 20},
        {"/networking/rtpProfile/jitterMaxFactor", 0, 1, 1},
        {"/networking/rtpProfile/jitterTrimPercentage", -1, 10, 0},
        {"/networking/rtpProfile/jitterUnderrunReductionThresholdMs", 1499, 1500, 1500},
        {"/networking/rtpProfile/jitterUnderrunReductionAger", 0, 1, 1},
        {"/networking/rtpProfile/latePacketSequenceRange", 0, 5, 1},
        {"/networking/rtpProfile/inboundProcessorInactivityMs", 249, 250, 250},
        {"/networking/multicastRejoinSecs", 4, 5, 5},
        {"/networking/nexhubRtTestIntervalMs", 4999, 5000, 5000},
        {"/internals/nhTransactionTimeoutMs", 0, 10000, 1},
        {"/internals/stickyTidHangSecs", 0, 10, 1},
        {"/timelines/maxEventAgeSecs", 0, 2592000, 1},
        {"/timelines/maxEvents", 0, 1000, 1},
        {"/timelines/groomingIntervalSecs", 0, 1800, 1},
        {"/networking/nhUdpStreaming/port", -1, 0, 0},
        {"/networking/nhUdpStreaming/port", 65536, 0, 65535},
        {"/networking/nhUdpStreaming/keepaliveIntervalSecs", 4, 10, 5},
        {"/networking/nhUdpStreaming/keepaliveIntervalSecs", 61, 10, 60},
        {"/networking/nhUdpStreaming/ttl", 0, 64, 1},
        {"/networking/nhUdpStreaming/ttl", 256, 64, 255},
        {"/audio/internalRate", 44100, 16000, 8000},
        {"/audio/internalChannels", 3, 2, 1},
    };
    for (const Bound& bound : bounds)
    {
        const nlohmann::json::json_pointer path(bound.path);
        // Starting again from the base policy leaves one altered bound per row, so a failure
        // points at that setting alone.
        nlohmann::json policy = EngineTest::basePolicy();
        policy["networking"]["nhUdpStreaming"]["enabled"] = true;
        // The first pair fixes the element type, which lets the second be a bare brace list. Both
        // values go to the same engine in turn, so the second policy must also displace the
        // corrected value of the first.
        for (const auto& [value, expected] : {std::pair{bound.outside, bound.becomes}, {bound.kept, bound.kept}})
        {
            policy[path] = value;
            ASSERT_TRUE(engine.setPolicy(policy.dump().c_str())) << bound.path;
            // Reading the policy back as JSON lets the same pointer serve for writing and
            // checking, with no struct member named per row. The at() call throws if the setting
            // is absent from the output.
            const nlohmann::json applied = nlohmann::json::parse(
                EngineTest::onMainQueue(engine, [&] { return engine.getPolicy().serialize(-1); }));
            EXPECT_EQ(expected, applied.at(path).get<int64_t>()) << bound.path << " given " << value;
        }
    }
}

// A port outside 0..65535 never reaches a socket to wrap there: the policy line names the key and
// the value, and the mechanism stays off (the relay stream's port falls back to any port).
TEST_F(EnginePolicyTest, PortsThatDoNotFitAreRefusedNamingTheKey)
{
    RecordingLogger logger;
    nlohmann::json policy = EngineTest::basePolicy();
    // Cut to 16 bits, 70000 would turn into the usable port 4464, and the -2 below into 65534, so
    // a wrapped value would go unnoticed.
    policy["networking"]["nhUdpStreaming"] = {{"enabled", true}, {"port", 70000}};
    policy["discovery"]["ssdp"] = {{"enabled", true}, {"address", {{"address", "239.255.255.250"}, {"port", 70000}}}};
    // The control case: a port that fits must leave its mechanism on while its two neighbours are
    // switched off.
    policy["discovery"]["sap"] = {{"enabled", true}, {"address", {{"address", "224.2.127.254"}, {"port", 9875}}}};
    policy["discovery"]["cistech"] = {{"enabled", true}, {"address", {{"address", "239.1.1.1"}, {"port", -2}}}};
    ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
    const auto p = EngineTest::onMainQueue(engine, [&] { return engine.getPolicy(); });
    EXPECT_EQ(0, p.networking.nhUdpStreaming.port);
    EXPECT_FALSE(p.discovery.ssdp.enabled);
    EXPECT_TRUE(p.discovery.sap.enabled);
    EXPECT_FALSE(p.discovery.cistech.enabled);
    // Exactly one line for each key, so a refusal is neither silent nor repeated.
    for (const char* text :
         {"networking.nhUdpStreaming.port 70000 is not a port", "discovery.ssdp.address.port 70000 is not a port",
          "discovery.cistech.address.port -2 is not a port"})
        EXPECT_EQ(1u, findLines(logger, "", text).size()) << text;
}

TEST_F(EnginePolicyTest, IdentityComesFromTheStoreOrThePolicyFails)
{
    TestFiles::TempDir dir("engine-store");
    CertStore store;
    ASSERT_TRUE(store.create(dir.file("store").c_str(), "00112233445566778899AABBCCDDEEFF"));
    engine.setCertStore(&store);
    nlohmann::json policy = EngineTest::basePolicy();
    policy["security"]["certificate"]["key"] = "";
    policy["security"]["caCertificates"] = nlohmann::json::array();
    // The store exists but holds no elements yet, so there is no identity to find and the policy
    // is refused.
    EXPECT_FALSE(engine.setPolicy(policy.dump().c_str()));

    const auto& pem = EngineTest::identity();
    // The names are added in reverse alphabetical order on purpose: the list expected at the end
    // has aa-ca first, so it follows the names and not the order of insertion. Both tags,
    // -cadefault and -ca, put an element in that list.
    ASSERT_TRUE(store.putElementsFromPem("zz-ca", pem.certificatePem.c_str(), nullptr, "-cadefault"));
    ASSERT_TRUE(store.putElementsFromPem("aa-ca", pem.certificatePem.c_str(), nullptr, "-ca"));
    ASSERT_TRUE(store.putElementsFromPem("me", pem.certificatePem.c_str(), pem.keyPem.c_str(), "-enginedefault"));
    engine.setCertStore(&store);
    ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
    const auto p = EngineTest::onMainQueue(engine, [&] { return engine.getPolicy(); });
    // One store element holds both the certificate and its private key, so both settings end up
    // with the same reference.
    EXPECT_EQ("@certstore://me", p.security.certificate.certificate);
    EXPECT_EQ("@certstore://me", p.security.certificate.key);
    EXPECT_EQ((std::vector<std::string>{"@certstore://aa-ca", "@certstore://zz-ca"}), p.security.caCertificates);
}

TEST_F(EnginePolicyTest, ArgumentLoggingNeverShowsSecrets)
{
    RecordingLogger logger;
    // The setting is global to the process, so the old value is kept and put back once the one
    // call under observation has returned.
    const std::string previous = g_globalVars->_logArgsClasses;
    g_globalVars->_logArgsClasses = "[*]";
    nlohmann::json policy = EngineTest::basePolicy();
    ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
    g_globalVars->_logArgsClasses = previous;
    const auto lines = logger.linesStartingWith("D/LogArg: ");
    // Without exactly one logged line the search below would prove nothing, or would look at only
    // part of the output.
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(std::string::npos, lines[0].find("PRIVATE KEY"));
    EXPECT_FALSE(engine.setPolicy("not json"));
}

TEST_F(EnginePolicyTest, IdentityKeepsAGeneratedNodeIdUnlessGivenAGuid)
{
    // Asks the engine anew on each call, so the comparisons see the current id and not a
    // remembered one.
    auto nodeId = [this] { return EngineTest::onMainQueue(engine, [this] { return engine.getIdentity().nodeId; }); };
    const std::string generated = nodeId();
    engine.setUserIdentity(R"({"userId":"u"})");
    EXPECT_EQ(generated, nodeId());
    // Created only now, so the single error counted below belongs to the malformed id and not to
    // the identity without one.
    RecordingLogger logger;
    engine.setUserIdentity(R"({"nodeId":"nope"})");
    EXPECT_EQ(generated, nodeId());
    EXPECT_EQ(1u, logger.linesStartingWith("E/Engine: invalid user identity nodeId - not a GUID").size());
    engine.setUserIdentity(R"({"nodeId":"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}"})");
    // Goes through the binary id and back to text, which shows that the GUID was really parsed: it
    // was given in upper case and comes out in lower case, braces included.
    const _TavricNodeId_t binary = EngineTest::onMainQueue(engine, [this] { return engine.getNodeId(); });
    std::string text;
    Utils::stringFromNodeId(&binary, &text);
    EXPECT_EQ("{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}", text);
}
