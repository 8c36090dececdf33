/*
 * Checks how the crypto layer starts, fails and stops, and how its TLS contexts behave in a real
 * handshake. The layer's state belongs to the process, so tests that start it in the main process
 * also call deinitialize, and the failing FIPS switch runs in a forked child. The TLS tests build
 * a context, install a certificate with its chain and key, and inspect the context or connect to a
 * local openssl server. The last test needs only OpenSSL's error queue.
 */
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "shared/CryptoTestSupport.h"
#include "shared/LoopbackPorts.h"
#include "shared/crypto/Crypto.h"

namespace
{
    // Two distinct functions, so that the stored address tells which call to initialize took
    // effect.
    bool loaderA(const char*, std::string&) { return false; }

    bool loaderB(const char*, std::string&) { return true; }

    // The caller owns the returned descriptor. On failure the socket is closed here and -1 is
    // returned.
    int connectTo(int port)
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        {
            close(fd);
            return -1;
        }
        return fd;
    }
}

TEST(CryptoStartup, InitializeIsolatesOpenSslOnce)
{
    // Environment variables that can steer OpenSSL or its TLS code from outside. All are set
    // first, so finding them gone shows that initialize removed them.
    const char* variables[] = {"OPENSSL_CONF",  "OPENSSL_CONF_INCLUDE", "OPENSSL_MODULES", "OPENSSL_ENGINES",
                               "SSL_CERT_FILE", "SSL_CERT_DIR",         "OPENSSL_ia32cap", "RANDFILE",
                               "QLOGDIR",       "OSSL_QFILTER"};
    for (const char* name : variables)
        setenv(name, "/nowhere", 1);

    ASSERT_TRUE(Crypto::initialize(reinterpret_cast<void*>(loaderA), reinterpret_cast<void*>(loaderA)));
    for (const char* name : variables)
        EXPECT_EQ(nullptr, getenv(name)) << name;
    EXPECT_TRUE(Crypto::isOk());
    EXPECT_FALSE(Crypto::isFips140Validated());

    // A second initialize reports success but does nothing again: the first loader stays in place
    // and the variable set just now survives.
    setenv("OPENSSL_CONF", "/again", 1);
    EXPECT_TRUE(Crypto::initialize(reinterpret_cast<void*>(loaderB), reinterpret_cast<void*>(loaderB)));
    EXPECT_EQ(loaderA, Crypto::_ext_certStoreLoadCertificatePemIntoString);
    EXPECT_STREQ("/again", getenv("OPENSSL_CONF"));
    EXPECT_NE("unknown", Crypto::getCryptoEngineVersion());

    Crypto::deinitialize();
    EXPECT_FALSE(Crypto::isOk());
    EXPECT_EQ(nullptr, Crypto::systemCaBundles());
}

// A failed switch cannot be undone in a process, so it runs in a child.
TEST(CryptoStartup, FailedFipsSwitchLeavesTheLayerFailed)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        CryptoTest::LoggerScope log;
        // Each check adds its own power of two, so the exit status names the failures: 5 would
        // mean the first switch was accepted (1) and the log line was missing (4). All seven add
        // up to 127, which fits an exit status.
        int failures = 0;
        failures += Crypto::setFipsEngine("/tmp", false, nullptr, nullptr) ? 1 : 0; // not started: refused
        Crypto::initialize(nullptr, nullptr);
        failures += Crypto::setFipsEngine("C:\\no\\such\\dir", false, nullptr, nullptr) ? 2 : 0;
        // The logged path shows the backslashes turned into slashes and the module's file name
        // appended.
        failures += log.logger.saw("loading fips module 'C:/no/such/dir/zqv-fips.so'") ? 0 : 4;
        // The failure is final: a later switch is refused as well, whatever directory it names.
        failures += Crypto::setFipsEngine("/tmp", false, nullptr, nullptr) ? 8 : 0;
        failures += Crypto::isOk() ? 16 : 0;
        failures += Crypto::isFips140Validated() ? 32 : 0;
        // The process's own providers were never touched: digests still work.
        Crypto::Digester digester;
        failures += digester.open() && digester.finalize() ? 0 : 64;
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // A child killed by a signal has no exit status to decode, so this is checked first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(CryptoTls, ContextsRequireTls12AndInstallChains)
{
    ASSERT_TRUE(Crypto::initialize(nullptr, nullptr));
    CryptoTest::Chain chain;
    SSL_CTX* context = Crypto::createSslCtx(TLS_client_method());
    ASSERT_NE(nullptr, context);
    EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(context));

    std::string error;
    ASSERT_TRUE(Crypto::loadTlsCtxCertificateFromBuffers(context, chain.leafWithChain().c_str(),
                                                         chain.leaf.keyPem.c_str(), error))
        << error;
    // The first certificate of the text becomes the context's own, and the rest go to the extra
    // chain in the order given, intermediate before root. The context keeps ownership of this
    // stack, so it is not freed here.
    STACK_OF(X509)* extra = nullptr;
    SSL_CTX_get_extra_chain_certs(context, &extra);
    ASSERT_EQ(2, sk_X509_num(extra));
    EXPECT_EQ(0, X509_cmp(chain.intermediate.certificate, sk_X509_value(extra, 0)));
    EXPECT_EQ(0, X509_cmp(chain.root.certificate, sk_X509_value(extra, 1)));
    EXPECT_EQ(0, X509_cmp(chain.leaf.certificate, SSL_CTX_get0_certificate(context)));
    SSL_CTX_free(context);

    // A certificate without a key installs alone; a key of another pair is refused.
    context = Crypto::createSslCtx(TLS_client_method());
    EXPECT_TRUE(Crypto::loadTlsCtxCertificateFromBuffers(context, chain.leaf.certificatePem.c_str(), nullptr, error));
    SSL_CTX_free(context);
    CryptoTest::Issued rsa;
    CryptoTest::issue(rsa, CryptoTest::makeRsaKey(), "/CN=rsa", nullptr, false);
    context = Crypto::createSslCtx(TLS_client_method());
    EXPECT_FALSE(Crypto::loadTlsCtxCertificateFromBuffers(context, rsa.certificatePem.c_str(),
                                                          chain.leaf.keyPem.c_str(), error));
    EXPECT_EQ("SSL_CTX_check_private_key() failed", error);
    SSL_CTX_free(context);
    // The refused key pair leaves entries in OpenSSL's queue, which would otherwise show up in
    // later tests that read it.
    ERR_clear_error();
    Crypto::deinitialize();
}

TEST(CryptoTls, HandshakeWithLocalServerSendingTheClientChain)
{
    ASSERT_TRUE(Crypto::initialize(nullptr, nullptr));
    CryptoTest::Chain chain;
    CryptoTest::Issued server;
    CryptoTest::issue(server, CryptoTest::makeEcKey(), "/CN=localhost", &chain.root, false);
    CryptoTest::TempDir dir;
    const std::string serverCert = dir.write("server.pem", server.certificatePem);
    const std::string serverKey = dir.write("server.key", server.keyPem);
    const std::string root = dir.write("root.pem", chain.root.certificatePem);

    // The server trusts only the root, so the handshake passes only if the client sends its chain.
    const int port = LoopbackPorts::closedPort();
    // exec and timeout end a stuck server after 30 seconds, so pclose cannot wait forever.
    // -naccept 1 makes it quit after one connection, -Verify demands a client certificate, and
    // -verify_return_error turns a failed check into a failed connection instead of a mere
    // message. Errors join the output that is read below.
    const std::string command = "exec timeout 30 openssl s_server -accept 127.0.0.1:" + std::to_string(port) +
                                " -naccept 1 -www -cert " + serverCert + " -key " + serverKey + " -CAfile " + root +
                                " -Verify 3 -verify_return_error </dev/null 2>&1";
    FILE* serverOutput = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, serverOutput);
    char line[512];
    bool accepting = false;
    // Connecting before the server listens would be refused, so its output is read until it
    // announces ACCEPT. If it exits early, fgets returns null and the assertion fails.
    while (!accepting && fgets(line, sizeof(line), serverOutput) != nullptr)
        accepting = strncmp(line, "ACCEPT", 6) == 0;
    ASSERT_TRUE(accepting);

    SSL_CTX* context = Crypto::createSslCtx(TLS_client_method());
    std::string error;
    ASSERT_TRUE(Crypto::loadTlsCtxCertificateFromBuffers(context, chain.leafWithChain().c_str(),
                                                         chain.leaf.keyPem.c_str(), error));
    // The store takes its own reference, so the chain still owns its root certificate. The client
    // needs this root to verify the server, which it signed.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context), chain.root.certificate);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);

    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    // Verification then also requires that the certificate was issued for this host name, not just
    // by a trusted root.
    SSL_set1_host(ssl, "localhost");
    const int handshake = SSL_connect(ssl);
    EXPECT_EQ(1, handshake) << (Crypto::getOpenSslErrorStack().empty() ? "" : "TLS errors");
    if (handshake == 1)
    {
        EXPECT_EQ(X509_V_OK, SSL_get_verify_result(ssl));
        // Under TLS 1.3 SSL_connect can succeed before the server has judged the client's
        // certificate. Only the reply to this request proves that the chain was accepted.
        const char request[] = "GET / HTTP/1.0\r\n\r\n";
        SSL_write(ssl, request, sizeof(request) - 1);
        // Zeroed and read one byte short, so the reply stays terminated however much arrives.
        char reply[256] = {};
        EXPECT_GT(SSL_read(ssl, reply, sizeof(reply) - 1), 0);
        EXPECT_EQ(0, strncmp(reply, "HTTP/1.0 200", 12));
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(context);
    // Reading to the end lets the server finish writing and exit; pclose then collects the
    // process.
    while (fgets(line, sizeof(line), serverOutput) != nullptr)
    {}
    pclose(serverOutput);
    Crypto::deinitialize();
}

TEST(CryptoTls, ErrorStackIsOldestFirstAndEmptied)
{
    ERR_clear_error();
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
    const auto errors = Crypto::getOpenSslErrorStack();
    ASSERT_EQ(2u, errors.size());
    char first[256], second[256];
    // The expected texts are formatted from the same library and reason codes, so the test does
    // not depend on OpenSSL's wording.
    ERR_error_string_n(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_BAD_LENGTH), first, sizeof(first));
    ERR_error_string_n(ERR_PACK(ERR_LIB_X509, 0, X509_R_CERT_ALREADY_IN_HASH_TABLE), second, sizeof(second));
    EXPECT_EQ(first, errors[0]);
    EXPECT_EQ(second, errors[1]);
    // The first call took the entries off the queue, so a second finds nothing.
    EXPECT_TRUE(Crypto::getOpenSslErrorStack().empty());
}
