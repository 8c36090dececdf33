// The certificate-store functions' own logic over the process-wide store: importing from another
// store file, describing PEM texts, and what a closed store answers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/CryptoTestSupport.h"
#include "shared/crypto/CertStore.h"
#include "tavric/Tavric.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

namespace
{
    constexpr const char* kPassword = "A1B2C3D4";

    class TavricCertStore : public ::testing::Test
    {
    protected:
        void SetUp() override { tavricCloseCertStore(); }
        void TearDown() override { tavricCloseCertStore(); }

        // The process-wide store's element of this id, null when it has none.
        static nlohmann::json element(const std::string& id)
        {
            const nlohmann::json descriptor = nlohmann::json::parse(tavricGetCertStoreDescriptor());
            for (const nlohmann::json& e : descriptor["certificates"])
            {
                if (e["id"] == id)
                    return e;
            }
            return nullptr;
        }

        CryptoTest::TempDir dir;
        CryptoTest::Chain chain;
    };
}

TEST_F(TavricCertStore, ImportTakesTheSourceTagsUnlessGivenAndKeepsAKeylessElementKeyless)
{
    const std::string source = dir.file("source.tcs");
    {
        CertStore store;
        ASSERT_TRUE(store.create(source.c_str(), kPassword));
        ASSERT_TRUE(store.putElementsFromPem("keyed", chain.leaf.certificatePem.c_str(), chain.leaf.keyPem.c_str(),
                                             "source-tags"));
        ASSERT_TRUE(store.putElementsFromPem("keyless", chain.root.certificatePem.c_str(), "", "root-tags"));
    }
    const std::string destination = dir.file("destination.tcs");
    ASSERT_EQ(tavricCreateCertStore(destination.c_str(), kPassword), TAVRIC_RESULT_OK);

    struct Case
    {
        const char* sourceId;
        const char* tags;
        const char* expectedTags;
        bool hasKey;
        const std::string& certificatePem;
    };
    const Case cases[] = {
        {"keyed", "", "source-tags", true, chain.leaf.certificatePem},
        {"keyed", nullptr, "source-tags", true, chain.leaf.certificatePem},
        {"keyed", "given", "given", true, chain.leaf.certificatePem},
        {"keyless", "", "root-tags", false, chain.root.certificatePem},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        const std::string id = "copy" + std::to_string(n++);
        SCOPED_TRACE(id);
        ASSERT_EQ(tavricImportCertStoreElementFromCertStore(id.c_str(), c.sourceId, source.c_str(), kPassword, c.tags),
                  TAVRIC_RESULT_OK);
        const nlohmann::json imported = element(id);
        ASSERT_FALSE(imported.is_null());
        EXPECT_EQ(imported["tags"], c.expectedTags);
        EXPECT_EQ(imported["hasPrivateKey"], c.hasKey);
        EXPECT_EQ(std::string(tavricGetCertStoreCertificatePem(id.c_str())), c.certificatePem);
    }

    // Nothing is imported from an element that is not there or a store that does not open.
    EXPECT_EQ(tavricImportCertStoreElementFromCertStore("x", "absent", source.c_str(), kPassword, ""),
              TAVRIC_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(tavricImportCertStoreElementFromCertStore("x", "keyed", source.c_str(), "FFFF", ""),
              TAVRIC_RESULT_GENERAL_FAILURE);
    EXPECT_TRUE(element("x").is_null());

    // Each import rewrote the store file.
    tavricCloseCertStore();
    ASSERT_EQ(tavricOpenCertStore(destination.c_str(), kPassword), TAVRIC_RESULT_OK);
    EXPECT_EQ(element("copy3")["tags"], "root-tags");
}

TEST_F(TavricCertStore, PemTextsAreDescribedInTextOrderAndAnArrayIsEmptyWithoutCertificates)
{
    const std::string pem = chain.leafWithChain();
    const nlohmann::json array = nlohmann::json::parse(tavricGetArrayOfCertificateDescriptorsFromPem(pem.c_str()));
    ASSERT_EQ(array.size(), 3u);
    const char* subjects[] = {"CN=node", "CN=test intermediate", "CN=test root"};
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_NE(array[i]["subject"].get<std::string>().find(subjects[i]), std::string::npos) << array[i]["subject"];
    }
    const nlohmann::json first = nlohmann::json::parse(tavricGetCertificateDescriptorFromPem(pem.c_str()));
    EXPECT_EQ(first, array[0]);

    for (const char* none : {"", "no certificate here", static_cast<const char*>(nullptr)})
    {
        EXPECT_STREQ(tavricGetArrayOfCertificateDescriptorsFromPem(none), "");
        EXPECT_STREQ(tavricGetCertificateDescriptorFromPem(none), "");
    }
}

TEST_F(TavricCertStore, FilesNamedByPemTextsAreReadOnlyWhenRegularAndSmall)
{
    const std::string file = dir.write("chain.pem", chain.leafWithChain());
    for (const std::string& reference : {"@" + file, "@file://" + file})
    {
        const nlohmann::json array =
            nlohmann::json::parse(tavricGetArrayOfCertificateDescriptorsFromPem(reference.c_str()));
        EXPECT_EQ(array.size(), 3u) << reference;
    }
    // A block that does not parse is no certificate: the first one that does is described.
    const std::string damagedFirst =
        "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n" + chain.leaf.certificatePem;
    const nlohmann::json described = nlohmann::json::parse(tavricGetCertificateDescriptorFromPem(damagedFirst.c_str()));
    EXPECT_EQ(described["certificatePem"], chain.leaf.certificatePem);

    // A FIFO would hold the call until someone wrote to it: it is refused at once. A call that
    // waits all the same is let go by a writer, so the test ends either way.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = dir.write("large.pem", chain.leaf.certificatePem + std::string(1024 * 1024, '\n'));
    for (const std::string& reference : {"@" + fifo, "@file://" + fifo, std::string("@/dev/zero"), "@" + large})
    {
        auto answer = std::async(std::launch::async, [&reference] {
            return std::make_pair(std::string(tavricGetCertificateDescriptorFromPem(reference.c_str())),
                                  std::string(tavricGetArrayOfCertificateDescriptorsFromPem(reference.c_str())));
        });
        const bool returned = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        EXPECT_TRUE(returned) << reference;
        while (answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        {
            const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                close(writer);
        }
        EXPECT_EQ(answer.get(), std::make_pair(std::string(), std::string())) << reference;
    }
}

TEST_F(TavricCertStore, AClosedStoreAnswersWithDefaultsAndRefusesChanges)
{
    const nlohmann::json closed = nlohmann::json::parse(tavricGetCertStoreDescriptor());
    EXPECT_EQ(closed["id"], "");
    EXPECT_EQ(closed["fileName"], "");
    EXPECT_EQ(closed["version"], 0);
    EXPECT_EQ(closed["flags"], 0);
    EXPECT_TRUE(closed["certificates"].empty());
    EXPECT_TRUE(closed["kvp"].empty());

    const std::string path = dir.file("store.tcs");
    ASSERT_EQ(tavricCreateCertStore(path.c_str(), kPassword), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricSetCertStoreCertificatePem("leaf", chain.leaf.certificatePem.c_str(), nullptr, "t"),
              TAVRIC_RESULT_OK);
    const std::string open = tavricGetCertStoreDescriptor();

    // Looking into another file with the wrong password leaves the open store as it was.
    EXPECT_STREQ(tavricQueryCertStoreContents(path.c_str(), "FFFF"), "");
    EXPECT_EQ(std::string(tavricGetCertStoreDescriptor()), open);
    EXPECT_EQ(nlohmann::json::parse(tavricQueryCertStoreContents(path.c_str(), kPassword))["certificates"].size(), 1u);

    tavricCloseCertStore();
    EXPECT_STREQ(tavricGetCertStoreCertificatePem("leaf"), "");
    EXPECT_EQ(tavricDeleteCertStoreCertificate("leaf"), TAVRIC_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(tavricSetCertStoreCertificateTags("leaf", "u"), TAVRIC_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(tavricSetCertStore(nullptr, 100, kPassword), TAVRIC_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(tavricSetCertStoreCertificateP12("leaf", nullptr, 10, "", ""), TAVRIC_RESULT_GENERAL_FAILURE);
}

TEST_F(TavricCertStore, StoreKeepsPemAndPkcs12ElementsThroughItsFileAndAWrongPasswordLeavesItClosed)
{
    CryptoTest::Issued rsa;
    CryptoTest::issue(rsa, CryptoTest::makeRsaKey(), "/CN=rsa element", nullptr, false);
    const std::string certificateFile = dir.write("ec.crt", chain.leaf.certificatePem);
    const std::string keyFile = dir.write("ec.key", chain.leaf.keyPem);
    const std::string bundleFile = dir.file("ec.p12");
    int status = -1;
    CryptoTest::run("openssl pkcs12 -export -in " + certificateFile + " -inkey " + keyFile +
                        " -passout pass:bundle -out " + bundleFile,
                    &status);
    ASSERT_EQ(status, 0);
    const std::vector<uint8_t> bundle = CryptoTest::readFile(bundleFile);

    const std::string path = dir.file("store.tcs");
    ASSERT_EQ(tavricCreateCertStore(path.c_str(), kPassword), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricSetCertStoreCertificatePem("rsa", rsa.certificatePem.c_str(), rsa.keyPem.c_str(), "a b"),
              TAVRIC_RESULT_OK);
    EXPECT_EQ(tavricSetCertStoreCertificateP12("p12", bundle.data(), bundle.size(), "wrong", ""),
              TAVRIC_RESULT_GENERAL_FAILURE);
    ASSERT_EQ(tavricSetCertStoreCertificateP12("p12", bundle.data(), bundle.size(), "bundle", "t"), TAVRIC_RESULT_OK);
    tavricCloseCertStore();

    CryptoTest::LoggerScope log;
    EXPECT_EQ(tavricOpenCertStore(path.c_str(), "A1B2C3D5"), TAVRIC_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(nlohmann::json::parse(tavricGetCertStoreDescriptor())["fileName"], "");
    EXPECT_EQ(tavricSetCertStoreCertificateTags("rsa", "x"), TAVRIC_RESULT_GENERAL_FAILURE);

    ASSERT_EQ(tavricOpenCertStore(path.c_str(), kPassword), TAVRIC_RESULT_OK);
    EXPECT_EQ(element("rsa")["tags"], "a b");
    EXPECT_EQ(element("rsa")["hasPrivateKey"], true);
    EXPECT_EQ(element("p12")["hasPrivateKey"], true);
    EXPECT_EQ(std::string(tavricGetCertStoreCertificatePem("p12")), chain.leaf.certificatePem);

    // An image in memory replaces the content; the store keeps writing to the file it had.
    const std::vector<uint8_t> image = CryptoTest::readFile(path);
    ASSERT_EQ(tavricDeleteCertStoreCertificate("rsa"), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricSetCertStore(image.data(), image.size(), kPassword), TAVRIC_RESULT_OK);
    EXPECT_TRUE(log.logger.saw("changes to it will rewrite '" + path + "'"));
    EXPECT_FALSE(element("rsa").is_null());
    ASSERT_EQ(tavricSetCertStoreCertificateTags("rsa", "from memory"), TAVRIC_RESULT_OK);
    EXPECT_NE(std::string(tavricQueryCertStoreContents(path.c_str(), kPassword)).find("\"tags\":\"from memory\""),
              std::string::npos);

    // An image shorter than the header is refused like such a file, and leaves the store closed.
    EXPECT_EQ(tavricSetCertStore(image.data(), CertStore::HEADER_SIZE - 1, kPassword), TAVRIC_RESULT_GENERAL_FAILURE);
    EXPECT_TRUE(element("rsa").is_null());
}

// An element whose key cannot sign for its certificate is refused when it is put, not when a signer
// first resolves it: the call gives -4, the store and its file stay as they were, and the line
// says why without quoting the key.
TEST_F(TavricCertStore, KeysThatCannotSignForTheirCertificateAreRefusedWhenPut)
{
    CryptoTest::Issued rsa;
    CryptoTest::issue(rsa, CryptoTest::makeRsaKey(), "/CN=rsa element", nullptr, false);
    CryptoTest::Issued threePrimes;
    CryptoTest::issue(threePrimes, CryptoTest::makeThreePrimeRsaKey(), "/CN=three primes", nullptr, false);
    const std::string offCurve = CryptoTest::certificatePemWithPointOffItsCurve(chain.leaf.certificate);
    ASSERT_FALSE(offCurve.empty());
    struct Case
    {
        const char* name;
        std::string certificatePem;
        std::string keyPem;
        const char* reason;
    };
    const Case cases[] = {
        {"RSA with dp changed", rsa.certificatePem,
         CryptoTest::pemWithChangedPrivatePart(rsa.key, OSSL_PKEY_PARAM_RSA_EXPONENT1), "does not match its public part"},
        {"three primes with the third exponent changed", threePrimes.certificatePem,
         CryptoTest::pemWithChangedPrivatePart(threePrimes.key, OSSL_PKEY_PARAM_RSA_EXPONENT3),
         "does not match its public part"},
        {"a key of another certificate", chain.leaf.certificatePem, rsa.keyPem,
         "the private key does not belong to the certificate"},
        {"a key that does not parse", chain.leaf.certificatePem,
         "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n", "PEM_read_bio_PrivateKey() failed"},
        {"an EC point off its curve", offCurve, chain.leaf.keyPem, "X509_get_pubkey() failed"},
    };
    const std::string path = dir.file("store.tcs");
    ASSERT_EQ(tavricCreateCertStore(path.c_str(), kPassword), TAVRIC_RESULT_OK);
    const std::vector<uint8_t> empty = CryptoTest::readFile(path);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CryptoTest::LoggerScope log;
        EXPECT_EQ(tavricSetCertStoreCertificatePem("bad", c.certificatePem.c_str(), c.keyPem.c_str(), ""),
                  TAVRIC_RESULT_GENERAL_FAILURE);
        EXPECT_TRUE(element("bad").is_null());
        EXPECT_EQ(log.logger.count(c.reason), 1);
        EXPECT_EQ(CryptoTest::readFile(path), empty);
    }
    EXPECT_EQ(tavricSetCertStoreCertificatePem("good", threePrimes.certificatePem.c_str(),
                                               threePrimes.keyPem.c_str(), ""),
              TAVRIC_RESULT_OK);
}

TEST_F(TavricCertStore, AnEmptyPasswordIsAPassword)
{
    const std::string path = dir.file("open.tcs");
    ASSERT_EQ(tavricCreateCertStore(path.c_str(), nullptr), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricSetCertStoreCertificatePem("leaf", chain.leaf.certificatePem.c_str(), "", ""), TAVRIC_RESULT_OK);
    EXPECT_EQ(tavricOpenCertStore(path.c_str(), "A1"), TAVRIC_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(tavricOpenCertStore(path.c_str(), ""), TAVRIC_RESULT_OK);
    EXPECT_EQ(tavricOpenCertStore(path.c_str(), nullptr), TAVRIC_RESULT_OK);
    EXPECT_FALSE(element("leaf").is_null());
}

// Needs a process whose store never had a file, as CTest gives each test.
TEST(TavricCertStoreFresh, AMemoryImageLoadsButWithoutAFileNoChangeIsSaved)
{
    CryptoTest::TempDir dir;
    CryptoTest::Chain chain;
    {
        CertStore store;
        ASSERT_TRUE(store.create(dir.file("image.tcs").c_str(), kPassword));
        ASSERT_TRUE(store.putElementsFromPem("leaf", chain.leaf.certificatePem.c_str(), "", ""));
    }
    const std::vector<uint8_t> image = CryptoTest::readFile(dir.file("image.tcs"));
    // The library installs its logger when it loads: load it before taking the log over.
    ASSERT_EQ(nlohmann::json::parse(tavricGetCertStoreDescriptor())["fileName"], "");
    CryptoTest::LoggerScope log;
    ASSERT_EQ(tavricSetCertStore(image.data(), image.size(), kPassword), TAVRIC_RESULT_OK);
    if (!log.logger.saw("has no file"))
    {
        GTEST_SKIP() << "the process-wide store had a file before this test";
    }
    EXPECT_NE(std::string(tavricGetCertStoreCertificatePem("leaf")), "");
    EXPECT_EQ(tavricSetCertStoreCertificateTags("leaf", "t"), TAVRIC_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(tavricDeleteCertStoreCertificate("leaf"), TAVRIC_RESULT_GENERAL_FAILURE);
    tavricCloseCertStore();
}

TEST_F(TavricCertStore, EachThreadKeepsItsOwnReturnText)
{
    const char* leaf = tavricGetCertificateDescriptorFromPem(chain.leaf.certificatePem.c_str());
    const std::string leafText = leaf;
    std::string rootText;
    std::thread other([&] { rootText = tavricGetCertificateDescriptorFromPem(chain.root.certificatePem.c_str()); });
    other.join();
    EXPECT_NE(rootText, leafText);
    EXPECT_EQ(std::string(leaf), leafText);
}
