// Whether the parts of a private key belong together. A PEM key whose private part was changed
// (one character of an EC scalar) still carries the public part of its certificate, so it passes
// the certificate's key match and signs what that public key never verifies.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>

#include <iterator>
#include <memory>

#include "shared/crypto/CryptoKeyCheck.h"

namespace
{
    struct BnDeleter
    {
        void operator()(BIGNUM* number) const { BN_clear_free(number); }
    };
    using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

    struct BnCtxDeleter
    {
        void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
    };

    struct PkeyCtxDeleter
    {
        void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
    };

    BnPtr parameter(EVP_PKEY* key, const char* name)
    {
        BIGNUM* number = nullptr;
        EVP_PKEY_get_bn_param(key, name, &number);
        return BnPtr(number);
    }

    BnPtr minusOne(const BIGNUM* number)
    {
        BnPtr result(BN_new());
        if (result == nullptr || BN_sub(result.get(), number, BN_value_one()) != 1)
            return nullptr;
        return result;
    }

    // a mod m == b
    bool congruent(const BIGNUM* a, const BIGNUM* m, const BIGNUM* b, BN_CTX* ctx)
    {
        BnPtr rest(BN_new());
        return rest != nullptr && BN_mod(rest.get(), a, m, ctx) == 1 && BN_cmp(rest.get(), b) == 0;
    }

    // The parameter names of an RSA key's factors, their CRT exponents and coefficients, as many as
    // OpenSSL's keys may have.
    constexpr const char* kFactors[] = {
        OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_FACTOR3,
        OSSL_PKEY_PARAM_RSA_FACTOR4, OSSL_PKEY_PARAM_RSA_FACTOR5, OSSL_PKEY_PARAM_RSA_FACTOR6,
        OSSL_PKEY_PARAM_RSA_FACTOR7, OSSL_PKEY_PARAM_RSA_FACTOR8, OSSL_PKEY_PARAM_RSA_FACTOR9,
        OSSL_PKEY_PARAM_RSA_FACTOR10};
    constexpr const char* kExponents[] = {
        OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_EXPONENT3,
        OSSL_PKEY_PARAM_RSA_EXPONENT4, OSSL_PKEY_PARAM_RSA_EXPONENT5, OSSL_PKEY_PARAM_RSA_EXPONENT6,
        OSSL_PKEY_PARAM_RSA_EXPONENT7, OSSL_PKEY_PARAM_RSA_EXPONENT8, OSSL_PKEY_PARAM_RSA_EXPONENT9,
        OSSL_PKEY_PARAM_RSA_EXPONENT10};
    constexpr const char* kCoefficients[] = {
        OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_COEFFICIENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT3,
        OSSL_PKEY_PARAM_RSA_COEFFICIENT4, OSSL_PKEY_PARAM_RSA_COEFFICIENT5, OSSL_PKEY_PARAM_RSA_COEFFICIENT6,
        OSSL_PKEY_PARAM_RSA_COEFFICIENT7, OSSL_PKEY_PARAM_RSA_COEFFICIENT8, OSSL_PKEY_PARAM_RSA_COEFFICIENT9};

    // The relations of an RSA key of two primes or more without proving its factors prime: that
    // takes OpenSSL's own pairwise check some 50 ms for a 2048-bit key, at every load, where these
    // take microseconds. n is the product of the factors r1, r2, ...; d e = 1 and d = d_i modulo
    // each r_i - 1; q qInverse = 1 modulo p (r2 c1 = 1 modulo r1), and past two primes the
    // product of the factors before r_i times its coefficient is 1 modulo r_i.
    bool rsaPartsAgree(EVP_PKEY* key)
    {
        const BnPtr n = parameter(key, OSSL_PKEY_PARAM_RSA_N);
        const BnPtr e = parameter(key, OSSL_PKEY_PARAM_RSA_E);
        const BnPtr d = parameter(key, OSSL_PKEY_PARAM_RSA_D);
        const std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
        const BnPtr de(BN_new());
        const BnPtr product(BN_new());
        const BnPtr inverse(BN_new());
        if (!n || !e || !d || !ctx || !de || !product || !inverse || BN_mul(de.get(), d.get(), e.get(), ctx.get()) != 1 ||
            BN_one(product.get()) != 1)
            return false;
        size_t primes = 0;
        for (size_t i = 0; i < std::size(kFactors); ++i)
        {
            const BnPtr factor = parameter(key, kFactors[i]);
            if (!factor)
                break;
            const BnPtr exponent = parameter(key, kExponents[i]);
            const BnPtr factorMinusOne = minusOne(factor.get());
            if (!exponent || !factorMinusOne || BN_cmp(factor.get(), BN_value_one()) <= 0 ||
                !congruent(de.get(), factorMinusOne.get(), BN_value_one(), ctx.get()) ||
                !congruent(d.get(), factorMinusOne.get(), exponent.get(), ctx.get()))
                return false;
            if (i > 0)
            {
                const BnPtr coefficient = parameter(key, kCoefficients[i - 1]);
                // The second factor's coefficient is its inverse modulo the first; later ones the inverse
                // of the product before them.
                const BnPtr first = i == 1 ? parameter(key, kFactors[0]) : nullptr;
                const BIGNUM* multiplier = i == 1 ? factor.get() : product.get();
                const BIGNUM* modulus = i == 1 ? first.get() : factor.get();
                if (!coefficient || modulus == nullptr ||
                    BN_mod_mul(inverse.get(), multiplier, coefficient.get(), modulus, ctx.get()) != 1 ||
                    !BN_is_one(inverse.get()))
                    return false;
            }
            if (BN_mul(product.get(), product.get(), factor.get(), ctx.get()) != 1)
                return false;
            ++primes;
        }
        return primes >= 2 && BN_cmp(product.get(), n.get()) == 0;
    }
}

namespace Crypto
{
    bool privateKeyPartsAgree(EVP_PKEY* key)
    {
        if (key == nullptr)
            return false;
        bool agree = false;
        if (EVP_PKEY_is_a(key, "RSA"))
        {
            agree = rsaPartsAgree(key);
        }
        else
        {
            // An EC key's public point is its scalar's, and the like for other kinds.
            const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
            agree = ctx != nullptr && EVP_PKEY_pairwise_check(ctx.get()) == 1;
        }
        ERR_clear_error();
        return agree;
    }
}
