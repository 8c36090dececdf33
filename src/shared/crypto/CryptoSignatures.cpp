// SHA-256 signatures made and verified with a certificate's keys.

#include <openssl/err.h>

#include <memory>

#include "shared/crypto/Crypto.h"
#include "shared/util/Utils.h"

namespace
{
    // Lets unique_ptr free the digest context on every early return.
    struct MdCtxDeleter
    {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
}

namespace Crypto
{
    // Both outputs are reset first, so a failed call leaves null and 0 and puts the name of the
    // failing step in error. On success the caller owns the array, which was allocated with new[]
    // and must be released with delete[].
    bool signUsingCertificate(const uint8_t* data, size_t length, X509* certificate, EVP_PKEY* privateKey,
                              uint8_t** signature, size_t* signatureLength, std::string& error)
    {
        *signature = nullptr;
        *signatureLength = 0;
        if (certificate == nullptr || privateKey == nullptr)
        {
            error = "signUsingCertificate(): cert or privateKey is nullptr";
            return false;
        }
        std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
        if (!ctx)
        {
            error = "EVP_MD_CTX_new() failed";
            return false;
        }
        const EVP_MD* md = EVP_get_digestbyname("SHA256");
        if (md == nullptr)
        {
            error = "EVP_get_digestbyname() failed";
            return false;
        }
        if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        {
            error = "EVP_DigestInit_ex() failed";
            return false;
        }
        if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, privateKey) != 1)
        {
            error = "EVP_DigestSignInit() failed";
            return false;
        }
        if (EVP_DigestSignUpdate(ctx.get(), data, length) != 1)
        {
            error = "EVP_DigestSignUpdate() failed";
            return false;
        }
        // With a null buffer the call only reports the largest size the signature may have; the
        // context stays usable for the real call below.
        size_t size = 0;
        if (EVP_DigestSignFinal(ctx.get(), nullptr, &size) != 1)
        {
            error = "EVP_DigestSignFinal()[1] failed";
            return false;
        }
        if (size == 0)
        {
            error = "EVP_DigestSignFinal()[2] failed";
            return false;
        }
        auto bytes = std::make_unique_for_overwrite<uint8_t[]>(size);
        // Here size goes in as the capacity and comes back as the bytes written. An ECDSA
        // signature can be shorter than the maximum, so the length handed out is read only after
        // this call.
        if (EVP_DigestSignFinal(ctx.get(), bytes.get(), &size) != 1)
        {
            error = "EVP_DigestSignFinal()[3] failed";
            return false;
        }
        *signature = bytes.release();
        *signatureLength = size;
        return true;
    }

    // Loads both objects from text, signs through signUsingCertificate() and frees them whether or
    // not signing worked. The signature array passes to the caller under the same ownership rule.
    bool signUsingCertificateFromBuffers(const uint8_t* data, size_t length, const char* certificate,
                                         const char* privateKey, uint8_t** signature, size_t* signatureLength,
                                         std::string& error)
    {
        *signature = nullptr;
        *signatureLength = 0;
        X509* x509 = nullptr;
        EVP_PKEY* key = nullptr;
        if (!loadCertificateAndKeysFromBuffers(certificate, privateKey, &x509, nullptr, &key, error))
            return false;
        const bool ok = signUsingCertificate(data, length, x509, key, signature, signatureLength, error);
        freeX509(x509);
        freeKey(key);
        return ok;
    }

    // False has two meanings: error is set when preparing or hashing failed, but stays untouched
    // when the signature just doesn't match. A caller that needs to tell them apart must pass in
    // an empty string.
    bool verifySignature(const uint8_t* data, size_t length, EVP_PKEY* publicKey, const uint8_t* signature,
                         size_t signatureLength, std::string& error)
    {
        std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
        if (!ctx)
        {
            error = "EVP_MD_CTX_new() failed";
            return false;
        }
        const EVP_MD* md = EVP_get_digestbyname("SHA256");
        if (md == nullptr)
        {
            error = "EVP_get_digestbyname() failed";
            return false;
        }
        if (publicKey == nullptr || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, publicKey) != 1)
        {
            error = "EVP_DigestVerifyInit() failed";
            return false;
        }
        if (EVP_DigestVerifyUpdate(ctx.get(), data, length) != 1)
        {
            error = "EVP_DigestVerifyUpdate() failed";
            return false;
        }
        // OpenSSL returns 1 for a match, 0 for a mismatch and may return a negative value for
        // other failures, so the result must be compared with 1 and not used as a truth value.
        const bool ok = EVP_DigestVerifyFinal(ctx.get(), signature, signatureLength) == 1;
        // A rejected signature can leave entries in the thread's OpenSSL error queue, where a
        // later, unrelated call could mistake them for its own.
        ERR_clear_error();
        return ok;
    }

    // Needs only the certificate: the null arguments skip the private key, and the public key for
    // the check comes from the loader.
    bool verifyUsingCertificateFromBuffers(const uint8_t* data, size_t length, const char* certificate,
                                           const uint8_t* signature, size_t signatureLength, std::string& error)
    {
        X509* x509 = nullptr;
        EVP_PKEY* key = nullptr;
        if (!loadCertificateAndKeysFromBuffers(certificate, nullptr, &x509, &key, nullptr, error))
            return false;
        const bool ok = verifySignature(data, length, key, signature, signatureLength, error);
        freeX509(x509);
        freeKey(key);
        return ok;
    }

    // ---- Signer -------------------------------------------------------------------------------

    Signer::~Signer() { close(); }

    // Starts a signature; add() and finalize() return false until this has succeeded. Closing
    // first releases what an earlier open() acquired, so one object can serve several messages in
    // turn. The loader's error text is dropped, and the caller learns only that opening failed.
    bool Signer::open(const char* certificate, const char* privateKey)
    {
        close();
        std::string error;
        // A key of another certificate would sign what the certificate handed on with it never verifies.
        if (!loadCertificateAndMatchingKey(certificate, privateKey, &_certificate, &_privateKey, error) ||
            _privateKey == nullptr)
        {
            close();
            return false;
        }
        _certificatePem = certificate;
        finalizeCertPem(_certificatePem);
        _ctx = EVP_MD_CTX_new();
        _md = EVP_get_digestbyname("SHA256");
        if (_ctx == nullptr || _md == nullptr || EVP_DigestSignInit(_ctx, nullptr, _md, nullptr, _privateKey) != 1)
        {
            close();
            return false;
        }
        return true;
    }

    // May be called repeatedly; the pieces are hashed in call order as one continuous message.
    bool Signer::add(const uint8_t* data, size_t length)
    {
        return _ctx != nullptr && EVP_DigestSignUpdate(_ctx, data, length) == 1;
    }

    // Ends the message and keeps the signature both as bytes and as hex. Call open() again before
    // signing another message.
    bool Signer::finalize()
    {
        if (_ctx == nullptr)
            return false;
        size_t size = 0;
        if (EVP_DigestSignFinal(_ctx, nullptr, &size) != 1 || size == 0)
            return false;
        _signature = std::make_unique_for_overwrite<uint8_t[]>(size);
        if (EVP_DigestSignFinal(_ctx, _signature.get(), &size) != 1)
            return false;
        // Set from the second call's result, because the buffer was allocated for the maximum and
        // may be longer than the signature.
        _signatureLength = size;
        _signatureHex = Utils::bytesToHexString(_signature.get(), _signatureLength);
        return true;
    }

    // Can run repeatedly, as open(), its failure paths and the destructor all use it: each pointer
    // is nulled after release, so nothing is freed twice.
    void Signer::close()
    {
        freeKey(_privateKey);
        _privateKey = nullptr;
        freeX509(_certificate);
        _certificate = nullptr;
        EVP_MD_CTX_free(_ctx);
        _ctx = nullptr;
        // Only forgotten, not freed: EVP_get_digestbyname() returns a shared object that the
        // caller doesn't own.
        _md = nullptr;
        _signature.reset();
        _signatureLength = 0;
    }

    // ---- Verifier -------------------------------------------------------------------------------

    Verifier::~Verifier() { close(); }

    // Prepares the check of one message from the peer's certificate alone. The order is open(),
    // add() for each piece, then verify().
    bool Verifier::open(const char* certificate)
    {
        close();
        std::string error;
        if (!loadPeerCertificateAndPublicKey(certificate, &_certificate, &_publicKey, error))
            return false;
        _ctx = EVP_MD_CTX_new();
        _md = EVP_get_digestbyname("SHA256");
        if (_ctx == nullptr || _md == nullptr || EVP_DigestVerifyInit(_ctx, nullptr, _md, nullptr, _publicKey) != 1)
        {
            close();
            return false;
        }
        return true;
    }

    bool Verifier::add(const uint8_t* data, size_t length)
    {
        return _ctx != nullptr && EVP_DigestVerifyUpdate(_ctx, data, length) == 1;
    }

    // Gives false for a mismatch, an OpenSSL failure and a verifier that isn't open alike. As in
    // verifySignature(), only a result of 1 counts as a match.
    bool Verifier::verify(const uint8_t* signature, size_t length)
    {
        if (_ctx == nullptr)
            return false;
        const bool ok = EVP_DigestVerifyFinal(_ctx, signature, length) == 1;
        ERR_clear_error();
        return ok;
    }

    // Nulling the context also makes add() and verify() return false until the next successful
    // open().
    void Verifier::close()
    {
        freeKey(_publicKey);
        _publicKey = nullptr;
        freeX509(_certificate);
        _certificate = nullptr;
        EVP_MD_CTX_free(_ctx);
        _ctx = nullptr;
        _md = nullptr;
    }
}
