// Whether the parts of a private key belong together. A PEM key whose private part was changed
// (one character of an EC scalar) still carries the public part of its certificate, so it passes
// the certificate's key match and signs what that public key never verifies.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>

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

    // The relations of a two-prime key without proving its factors prime: that takes OpenSSL's
    // own pairwise check some 50 ms for a 2048-bit key, at every load, where these take microseconds.
    bool twoPrimeRsaPartsAgree(EVP_PKEY* key)
    {
        const BnPtr n = parameter(key, OSSL_PKEY_PARAM_RSA_N);
        const BnPtr e = parameter(key, OSSL_PKEY_PARAM_RSA_E);
        const BnPtr d = parameter(key, OSSL_PKEY_PARAM_RSA_D);
        const BnPtr p = parameter(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
        const BnPtr q = parameter(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
        const BnPtr dp = parameter(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
        const BnPtr dq = parameter(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
        const BnPtr qInverse = parameter(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
        const std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
        if (!n || !e || !d || !p || !q || !dp || !dq || !qInverse || !ctx || BN_cmp(p.get(), BN_value_one()) <= 0 ||
            BN_cmp(q.get(), BN_value_one()) <= 0)
            return false;
        const BnPtr product(BN_new());
        const BnPtr de(BN_new());
        const BnPtr p1 = minusOne(p.get());
        const BnPtr q1 = minusOne(q.get());
        if (!product || !de || !p1 || !q1 || BN_mul(product.get(), p.get(), q.get(), ctx.get()) != 1 ||
            BN_mul(de.get(), d.get(), e.get(), ctx.get()) != 1)
            return false;
        const BnPtr qqInverse(BN_new());
        // n = pq; d e = 1 modulo p - 1 and q - 1; the CRT exponents are d's; q qInverse = 1 modulo p.
        return qqInverse != nullptr && BN_cmp(product.get(), n.get()) == 0 &&
               congruent(de.get(), p1.get(), BN_value_one(), ctx.get()) &&
               congruent(de.get(), q1.get(), BN_value_one(), ctx.get()) &&
               congruent(d.get(), p1.get(), dp.get(), ctx.get()) && congruent(d.get(), q1.get(), dq.get(), ctx.get()) &&
               BN_mod_mul(qqInverse.get(), q.get(), qInverse.get(), p.get(), ctx.get()) == 1 &&
               BN_is_one(qqInverse.get());
    }
}

namespace Crypto
{
    bool privateKeyPartsAgree(EVP_PKEY* key)
    {
        if (key == nullptr)
            return false;
        bool agree = false;
        const bool multiPrime = parameter(key, OSSL_PKEY_PARAM_RSA_FACTOR3) != nullptr;
        if (EVP_PKEY_is_a(key, "RSA") && !multiPrime)
        {
            agree = twoPrimeRsaPartsAgree(key);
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
