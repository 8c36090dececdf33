#pragma once

#include <openssl/evp.h>

namespace Crypto
{
    // Whether a private key's parts belong together: an EC key's public point is its scalar's; an
    // RSA key's factors (two or more), exponents and coefficients agree. The key loaders refuse a
    // key that fails, which would sign what its public key never verifies.
    bool privateKeyPartsAgree(EVP_PKEY* key);
}
