/*
 * Runs UrlRetriever against a local HTTP server and checks the status, body, failure reason and
 * number of completion callbacks of each fetch. Most tests go through fetch(), which starts the
 * retriever, waits for its callback, cancels it and only then copies the results into an Outcome.
 * Plain HTTP comes first: URL parsing, split and malformed responses, retries, refused targets and
 * cancelling. The TLS fixture then issues its own certificates and checks which of them a
 * configuration lets through. Another helper checks that failing fetches with a common limiter do
 * not flood the log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/CryptoTestSupport.h"
#include "shared/ExecutorTestSupport.h"
#include "shared/LogLines.h"
#include "shared/LoopbackPorts.h"
#include "shared/RecordingLogger.h"
#include "shared/crypto/Crypto.h"
#include "shared/discovery/LocalHttpServer.h"
#include "shared/discovery/UrlRetriever.h"

using Reason = UrlRetriever::FailureReason;

namespace
{
    const std::string kDocument = "{\"thingInfo\":{\"id\":\"dev\"}}";

    // Content-Length is taken from the body, so the response is complete as soon as the last body
    // byte has arrived.
    std::string okResponse(const std::string& body)
    {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }

    // The defaults are also what fetch() returns when beginFetch refuses to start: no status, no
    // body and zero callbacks.
    struct Outcome
    {
        int status = 0;
        std::string body;
        Reason reason = Reason::none;
        int callbacks = 0;
    };

    // Expects a retriever whose target is already set. The callback installed here refers to a
    // local counter, so a caller that starts the same retriever again afterwards must set another
    // callback first.
    Outcome fetch(UrlRetriever& retriever)
    {
        std::atomic<int> callbacks{0};
        retriever.setCompletionCb([&](UrlRetriever*) { ++callbacks; });
        Outcome out;
        if (!retriever.beginFetch())
            return out;
        // The result of the wait is not checked: a fetch that never reports shows up as zero
        // callbacks in the Outcome. The 8 seconds must exceed the longest fetch, which is the
        // refused port with its 4.5 seconds of pauses.
        eventually([&] { return callbacks.load() > 0; }, std::chrono::milliseconds(8000));
        // Cancelled before the results are read, so the fetch is over and neither the body nor the
        // counter changes while they are copied.
        retriever.cancel();
        out.status = retriever.getHttpStatus();
        out.body.assign(retriever.getBody(), retriever.getBodySize());
        out.reason = retriever.getLastFailureReason();
        out.callbacks = callbacks.load();
        return out;
    }

    Outcome fetchPlain(const LocalHttpServer& server, const char* uri = "/doc")
    {
        UrlRetriever retriever;
        retriever.setHost("127.0.0.1");
        retriever.setPort(server.port());
        retriever.setUri(uri);
        return fetch(retriever);
    }

    // Fetches that fail together and share one limiter, as the fetches of one owner do: the first
    // failure is one line, the rest are held back, and the next line after the spacing counts them.
    void expectOneLineThenACount(const std::function<void(UrlRetriever&)>& setUp, int together, const char* line)
    {
        // Longer than the 1000 ms each fetch may take, so failures of fetches started together
        // fall within one spacing.
        constexpr auto kSpacing = std::chrono::milliseconds(3000);
        const auto limiter = std::make_shared<SharedLogRateLimiter>(kSpacing.count());
        // An ASSERT in this lambda leaves only the lambda, not the test. The counter is declared
        // before the retrievers and so is destroyed after them, which keeps it valid for any
        // callback that runs while they are torn down.
        auto failTogether = [&](int count) {
            std::atomic<int> callbacks{0};
            std::vector<std::unique_ptr<UrlRetriever>> retrievers;
            for (int i = 0; i < count; ++i)
            {
                auto retriever = std::make_unique<UrlRetriever>();
                retriever->setUri("/doc");
                retriever->setMaxOperationTimeMs(1000);
                setUp(*retriever);
                retriever->setLogLimiter(limiter);
                retriever->setCompletionCb([&](UrlRetriever*) { ++callbacks; });
                ASSERT_TRUE(retriever->beginFetch());
                retrievers.push_back(std::move(retriever));
            }
            EXPECT_TRUE(eventually([&] { return callbacks.load() == count; }, std::chrono::milliseconds(8000)));
        };
        // Warnings and errors, without the OpenSSL queue that follows a handshake's line.
        RecordingLogger logger;
        // Debug and info lines do not count against the limiter, so entries starting with D/ or I/
        // are skipped.
        auto failureLines = [&] {
            std::vector<std::string> found;
            for (const std::string& entry : logger.lines())
                if (entry.rfind("D/", 0) != 0 && entry.rfind("I/", 0) != 0 &&
                    entry.find("} OpenSSL: ") == std::string::npos)
                    found.push_back(entry);
            return found;
        };
        failTogether(together);
        // The line went out before the last fetch ended.
        const auto ended = std::chrono::steady_clock::now();
        const auto first = failureLines();
        ASSERT_EQ(1u, first.size()) << line;
        EXPECT_NE(std::string::npos, first[0].find(line)) << first[0];
        // Waiting from the end of the last fetch, which is later than the line itself, makes sure
        // the full spacing has passed since that line.
        std::this_thread::sleep_until(ended + kSpacing);
        failTogether(1);
        const auto all = failureLines();
        ASSERT_EQ(2u, all.size()) << line;
        // With ten fetches together, one line was written and nine were held back. Only the
        // wording of the count is checked, not its number.
        EXPECT_NE(std::string::npos, all[1].find(" more since the last line)")) << all[1];
    }
}

TEST(UrlRetrieverTest, ResolvesAFullUrlIntoHostPortAndPath)
{
    LocalHttpServer server(LocalHttpServer::answering({okResponse(kDocument)}));
    UrlRetriever retriever;
    // The port comes from the URL alone, as setPort is not called. The query and fragment are
    // there to show that neither appears in the request line expected below.
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/raw/x?y=1#f";
    retriever.setUri(url.c_str());
    const Outcome outcome = fetch(retriever);
    EXPECT_EQ(200, outcome.status);
    EXPECT_EQ(kDocument, outcome.body);
    EXPECT_EQ("127.0.0.1", retriever.getHost());
    ASSERT_EQ(1u, server.requests().size());
    // rfind with position 0 looks only at the start, so a result of 0 means the request begins
    // with this text.
    EXPECT_EQ(0u, server.requests()[0].rfind("GET /raw/x HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0)) << server.requests()[0];
}

TEST(UrlRetrieverTest, OneReadAndSplitResponsesGiveTheSameBody)
{
    const std::string whole = okResponse(kDocument);
    // The second script cuts after "HTTP/1.1 2", inside the status code, and again inside the
    // Content-Type value. The third holds back the last three bytes of the body, when the headers
    // are already complete.
    const std::vector<std::vector<std::string>> scripts = {
        {whole},
        {whole.substr(0, 10), whole.substr(10, 30), whole.substr(40)},
        {whole.substr(0, whole.size() - 3), whole.substr(whole.size() - 3)},
    };
    for (const auto& script : scripts)
    {
        LocalHttpServer server(LocalHttpServer::answering(script));
        const Outcome outcome = fetchPlain(server);
        EXPECT_EQ(200, outcome.status);
        EXPECT_EQ(kDocument, outcome.body);
        EXPECT_EQ(Reason::none, outcome.reason);
        EXPECT_EQ(1, outcome.callbacks);
    }
}

TEST(UrlRetrieverTest, ResponsesThatGiveNoDocument)
{
    std::string many = "HTTP/1.1 200 OK\r\n";
    // 65 of these and the Content-Length make 66 header lines, more than the parser accepts.
    for (int i = 0; i < 65; ++i)
        many += "X-" + std::to_string(i) + ": v\r\n";
    many += "Content-Length: 2\r\n\r\n{}";
    struct Case
    {
        std::string response;
        int status;
        Reason reason;
    };
    // Status stays 0 when the header block itself is rejected, and is 200 when only the body is
    // the problem. 1048577 is one byte more than 1 MiB and fails; 99999999999 does not fit 32 bits
    // and ends like a response without a length, with no body and no failure. The fifth case
    // promises 10 bytes and delivers 5 before the end.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\nignored", 200, Reason::none},
        {many, 0, Reason::parse_failure},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n", 200, Reason::parse_failure},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", 200, Reason::none},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", 200, Reason::read_failure},
        {"garbage\r\n\r\n", 0, Reason::parse_failure},
    };
    for (const Case& c : cases)
    {
        LocalHttpServer server(LocalHttpServer::answering({c.response}));
        const Outcome outcome = fetchPlain(server);
        EXPECT_EQ(c.status, outcome.status) << c.response.substr(0, 60);
        EXPECT_EQ("", outcome.body) << c.response.substr(0, 60);
        EXPECT_EQ(c.reason, outcome.reason) << c.response.substr(0, 60);
        EXPECT_EQ(1, outcome.callbacks);
    }
}

TEST(UrlRetrieverTest, ARefusedPortIsTriedAgainAfter1500And3000MsWithOneCallback)
{
    RecordingLogger logger;
    // The attempts and pauses are logged at debug level, so the counts below need it recorded.
    logger.setMaxLevel(ILogger::debug);
    UrlRetriever retriever;
    retriever.setHost("127.0.0.1");
    retriever.setPort(LoopbackPorts::closedPort());
    retriever.setUri("/doc");
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = fetch(retriever);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(1, outcome.callbacks);
    // A closed port may be reported either way, so both reasons are accepted.
    EXPECT_TRUE(outcome.reason == Reason::connect_failure || outcome.reason == Reason::connect_timeout);
    EXPECT_EQ(3u, findLines(logger, "D/UrlRetriever", "trying connection to '127.0.0.1'").size());
    EXPECT_EQ(1u, findLines(logger, "D/UrlRetriever", "pause for 1500 before connection").size());
    EXPECT_EQ(1u, findLines(logger, "D/UrlRetriever", "pause for 3000 before connection").size());
    // Three attempts have two pauses between them, 1500 + 3000 = 4500 ms, whatever the attempts
    // themselves take.
    EXPECT_GE(elapsed, std::chrono::milliseconds(4500));
}

TEST(UrlRetrieverTest, RequestTextAndRefusedTargets)
{
    LocalHttpServer server(LocalHttpServer::answering({okResponse("{}")}));
    UrlRetriever retriever;
    retriever.setHost("127.0.0.1");
    retriever.setPort(server.port());
    retriever.setUri("/post");
    // The method goes out exactly as given, in lower case here, and the extra header follows the
    // built-in ones.
    retriever.setHttpMethod("post");
    retriever.appendRequestHeader("X-Extra: 1");
    EXPECT_EQ(200, fetch(retriever).status);
    ASSERT_EQ(1u, server.requests().size());
    EXPECT_EQ("post /post HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Brennick Tavric\r\nAccept: */*\r\n"
              "Cache-Control: max-age=0\r\nX-Extra: 1\r\nContent-Length: 0\r\n\r\n",
              server.requests()[0]);

    // The target is written into the request line: a line break would begin a header of its own,
    // and a space would end the target early.
    for (const char* uri : {"/a\r\nX-Injected: 1", "/a b", "/a\n"})
    {
        UrlRetriever refused;
        refused.setHost("127.0.0.1");
        refused.setPort(server.port());
        refused.setUri(uri);
        EXPECT_FALSE(refused.beginFetch());
    }
    UrlRetriever badHost;
    badHost.setHost("127.0.0.1\r\nX: y");
    badHost.setPort(server.port());
    badHost.setUri("/doc");
    EXPECT_FALSE(badHost.beginFetch());
    // A port beyond 16 bits is refused: cut to 16 bits it would name the server's port.
    UrlRetriever wrapped;
    wrapped.setHost("127.0.0.1");
    wrapped.setPort(server.port() + 65536);
    wrapped.setUri("/doc");
    EXPECT_FALSE(wrapped.beginFetch());
    wrapped.setPort(server.port() + 65536);
    EXPECT_FALSE(wrapped.fetchSynchronously());
    EXPECT_EQ(UrlRetriever::FailureReason::setup_failure, wrapped.getLastFailureReason());
    // Still only the first request, so none of the refused targets reached the server.
    EXPECT_EQ(1u, server.requests().size());
}

TEST(UrlRetrieverTest, CancelReturnsAtOnceUnstartedAndWithinASecondOnASilentServer)
{
    // Cancelling must also return when nothing was ever started, and a second time in a row.
    UrlRetriever idle;
    idle.cancel();
    idle.cancel();

    LocalHttpServer::Options options;
    options.silent = true;
    LocalHttpServer server(options);
    std::atomic<int> callbacks{0};
    {
        UrlRetriever retriever;
        retriever.setHost("127.0.0.1");
        retriever.setPort(server.port());
        retriever.setUri("/doc");
        retriever.setCompletionCb([&](UrlRetriever* r) {
            // Building a string from the pointer needs it to be non-null, so this also checks that
            // a cancelled fetch hands out an empty text and not a null pointer.
            EXPECT_EQ("", std::string(r->getBody()));
            ++callbacks;
        });
        ASSERT_TRUE(retriever.beginFetch());
        // Waits until the server has the request, so the cancel meets a fetch that is waiting for
        // its answer and not one still connecting.
        ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
        const auto start = std::chrono::steady_clock::now();
        retriever.cancel();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
        // The callback has already run when cancel returns. The check after the block shows that
        // destroying the retriever does not run it again.
        EXPECT_EQ(1, callbacks.load());
    }
    EXPECT_EQ(1, callbacks.load());
    // 12 is not one of the named reasons, so this takes the fallback text.
    EXPECT_STREQ("unknown", UrlRetriever::failureReasonToString(static_cast<Reason>(12)));
}

// Devices a peer names can fail every fetch, each in its own way: no line escapes the limiter.
TEST(UrlRetrieverTest, FetchesSharingALimiterWriteOneLineForAllTheirFailures)
{
    // Chosen once and captured by value, so all fetches, including the later single one, fail on
    // the same port.
    const int closed = LoopbackPorts::closedPort();
    expectOneLineThenACount(
        [closed](UrlRetriever& r) {
            r.setHost("127.0.0.1");
            r.setPort(closed);
        },
        10, "connect() failed/timed out");
    // One at a time is served, the rest wait in the listen queue: all of them wait for an answer.
    LocalHttpServer::Options silent;
    silent.silent = true;
    LocalHttpServer server(silent);
    expectOneLineThenACount(
        [&server](UrlRetriever& r) {
            r.setHost("127.0.0.1");
            r.setPort(server.port());
        },
        5, "HTTP read timeout waiting for response data");
}

// Gives each test a fresh CA and a device certificate for localhost signed by it. A test picks the
// certificate the server presents and the TLS settings the client checks it against.
class UrlRetrieverTlsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(Crypto::initialize(nullptr, nullptr)); }

    // The CA has to be issued first, because the device certificate is signed with it. Passing no
    // issuer makes a certificate self-signed, and the last argument marks it as a CA.
    UrlRetrieverTlsTest()
    {
        CryptoTest::issue(ca, CryptoTest::makeEcKey(), "/CN=test device ca", nullptr, true);
        CryptoTest::issue(device, CryptoTest::makeEcKey(), "/CN=localhost", &ca, false);
    }

    // Connects by the name localhost, which is what the certificate's name is compared with. The
    // retriever gets only a pointer to the settings; they live in the caller until the fetch is
    // over. The budget of 1400 ms is below the 1500 ms pause that precedes a second attempt.
    Outcome fetchTls(const CryptoTest::Issued& serverIdentity, const ConfigurationObjects::Tls& tls)
    {
        LocalHttpServer::Options options;
        options.pieces = {okResponse(kDocument)};
        options.certificatePem = serverIdentity.certificatePem;
        options.keyPem = serverIdentity.keyPem;
        LocalHttpServer server(options);
        UrlRetriever retriever;
        retriever.setHost("localhost");
        retriever.setPort(server.port());
        retriever.setUseTls(true);
        retriever.setUri("/doc");
        retriever.setTlsConfiguration(&tls);
        // A refused handshake is retried like a refused connection: keep the budget short.
        retriever.setMaxOperationTimeMs(1400);
        return fetch(retriever);
    }

    // Returns a new object each time, so a test can change one setting without affecting another
    // fetch.
    ConfigurationObjects::Tls trustingCa() const
    {
        ConfigurationObjects::Tls tls;
        tls.caCertificates = {ca.certificatePem};
        return tls;
    }

    CryptoTest::Issued ca;
    CryptoTest::Issued device;
};

TEST_F(UrlRetrieverTlsTest, ADeviceCertificateFromTheCaForThisNamePasses)
{
    const Outcome outcome = fetchTls(device, trustingCa());
    EXPECT_EQ(200, outcome.status);
    EXPECT_EQ(kDocument, outcome.body);
}

TEST_F(UrlRetrieverTlsTest, CertificatesThatMustNotPass)
{
    // Each differs from the accepted device certificate in one respect: a different name, a
    // validity period that lies in the past, no issuer but itself, or an issuer the client does
    // not trust.
    CryptoTest::Issued otherName, expired, selfSigned, otherCa, otherLeaf;
    CryptoTest::issue(otherName, CryptoTest::makeEcKey(), "/CN=other.device", &ca, false);
    CryptoTest::issue(expired, CryptoTest::makeEcKey(), "/CN=localhost", &ca, false, -10, -1);
    CryptoTest::issue(selfSigned, CryptoTest::makeEcKey(), "/CN=localhost", nullptr, false);
    CryptoTest::issue(otherCa, CryptoTest::makeEcKey(), "/CN=public ca", nullptr, true);
    CryptoTest::issue(otherLeaf, CryptoTest::makeEcKey(), "/CN=localhost", &otherCa, false);
    RecordingLogger logger;
    for (const CryptoTest::Issued* identity : {&otherName, &expired, &selfSigned, &otherLeaf})
    {
        const Outcome outcome = fetchTls(*identity, trustingCa());
        EXPECT_EQ(Reason::tls_handshake_failure, outcome.reason);
        EXPECT_EQ("", outcome.body);
    }
    EXPECT_FALSE(findLines(logger, "E/UrlRetriever", "far-end's certificate has expired").empty());
    EXPECT_FALSE(findLines(logger, "E/UrlRetriever", "self-signed certificate - denying access").empty());

    ConfigurationObjects::Tls revoked = trustingCa();
    // The same certificate passes with these settings in the test above, so the refusal here comes
    // from the listed serial number alone.
    revoked.crlSerials = {"01"};
    EXPECT_EQ(Reason::tls_handshake_failure, fetchTls(device, revoked).reason);
}

TEST_F(UrlRetrieverTlsTest, RefusedCertificatesOfFetchesSharingALimiterAreOneLine)
{
    CryptoTest::Issued selfSigned;
    CryptoTest::issue(selfSigned, CryptoTest::makeEcKey(), "/CN=localhost", nullptr, false);
    LocalHttpServer::Options options;
    options.pieces = {okResponse(kDocument)};
    options.certificatePem = selfSigned.certificatePem;
    options.keyPem = selfSigned.keyPem;
    LocalHttpServer server(options);
    // Kept outside the lambda because each retriever stores a pointer to it, which must stay valid
    // through both rounds of fetches.
    const ConfigurationObjects::Tls tls = trustingCa();
    expectOneLineThenACount(
        [&](UrlRetriever& r) {
            r.setHost("localhost");
            r.setPort(server.port());
            r.setUseTls(true);
            r.setTlsConfiguration(&tls);
        },
        5, "self-signed certificate - denying access");
}

TEST_F(UrlRetrieverTlsTest, SettingsThatRelaxTheChecks)
{
    CryptoTest::Issued otherName, selfSigned;
    CryptoTest::issue(otherName, CryptoTest::makeEcKey(), "/CN=other.device", &ca, false);
    CryptoTest::issue(selfSigned, CryptoTest::makeEcKey(), "/CN=localhost", nullptr, false);

    // The certificate still comes from the trusted CA; only its name differs from localhost, so
    // this setting alone decides.
    ConfigurationObjects::Tls noName = trustingCa();
    noName.verifyHostName = false;
    EXPECT_EQ(200, fetchTls(otherName, noName).status);

    // Here the name matches and only the issuer is not trusted, the same kind of certificate that
    // is refused above without this setting.
    ConfigurationObjects::Tls allowSelfSigned = trustingCa();
    allowSelfSigned.allowSelfSignedCertificates = true;
    EXPECT_EQ(200, fetchTls(selfSigned, allowSelfSigned).status);
}
