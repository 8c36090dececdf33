// Whether an RSA key's parts belong together, for keys of two primes and of more: every part
// changed alone is refused, and the check costs a small fraction of proving the factors prime,
// which a load would otherwise pay each time a key is taken (each timeline event's signer).

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <ctime>
#include <string>
#include <vector>

#include "shared/CryptoTestSupport.h"
#include "shared/crypto/CryptoKeyCheck.h"

namespace
{
    EVP_PKEY* keyOfPem(const std::string& pem)
    {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return key;
    }

    int64_t threadCpuMicros()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    }
}

TEST(CryptoKeyCheck, EveryChangedPartOfAnRsaKeyOfTwoOrThreePrimesIsRefused)
{
    struct Case
    {
        const char* name;
        EVP_PKEY* (*make)();
        std::vector<const char*> parts;
    };
    const Case cases[] = {
        {"two primes",
         CryptoTest::makeRsaKey,
         {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
          OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}},
        {"three primes",
         CryptoTest::makeThreePrimeRsaKey,
         {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
          OSSL_PKEY_PARAM_RSA_FACTOR3, OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
          OSSL_PKEY_PARAM_RSA_EXPONENT3, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_COEFFICIENT2}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EVP_PKEY* key = c.make();
        ASSERT_NE(key, nullptr);
        EXPECT_TRUE(Crypto::privateKeyPartsAgree(key));
        for (const char* part : c.parts)
        {
            SCOPED_TRACE(part);
            EVP_PKEY* changed = keyOfPem(CryptoTest::pemWithChangedPrivatePart(key, part));
            ASSERT_NE(changed, nullptr);
            EXPECT_FALSE(Crypto::privateKeyPartsAgree(changed));
            EVP_PKEY_free(changed);
        }
        EVP_PKEY_free(key);
    }
}

// OpenSSL's own check proves each factor prime: some 40 ms of CPU for a three-prime key of 2048
// bits, 2 s for these 50 loads. The relations take microseconds each.
TEST(CryptoKeyCheck, AThreePrimeKeyIsCheckedWithoutProvingItsFactorsPrime)
{
    EVP_PKEY* key = CryptoTest::makeThreePrimeRsaKey();
    ASSERT_NE(key, nullptr);
    const int64_t began = threadCpuMicros();
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(Crypto::privateKeyPartsAgree(key));
    EXPECT_LT(threadCpuMicros() - began, 500000);
    EVP_PKEY_free(key);
}
