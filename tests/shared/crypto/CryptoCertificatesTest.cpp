/*
 * Checks the certificate side of Crypto with OpenSSL as the reference: parsing PEM text and
 * PKCS#12 bundles, resolving @ references, describing certificates, sorting them for chain
 * verification, and caching trusted roots. Tests issue their own certificates, pass them to Crypto
 * as text, files or objects, and compare the result with what they started from. Certificates and
 * keys that a call returns belong to the test, which frees them. Loader hooks, clock and root
 * source are process-wide, so a test that replaces them sets them back to nullptr before it ends.
 */
#include <gtest/gtest.h>

#include <openssl/pkcs12.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>

#include "configuration/records/CertificateDescriptors.h"
#include "shared/CryptoTestSupport.h"
#include "shared/crypto/Crypto.h"
#include "shared/crypto/PlatformTrustedRoots.h"

namespace
{
    std::string withCrLf(const std::string& text)
    {
        std::string out;
        for (char c : text)
        {
            if (c == '\n')
                out += '\r';
            out += c;
        }
        return out;
    }

    std::string subjectOf(X509* certificate)
    {
        return Crypto::getCertificateSubjectFieldValueByElementName(certificate, "CN");
    }

    // Loader hook for the reference test. The id known yields text framed as a certificate but
    // with a broken body; other ids are reported as not found and leave pem alone.
    bool storeLoader(const char* id, std::string& pem)
    {
        if (strcmp(id, "known") != 0)
            return false;
        pem = "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n";
        return true;
    }

    std::vector<uint8_t> p12Of(const CryptoTest::Issued& issued, const char* password)
    {
        PKCS12* p12 = PKCS12_create(password, "bundle", issued.key, issued.certificate, nullptr, NID_aes_256_cbc,
                                    NID_aes_256_cbc, 2048, 2048, 0);
        // Null makes i2d_PKCS12() allocate the output. The bytes are copied into the vector, so
        // that buffer can be freed here, while key and certificate still belong to issued.
        unsigned char* der = nullptr;
        const int length = i2d_PKCS12(p12, &der);
        std::vector<uint8_t> bytes(der, der + length);
        OPENSSL_free(der);
        PKCS12_free(p12);
        return bytes;
    }
}

TEST(CryptoCertificates, CrLfLoadsLikeLf)
{
    CryptoTest::Chain chain;
    X509* lf = Crypto::certificateFromPem(chain.leaf.certificatePem.c_str());
    X509* crlf = Crypto::certificateFromPem(withCrLf(chain.leaf.certificatePem).c_str());
    ASSERT_NE(nullptr, lf);
    ASSERT_NE(nullptr, crlf);
    EXPECT_EQ(0, X509_cmp(lf, crlf));
    X509_free(lf);
    X509_free(crlf);
}

TEST(CryptoCertificates, CollectionKeepsOrderAndSkipsBadBlocks)
{
    CryptoTest::Chain chain;
    // The block is well framed, but AAAA decodes to three zero bytes, which is no certificate. It
    // sits between good blocks, so parsing has to continue after it.
    const std::string bad = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    const std::string text =
        chain.leaf.certificatePem + bad + chain.intermediate.certificatePem + chain.root.certificatePem;
    std::vector<X509*>* collection = Crypto::certificateCollectionFromPem(text.c_str());
    ASSERT_NE(nullptr, collection);
    ASSERT_EQ(3u, collection->size());
    EXPECT_EQ("node", subjectOf((*collection)[0]));
    EXPECT_EQ("test intermediate", subjectOf((*collection)[1]));
    EXPECT_EQ("test root", subjectOf((*collection)[2]));
    Crypto::freeX509Collection(collection);

    // When nothing could be parsed the result is nullptr, not an empty vector.
    EXPECT_EQ(nullptr, Crypto::certificateCollectionFromPem(bad.c_str()));
    EXPECT_EQ(nullptr, Crypto::certificateCollectionFromPem(""));
}

TEST(CryptoCertificates, TextEndingExactlyAtTheEndMarker)
{
    CryptoTest::Chain chain;
    std::string text = chain.leaf.certificatePem;
    // Without the final newline the text stops at the last dash of the end marker, so a parser
    // that expects a line end there could run past the terminator.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    // An exact-size heap copy, so reading past its end shows under AddressSanitizer.
    std::unique_ptr<char[]> exact(new char[text.size() + 1]);
    memcpy(exact.get(), text.c_str(), text.size() + 1);
    std::vector<X509*>* collection = Crypto::certificateCollectionFromPem(exact.get());
    ASSERT_NE(nullptr, collection);
    EXPECT_EQ(1u, collection->size());
    Crypto::freeX509Collection(collection);
}

TEST(CryptoCertificates, References)
{
    CryptoTest::Chain chain;
    CryptoTest::TempDir dir;
    const std::string path = dir.write("leaf.pem", chain.leaf.certificatePem);

    std::string byAt = "@" + path;
    std::string byFile = "@file://" + path;
    Crypto::finalizeCertPem(byAt);
    Crypto::finalizeCertPem(byFile);
    EXPECT_EQ(chain.leaf.certificatePem, byAt);
    EXPECT_EQ(byAt, byFile);

    // A scheme that is not handled leaves the text as it was, whereas a handled reference that
    // cannot be resolved becomes empty.
    std::string otherScheme = "@https://example.invalid/x.pem";
    Crypto::finalizeCertPem(otherScheme);
    EXPECT_EQ("@https://example.invalid/x.pem", otherScheme);

    // Unknown store ids resolve to nothing; a loader's text is not resolved again.
    Crypto::_ext_certStoreLoadCertificatePemIntoString = storeLoader;
    std::string unknown = "@certstore://nobody";
    Crypto::finalizeCertPem(unknown);
    EXPECT_EQ("", unknown);
    X509* x509 = nullptr;
    std::string error;
    EXPECT_FALSE(
        Crypto::loadCertificateAndKeysFromBuffers("@certstore://nobody", nullptr, &x509, nullptr, nullptr, error));
    // The text becomes empty only when the reference is resolved, so the PEM parser reports the
    // failure. An empty text passed directly, as in LoadErrors, fails without touching error.
    EXPECT_EQ("PEM_read_bio_X509() failed", error);
    Crypto::_ext_certStoreLoadCertificatePemIntoString = nullptr;
    // storeLoader would accept this id, so the empty result comes from the hook being unset.
    std::string unregistered = "@certstore://known";
    Crypto::finalizeCertPem(unregistered);
    EXPECT_EQ("", unregistered);

    // Texts from files and peers never reach the file system or the store.
    std::string peer = "@" + path;
    Crypto::finalizePeerPem(peer);
    EXPECT_EQ("", peer);
    EXPECT_EQ(nullptr, Crypto::certificateFromPeerPem(("@file://" + path).c_str()));
    X509* fromPeer = Crypto::certificateFromPeerPem(chain.leaf.certificatePem.c_str());
    EXPECT_NE(nullptr, fromPeer);
    X509_free(fromPeer);
}

TEST(CryptoCertificates, LoadErrors)
{
    CryptoTest::Chain chain;
    X509* x509 = nullptr;
    EVP_PKEY* publicKey = nullptr;
    EVP_PKEY* privateKey = nullptr;
    std::string error = "untouched";
    EXPECT_FALSE(Crypto::loadCertificateAndKeysFromBuffers("", nullptr, &x509, nullptr, nullptr, error));
    EXPECT_EQ("untouched", error);

    // The certificate is good and only the key is bad. The certificate and public key outputs must
    // still be null, so a failure hands out no half result that needs freeing.
    EXPECT_FALSE(Crypto::loadCertificateAndKeysFromBuffers(chain.leaf.certificatePem.c_str(), "garbage", &x509,
                                                           &publicKey, &privateKey, error));
    EXPECT_EQ("PEM_read_bio_PrivateKey() failed", error);
    EXPECT_EQ(nullptr, x509);
    EXPECT_EQ(nullptr, publicKey);

    ASSERT_TRUE(Crypto::loadCertificateAndKeysFromBuffers(chain.leaf.certificatePem.c_str(), chain.leaf.keyPem.c_str(),
                                                          &x509, &publicKey, &privateKey, error));
    EXPECT_EQ(1, EVP_PKEY_eq(publicKey, privateKey));
    Crypto::freeX509(x509);
    Crypto::freeKey(publicKey);
    Crypto::freeKey(privateKey);
}

// An encrypted key is refused at once, also in a process that has a terminal, where OpenSSL would
// otherwise ask for its passphrase there and wait. The load runs in a child whose controlling
// terminal nobody answers.
TEST(CryptoCertificates, AnEncryptedKeyIsRefusedWithoutAskingForAPassphrase)
{
    CryptoTest::Chain chain;
    BIO* bio = BIO_new(BIO_s_mem());
    // With no key string and no callback, OpenSSL takes the last argument as a null-terminated
    // passphrase.
    PEM_write_bio_PrivateKey(bio, chain.leaf.key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                             const_cast<char*>("secret"));
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    const std::string encrypted(data, static_cast<size_t>(length));
    BIO_free(bio);
    ASSERT_NE(encrypted.find("ENCRYPTED"), std::string::npos);

    int terminal = -1;
    // forkpty() gives the child a session of its own with the new pseudo-terminal as controlling
    // terminal, so a passphrase prompt would open there and the child would hang.
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        X509* x509 = nullptr;
        EVP_PKEY* key = nullptr;
        std::string error;
        const bool loaded = Crypto::loadCertificateAndKeysFromBuffers(chain.leaf.certificatePem.c_str(),
                                                                      encrypted.c_str(), &x509, nullptr, &key, error);
        // The result travels in the exit status: 0 only for a refusal with the expected error.
        // _exit() ends the child at once, so it does not go on with gtest or run exit handlers
        // inherited from the parent.
        _exit(!loaded && error == "PEM_read_bio_PrivateKey() failed" ? 0 : 1);
    }
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // waitpid() with WNOHANG gives 0 while the child runs and its pid once it has ended. Reading
    // the terminal meanwhile keeps the child from blocking on unread output.
    while (waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
    {
        char prompt[256];
        pollfd readable{terminal, POLLIN, 0};
        // Once the child's side is closed, poll() returns at once and read() fails, so the sleep
        // keeps the loop from spinning until the child is collected.
        if (poll(&readable, 1, 50) > 0 && read(terminal, prompt, sizeof(prompt)) <= 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // If the loop already collected the child, this call returns -1 and leaves status as it is. A
    // result of 0 means the deadline passed with the child still running, so it is killed and
    // collected here.
    if (waitpid(child, &status, WNOHANG) == 0)
    {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the load still waited for a passphrase after 20 s";
    }
    close(terminal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(CryptoCertificates, Pkcs12Bundles)
{
    CryptoTest::Chain chain;
    auto bytes = p12Of(chain.leaf, "secret");
    ByteArray bundle(bytes.data(), bytes.size());
    X509* x509 = nullptr;
    EVP_PKEY* key = nullptr;
    std::string error;
    ASSERT_TRUE(Crypto::loadCertificateAndPrivateKeyP12FromByteArray(&bundle, "secret", &x509, &key, error));
    EXPECT_EQ(0, X509_cmp(x509, chain.leaf.certificate));
    EXPECT_EQ(1, EVP_PKEY_eq(key, chain.leaf.key));
    Crypto::freeX509(x509);
    Crypto::freeKey(key);

    EXPECT_FALSE(Crypto::loadCertificateAndPrivateKeyP12FromByteArray(&bundle, "wrong", &x509, &key, error));
    EXPECT_EQ("PKCS12_parse() failed", error);
    // These four bytes fail as DER before any password is tried, hence a different message from
    // the wrong password above.
    ByteArray junk(reinterpret_cast<const uint8_t*>("junk"), 4);
    EXPECT_FALSE(Crypto::loadCertificateAndPrivateKeyP12FromByteArray(&junk, "secret", &x509, &key, error));
    EXPECT_EQ("d2i_PKCS12_bio() failed", error);

    // A bundle whose key has a changed private part: it matches the certificate, and is refused.
    CryptoTest::Issued changed;
    changed.certificate = X509_dup(chain.leaf.certificate);
    const std::string changedPem = CryptoTest::pemWithChangedPrivatePart(chain.leaf.key);
    BIO* bio = BIO_new_mem_buf(changedPem.data(), static_cast<int>(changedPem.size()));
    changed.key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(changed.key, nullptr);
    // PKCS12_create() compares only the public parts of key and certificate, so it accepts this
    // pair. The mismatch inside the key has to be found by the loader.
    bytes = p12Of(changed, "secret");
    ByteArray changedBundle(bytes.data(), bytes.size());
    EXPECT_FALSE(Crypto::loadCertificateAndPrivateKeyP12FromByteArray(&changedBundle, "secret", &x509, &key, error));
    EXPECT_EQ("the private key is invalid: its private part does not match its public part", error);
    // x509 last pointed to the certificate freed above, so null here means that a failing load
    // clears it.
    EXPECT_EQ(x509, nullptr);
}

TEST(CryptoCertificates, DescriptorOfALeaf)
{
    CryptoTest::Chain chain;
    ConfigurationObjects::CertificateDescriptor d;
    ASSERT_TRUE(Crypto::getCertificateDescriptor(chain.leaf.certificate, d));
    EXPECT_EQ("/C=US/CN=node", d.subject);
    ASSERT_EQ(2u, d.subjectElements.size());
    EXPECT_EQ("C", d.subjectElements[0].name);
    EXPECT_EQ("US", d.subjectElements[0].value);
    EXPECT_EQ("CN", d.subjectElements[1].name);
    EXPECT_EQ("node", d.subjectElements[1].value);
    EXPECT_EQ("node", Crypto::elementValueOf(d.subjectElements, "CN"));
    EXPECT_EQ("", Crypto::elementValueOf(d.subjectElements, "cn"));
    EXPECT_EQ("/CN=test intermediate", d.issuer);
    EXPECT_FALSE(d.selfSigned);
    // This is the readable number: X.509 encodes version 3 as the value 2.
    EXPECT_EQ(3, d.version);
    EXPECT_EQ("01", d.serial);
    // 20 bytes as two hex digits each, with 19 separators between them, make 40 + 19 = 59
    // characters, which fits a SHA-1 fingerprint.
    EXPECT_EQ(59u, d.fingerprint.size());
    EXPECT_NE(std::string::npos, d.notAfter.find("GMT"));
    EXPECT_EQ(chain.leaf.certificatePem, d.certificatePem);
    EXPECT_NE(std::string::npos, d.publicKeyPem.find("BEGIN PUBLIC KEY"));

    ConfigurationObjects::CertificateDescriptor root;
    ASSERT_TRUE(Crypto::getCertificateDescriptor(chain.root.certificate, root));
    EXPECT_TRUE(root.selfSigned);
    EXPECT_FALSE(Crypto::getCertificateDescriptor(static_cast<X509*>(nullptr), d));

    const std::string text = Crypto::getCertificateDescriptor(chain.leaf.certificatePem.c_str());
    EXPECT_EQ(0u, text.find("subject..........: [/C=US/CN=node]\n"));
    EXPECT_NE(std::string::npos, text.find("serial...........: [01]\nfingerprint......: ["));
    EXPECT_EQ(']', text.back());
    // The cast picks the X509 overload, since a bare nullptr would fit the const char* one as
    // well. The text form reports failures in the returned string.
    EXPECT_EQ("null certificate", Crypto::getCertificateDescriptor(static_cast<X509*>(nullptr)));
    EXPECT_EQ("PEM_read_bio_X509() failed", Crypto::getCertificateDescriptor("not pem"));
}

TEST(CryptoCertificates, SerialSeparatorsAndLongSerials)
{
    CryptoTest::Issued issued;
    CryptoTest::issue(issued, CryptoTest::makeEcKey(), "/CN=serial", nullptr, false, -1, 2, 0x01AB);
    EXPECT_EQ("01:AB", Crypto::getCertificateSerial(issued.certificate, ":"));
    EXPECT_EQ("01AB", Crypto::getCertificateSerial(issued.certificate, ""));
    // Only the first character of the separator text is used.
    EXPECT_EQ("01-AB", Crypto::getCertificateSerial(issued.certificate, "-+"));

    // A serial longer than any real one is still described whole.
    BIGNUM* big = BN_new();
    // Bit 2399 is the top bit of a 300-byte number, so the serial prints as 600 hex digits when
    // nullptr asks for no separator. The number is written into the certificate's own serial
    // field, so no new certificate has to be issued.
    BN_set_bit(big, 300 * 8 - 1);
    BN_to_ASN1_INTEGER(big, X509_get_serialNumber(issued.certificate));
    BN_free(big);
    EXPECT_EQ(600u, Crypto::getCertificateSerial(issued.certificate, nullptr).size());
}

TEST(CryptoCertificates, DateValidity)
{
    CryptoTest::Issued current, future, expired;
    CryptoTest::issue(current, CryptoTest::makeEcKey(), "/CN=now", nullptr, false, -1, 1);
    CryptoTest::issue(future, CryptoTest::makeEcKey(), "/CN=tomorrow", nullptr, false, 1, 3);
    CryptoTest::issue(expired, CryptoTest::makeEcKey(), "/CN=yesterday", nullptr, false, -3, -1);
    // 0 means valid now, 1 not yet valid and 2 expired. The two numbers passed to issue() place
    // the start and the end relative to the present.
    EXPECT_EQ(0, Crypto::checkCertificateDateValidity(current.certificate));
    EXPECT_EQ(1, Crypto::checkCertificateDateValidity(future.certificate));
    EXPECT_EQ(2, Crypto::checkCertificateDateValidity(expired.certificate));
}

TEST(CryptoCertificates, RootCaAndPemOutput)
{
    CryptoTest::Chain chain;
    EXPECT_TRUE(Crypto::isCertRootCa(chain.root.certificate));
    // The intermediate counts too, so the check is about being a CA and not about being
    // self-signed.
    EXPECT_TRUE(Crypto::isCertRootCa(chain.intermediate.certificate));
    EXPECT_FALSE(Crypto::isCertRootCa(chain.leaf.certificate));
    EXPECT_FALSE(Crypto::isCertRootCa(nullptr));

    EXPECT_EQ(chain.leaf.certificatePem, Crypto::pemFromCertificate(chain.leaf.certificate));
    EXPECT_EQ(chain.leaf.keyPem, Crypto::pemFromPrivateKey(chain.leaf.key));
    EXPECT_EQ("", Crypto::pemFromPrivateKey(nullptr));
    EXPECT_EQ("", Crypto::pemFromPublicKey(nullptr));
}

TEST(CryptoCertificates, VerificationStoreSkipsNullEntries)
{
    CryptoTest::Chain chain;
    std::vector<X509*> collection = {chain.root.certificate, nullptr, chain.intermediate.certificate,
                                     chain.leaf.certificate};
    X509_STORE* store = nullptr;
    STACK_OF(X509)* untrusted = nullptr;
    std::string error;
    ASSERT_TRUE(Crypto::getVerificationStoreForCollection(&collection, &error, &store, &untrusted));
    ASSERT_EQ(1, sk_X509_num(untrusted));
    EXPECT_EQ(chain.leaf.certificate, sk_X509_value(untrusted, 0));

    // OpenSSL's own verdict: the chain verifies through the stored CAs.
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, chain.leaf.certificate, untrusted);
    EXPECT_EQ(1, X509_verify_cert(ctx));
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    // The list holds the chain's own pointers, so only the stack is freed. sk_X509_pop_free()
    // would release a certificate that chain still owns.
    sk_X509_free(untrusted);
}

namespace
{
    int64_t g_fakeNow = 0;
    int g_platformCalls = 0;

    int64_t fakeNow() { return g_fakeNow; }

    // Counts the calls and passes them on to the real platform function, so the cache is filled
    // with genuine results.
    int countingPlatform(X509_STORE* store, std::vector<std::string>* bundles)
    {
        g_platformCalls++;
        return PlatformAddTrustedRootCertificates(store, bundles);
    }
}

TEST(CryptoTrustedRoots, CacheAsksThePlatformOncePerMinute)
{
    CryptoTest::Chain chain;
    CryptoTest::TempDir dir;
    const std::string bundle = dir.write("bundle.pem", chain.root.certificatePem + chain.intermediate.certificatePem +
                                                           chain.leaf.certificatePem);
    ASSERT_TRUE(Crypto::initialize(nullptr, nullptr));
    std::vector<std::string> bundles = {bundle};
    Crypto::setCaBundles(&bundles);
    Crypto::TestHooks::setNowMs(fakeNow);
    Crypto::TestHooks::setTrustedRootSource(countingPlatform);

    g_fakeNow = 1000000;
    std::vector<X509*> copies;
    Crypto::appendPlatformTrustedRootCertificatesDup(&copies);
    EXPECT_EQ(1, g_platformCalls);
    EXPECT_FALSE(copies.empty());
    // An age of exactly 60000 ms still uses the cache; one more millisecond makes it refresh. The
    // three calls go through different accessors, which share the cached roots.
    g_fakeNow += 60000;
    std::string pem;
    Crypto::appendCachedCaCertificatesAsPem(pem);
    EXPECT_EQ(1, g_platformCalls);
    EXPECT_NE(std::string::npos, pem.find(chain.root.certificatePem));
    g_fakeNow += 1;
    X509_STORE* store = X509_STORE_new();
    Crypto::appendCachedCaCertificates(store);
    EXPECT_EQ(2, g_platformCalls);

    X509_STORE_free(store);
    Crypto::clearX509Collection(&copies);
    Crypto::TestHooks::setNowMs(nullptr);
    Crypto::TestHooks::setTrustedRootSource(nullptr);
    Crypto::deinitialize();
}

TEST(CryptoTrustedRoots, PlatformAddsSystemBundleAndListedLocations)
{
    CryptoTest::Chain chain;
    CryptoTest::TempDir dir;
    const std::string three = chain.root.certificatePem + chain.intermediate.certificatePem + chain.leaf.certificatePem;
    dir.write("bundle.pem", three);
    std::filesystem::create_directory(dir.file("certs"));
    dir.write("certs/a.crt", chain.root.certificatePem);
    dir.write("certs/b.pem", chain.leaf.certificatePem);
    dir.write("certs/ignored.txt", chain.intermediate.certificatePem);

    X509_STORE* store = X509_STORE_new();
    // The number of system roots depends on the machine, so it is measured first and the later
    // counts are given relative to it.
    const int system = PlatformAddTrustedRootCertificates(store, nullptr);
    X509_STORE_free(store);

    store = X509_STORE_new();
    std::vector<std::string> bundles = {dir.file("bundle.pem")};
    // The leaf is counted as well, so a listed bundle is not filtered down to CA certificates.
    EXPECT_EQ(system + 3, PlatformAddTrustedRootCertificates(store, &bundles));
    X509_STORE_free(store);

    store = X509_STORE_new();
    bundles = {dir.file("certs"), dir.file("missing")};
    // From the directory a.crt and b.pem are taken and ignored.txt is not. The missing path adds
    // nothing and does not spoil the rest.
    EXPECT_EQ(system + 2, PlatformAddTrustedRootCertificates(store, &bundles));
    X509_STORE_free(store);
    EXPECT_EQ(0, PlatformAddTrustedRootCertificates(nullptr, &bundles));
}
