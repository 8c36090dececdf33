// The certificate-store functions' own logic over the process-wide store: importing from another
// store file, describing PEM texts, and what a closed store answers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/CryptoTestSupport.h"
#include "shared/crypto/CertStore.h"
#include "tavric/Tavric.h"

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
