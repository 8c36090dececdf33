/*
 * Checks how readKiv fills a KivNode from JSON and which defaults remain. Two forms of input are
 * accepted: one with the keys of the node itself, and a flat one that describes just the state
 * machine. Several cases therefore carry an empty cot object, whose presence is enough to select
 * the node form.
 */
#include "configuration/service/KivNode.h"

#include <gtest/gtest.h>

using namespace ConfigurationObjects;

namespace
{
    // Sets an id before reading, so a test that finds it empty afterwards knows that readKiv reset
    // the node and did not merely skip the key.
    KivNode readKivText(const char* text)
    {
        KivNode node;
        node.id = "stale";
        readKiv(Json::parse(text), node);
        return node;
    }
}

TEST(KivNode, Defaults)
{
    const KivNode n;
    EXPECT_EQ(n.configurationCheckSignalName, "zqv.7b392d1.${id}");
    EXPECT_EQ(n.fixedToken, -1);
    EXPECT_EQ(n.ipFamily, KivNode::ifIp4);
    EXPECT_EQ(n.stateMachine.tokenStart, 1000000);
    EXPECT_EQ(n.stateMachine.tokenEnd, 2000000);
    EXPECT_EQ(n.stateMachine.networking.port, 0);
    EXPECT_EQ(n.stateMachine.networking.maxUdpPayloadBytes, 800);
    EXPECT_EQ(n.rxCapture.maxMb, 10u);
    EXPECT_EQ(n.activeHealthCheck.intervalSecs, 5);
    EXPECT_EQ(n.electionGate.intervalSecs, 2);
    EXPECT_EQ(n.cot.locationPoll.intervalSecs, 10);
}

TEST(KivNode, FormIsChosenByTheNodeKeys)
{
    // Neither key selects the node form, so the object as a whole is read as the state machine and
    // the node's own id stays empty.
    const auto older = readKivText(R"({"id":"alpha","tokenStart":5})");
    EXPECT_EQ(older.stateMachine.id, "alpha");
    EXPECT_EQ(older.stateMachine.tokenStart, 5);
    EXPECT_TRUE(older.id.empty());

    // The interface name selects the node form. There a tokenStart at the top level means nothing,
    // so the 5 is ignored and the default stays.
    const auto node = readKivText(R"({"multicastInterfaceName":"eth0","tokenStart":5})");
    EXPECT_EQ(node.multicastInterfaceName, "eth0");
    EXPECT_EQ(node.stateMachine.tokenStart, 1000000);

    EXPECT_TRUE(readKivText("[1]").id.empty());
}

TEST(KivNetworking, PresentSectionGetsDefaultPort)
{
    // The default port depends on the section being present: an empty networking object gives
    // 8513, while a state machine without that object keeps port 0.
    const auto n = readKivText(R"({"cot":{},"stateMachine":{"networking":{}}})").stateMachine.networking;
    EXPECT_EQ(n.port, 8513);
    EXPECT_EQ(n.ttl, 1);
    EXPECT_EQ(n.priority, priVoice);
    EXPECT_EQ(readKivText(R"({"cot":{},"stateMachine":{}})").stateMachine.networking.port, 0);

    const auto imp = readKivText(R"({"cot":{},"stateMachine":{"networking":{"rxImpairment":{"lossPercentage":5}}}})")
                         .stateMachine.networking;
    EXPECT_EQ(imp.rxImpairment.lossPercentage, 5);
    EXPECT_EQ(imp.txImpairment.lossPercentage, 0);
}

TEST(KivNode, DomainNameFallback)
{
    // domainName counts when domainId is missing or is not text, as with the number 5. If both are
    // strings, domainId wins.
    EXPECT_EQ(readKivText(R"({"cot":{},"domainName":"d"})").domainId, "d");
    EXPECT_EQ(readKivText(R"({"cot":{},"domainId":"a","domainName":"d"})").domainId, "a");
    EXPECT_EQ(readKivText(R"({"cot":{},"domainId":5,"domainName":"d"})").domainId, "d");
}

TEST(KivNode, ResourcesAndPeriodics)
{
    // Resources without an id are dropped: {"priority":5} and 7 go, so four items leave two. A
    // missing priority reads as -1.
    const auto sm =
        readKivText(R"({"resources":[{"id":"r1"},{"priority":5},7,{"id":"r2","priority":2}]})").stateMachine;
    ASSERT_EQ(sm.resources.size(), 2u);
    EXPECT_EQ(sm.resources[0].id, "r1");
    EXPECT_EQ(sm.resources[0].priority, -1);
    EXPECT_EQ(sm.resources[1].priority, 2);

    // Periodics follow another rule than resources: the unusable item 3 is kept as an entry with
    // default values. An object in place of the array gives an empty list.
    const auto n = readKivText(R"({"periodics":[{"id":"p","command":"c"},3]})");
    ASSERT_EQ(n.periodics.size(), 2u);
    EXPECT_EQ(n.periodics[0].command, "c");
    EXPECT_TRUE(n.periodics[1].id.empty());
    EXPECT_EQ(n.periodics[1].intervalSecs, 1);
    EXPECT_TRUE(readKivText(R"({"periodics":{}})").periodics.empty());
}

TEST(KivNode, EnumerationsAndNestedSettings)
{
    // A boolean is not accepted as an address family, so the default remains, whereas the number 6
    // selects IPv6.
    EXPECT_EQ(readKivText(R"({"cot":{},"ipFamily":true})").ipFamily, KivNode::ifIp4);
    EXPECT_EQ(readKivText(R"({"cot":{},"ipFamily":6})").ipFamily, KivNode::ifIp6);

    const auto n =
        readKivText(R"({"statusUpload":{"tls":{"verifyPeers":false}},"activeHealthCheck":{"unhealthyGraceMs":9},)"
                    R"("electionGate":{"unhealthyGraceMs":9},"txCapture":{"enabled":true}})");
    // A section that is given in part keeps the defaults of its other members, here the timeout of
    // 3 seconds beside a changed tls setting.
    EXPECT_EQ(n.statusUpload.timeoutSecs, 3);
    EXPECT_FALSE(n.statusUpload.tls.verifyPeers);
    EXPECT_EQ(n.activeHealthCheck.unhealthyGraceMs, 9);
    EXPECT_EQ(n.electionGate.unhealthyGraceMs, 5000); // not a key of the election gate
    EXPECT_TRUE(n.txCapture.enabled);
    EXPECT_FALSE(n.rxCapture.enabled);
}
