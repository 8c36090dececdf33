/*
 * Signs data with RSA and EC keys and checks that one-shot and streaming calls accept each other's
 * signatures and refuse changed data. The parameterised tests make a new key and certificate per
 * run, then pass the same PEM texts to the loader, the signer and the verifier. Signer and
 * Verifier must be opened before they take data, and can be opened again after a close or a failed
 * open. The last test covers missing keys and certificates named by reference.
 */
#include <gtest/gtest.h>

#include <openssl/err.h>

#include <memory>

#include "shared/CryptoTestSupport.h"
#include "shared/crypto/Crypto.h"
#include "shared/util/Utils.h"

namespace
{
    // The key is made by calling the function inside the test, so nothing is generated while tests
    // are being registered. The name becomes part of the test's name, so it must be unique and
    // made of characters gtest allows there.
    struct KeyCase
    {
        const char* name;
        EVP_PKEY* (*make)();
    };

    std::vector<uint8_t> fromHexText(const std::string& hex) { return CryptoTest::fromHex(hex); }
}

class CryptoSignatures : public ::testing::TestWithParam<KeyCase>
{};

TEST_P(CryptoSignatures, SignVerifyAndStreamingAgree)
{
    CryptoTest::Issued issued;
    CryptoTest::issue(issued, GetParam().make(), "/CN=signer", nullptr, false);
    // The bytes run through all 256 values, zeros included (the first is 0), so code that treated
    // the data as a C string would stop early.
    std::string data(3000, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i * 7);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());

    uint8_t* signature = nullptr;
    size_t length = 0;
    std::string error;
    ASSERT_TRUE(Crypto::signUsingCertificateFromBuffers(bytes, data.size(), issued.certificatePem.c_str(),
                                                        issued.keyPem.c_str(), &signature, &length, error))
        << error;
    // The signature is an array made with new[]. This takes ownership at once, while the raw
    // pointer stays in use below.
    std::unique_ptr<uint8_t[]> owned(signature);
    EXPECT_TRUE(Crypto::verifyUsingCertificateFromBuffers(bytes, data.size(), issued.certificatePem.c_str(), signature,
                                                          length, error));

    // The streaming verifier, fed in uneven pieces, agrees.
    Crypto::Verifier verifier;
    ASSERT_TRUE(verifier.open(issued.certificatePem.c_str()));
    // The pieces are 1, 4, 13, 40, 121, 364 and 1093 bytes, 1636 in all. The next would be 3280,
    // so std::min cuts it to the 1364 that remain, and the step past the end stops the loop.
    for (size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 3 + 1)
        ASSERT_TRUE(verifier.add(bytes + at, std::min(piece, data.size() - at)));
    EXPECT_TRUE(verifier.verify(signature, length));
    verifier.close();
    EXPECT_FALSE(verifier.add(bytes, 1));
    EXPECT_FALSE(verifier.verify(signature, length));

    // The streaming signer's signature verifies too.
    Crypto::Signer signer;
    ASSERT_TRUE(signer.open(issued.certificatePem.c_str(), issued.keyPem.c_str()));
    ASSERT_TRUE(signer.add(bytes, 1000));
    ASSERT_TRUE(signer.add(bytes + 1000, data.size() - 1000));
    ASSERT_TRUE(signer.finalize());
    EXPECT_EQ(issued.certificatePem, signer.getCertificatePem());
    // The signature comes out as hex and is decoded first. It is verified rather than compared
    // with the earlier one, since two ECDSA signatures of the same data normally differ.
    const auto streamed = fromHexText(signer.getSignatureHexString());
    EXPECT_TRUE(Crypto::verifyUsingCertificateFromBuffers(bytes, data.size(), issued.certificatePem.c_str(),
                                                          streamed.data(), streamed.size(), error));

    // One changed byte fails both ways of verifying.
    data[1500] ^= 1;
    // The preset text shows that a signature that does not match is an ordinary false result, not
    // an error: the message is left as it was.
    error = "unchanged";
    EXPECT_FALSE(Crypto::verifyUsingCertificateFromBuffers(bytes, data.size(), issued.certificatePem.c_str(), signature,
                                                           length, error));
    EXPECT_EQ("unchanged", error);
    // Opening the closed verifier again starts a new check, with nothing left of the earlier data.
    ASSERT_TRUE(verifier.open(issued.certificatePem.c_str()));
    ASSERT_TRUE(verifier.add(bytes, data.size()));
    EXPECT_FALSE(verifier.verify(signature, length));
}

// A key whose private part was changed keeps its public part, so it still matches the certificate;
// every loader refuses it, so no signer can make what that certificate never verifies.
TEST_P(CryptoSignatures, AKeyWithAChangedPrivatePartIsRefusedWhereItIsLoaded)
{
    CryptoTest::Issued issued;
    CryptoTest::issue(issued, GetParam().make(), "/CN=signer", nullptr, false);
    const std::string changed = CryptoTest::pemWithChangedPrivatePart(issued.key);
    // An empty text would be refused for a different reason and would make the checks below
    // meaningless.
    ASSERT_FALSE(changed.empty());

    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    std::string error;
    EXPECT_FALSE(Crypto::loadCertificateAndKeysFromBuffers(issued.certificatePem.c_str(), changed.c_str(), &certificate,
                                                           nullptr, &key, error));
    EXPECT_EQ(error, "the private key is invalid: its private part does not match its public part");
    // The certificate itself is good, but a refused key must not leave the caller with half a
    // result to free.
    EXPECT_EQ(certificate, nullptr);
    EXPECT_EQ(key, nullptr);
    // Nothing may stay in OpenSSL's error queue, where a later, unrelated call such as
    // SSL_get_error could take it for its own failure.
    EXPECT_EQ(ERR_peek_error(), 0u);

    uint8_t* signature = nullptr;
    size_t length = 0;
    EXPECT_FALSE(Crypto::signUsingCertificateFromBuffers(reinterpret_cast<const uint8_t*>("x"), 1,
                                                         issued.certificatePem.c_str(), changed.c_str(), &signature,
                                                         &length, error));
    EXPECT_EQ(signature, nullptr);
    Crypto::Signer signer;
    EXPECT_FALSE(signer.open(issued.certificatePem.c_str(), changed.c_str()));
    // The good key opens the same object that just refused the bad one, so a failed open does not
    // spoil it.
    EXPECT_TRUE(signer.open(issued.certificatePem.c_str(), issued.keyPem.c_str()));
}

// Three key kinds times two parameterised tests give six tests, named after the case instead of a
// number.
INSTANTIATE_TEST_SUITE_P(Keys, CryptoSignatures,
                         ::testing::Values(KeyCase{"Rsa2048", CryptoTest::makeRsaKey},
                                           KeyCase{"Rsa2048ThreePrimes", CryptoTest::makeThreePrimeRsaKey},
                                           KeyCase{"EcP256", CryptoTest::makeEcKey}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CryptoSignaturesErrors, MissingKeysAndReferencesFromPeers)
{
    uint8_t* signature = nullptr;
    size_t length = 0;
    std::string error;
    EXPECT_FALSE(Crypto::signUsingCertificate(reinterpret_cast<const uint8_t*>("x"), 1, nullptr, nullptr, &signature,
                                              &length, error));
    EXPECT_EQ("signUsingCertificate(): cert or privateKey is nullptr", error);
    EXPECT_EQ(nullptr, signature);

    // A certificate named by reference is refused by the verifier, which reads files and peers.
    CryptoTest::Issued issued;
    CryptoTest::issue(issued, CryptoTest::makeEcKey(), "/CN=signer", nullptr, false);
    CryptoTest::TempDir dir;
    const std::string path = dir.write("signer.pem", issued.certificatePem);
    Crypto::Verifier verifier;
    // The file exists and holds the same certificate that the next line accepts as text, so only
    // the reference form can be the cause of the refusal.
    EXPECT_FALSE(verifier.open(("@" + path).c_str()));
    EXPECT_TRUE(verifier.open(issued.certificatePem.c_str()));

    Crypto::Signer signer;
    // A signer needs a private key. The failed open leaves it closed, so add and finalize fail
    // too.
    EXPECT_FALSE(signer.open(issued.certificatePem.c_str(), nullptr));
    EXPECT_FALSE(signer.add(reinterpret_cast<const uint8_t*>("x"), 1));
    EXPECT_FALSE(signer.finalize());
    // Configuration texts may be references.
    EXPECT_TRUE(signer.open(("@file://" + path).c_str(), issued.keyPem.c_str()));
    // The signer reports the certificate text read from the file, not the reference it was given.
    EXPECT_EQ(issued.certificatePem, signer.getCertificatePem());
}
