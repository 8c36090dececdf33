// Certificate and key texts as peers, files and the store hand them over: PEM certificates, PEM
// certificate lists, a certificate with its private key, and PKCS#12 bundles. The first input
// byte chooses the reader. A certificate read writes back to PEM that reads as the same
// certificate, and its description is JSON.

#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "configuration/records/CertificateDescriptors.h"
#include "shared/crypto/Crypto.h"

namespace
{
    // A reference ("@file://...", "@certstore://...") is a path or a store id, never a text to read.
    bool isReference(const std::string& text) { return !text.empty() && text[0] == '@'; }

    void checkCertificate(X509* certificate)
    {
        ConfigurationObjects::CertificateDescriptor descriptor;
        if (Crypto::getCertificateDescriptor(certificate, descriptor))
            FUZZ_CHECK(!ConfigurationObjects::parseJsonOrDiscarded(descriptor.serialize()).is_discarded());
        const std::string pem = Crypto::pemFromCertificate(certificate);
        if (pem.empty())
            return;
        X509* reread = Crypto::certificateFromPeerPem(pem.c_str());
        FUZZ_CHECK(reread != nullptr);
        FUZZ_CHECK(X509_cmp(reread, certificate) == 0);
        Crypto::freeX509(reread);
    }

    void readCertificate(const std::string& text)
    {
        std::string pem = text;
        Crypto::finalizePeerPem(pem);
        if (X509* certificate = Crypto::certificateFromPeerPem(pem.c_str()))
        {
            checkCertificate(certificate);
            Crypto::freeX509(certificate);
        }
    }

    void readCollection(const std::string& text)
    {
        if (isReference(text))
            return;
        std::vector<X509*>* collection = Crypto::certificateCollectionFromPem(text.c_str());
        if (collection == nullptr)
            return;
        for (X509* certificate : *collection)
        {
            FUZZ_CHECK(certificate != nullptr);
            checkCertificate(certificate);
        }
        Crypto::freeX509Collection(collection);
    }

    // The certificate and the key, separated by the first zero byte.
    void readPair(const std::string& text)
    {
        const size_t split = text.find('\0');
        const std::string certificatePem = text.substr(0, split);
        const std::string keyPem = split == std::string::npos ? std::string() : text.substr(split + 1);
        if (isReference(certificatePem) || isReference(keyPem))
            return;
        X509* certificate = nullptr;
        EVP_PKEY* publicKey = nullptr;
        EVP_PKEY* privateKey = nullptr;
        std::string error;
        if (Crypto::loadCertificateAndKeysFromBuffers(certificatePem.c_str(), keyPem.c_str(), &certificate, &publicKey,
                                                      &privateKey, error))
        {
            // An empty key text asks for the certificate alone.
            FUZZ_CHECK(certificate != nullptr && publicKey != nullptr);
            FUZZ_CHECK((privateKey != nullptr) == (keyPem.c_str()[0] != '\0'));
            checkCertificate(certificate);
            if (privateKey != nullptr)
                FUZZ_CHECK(!Crypto::pemFromPrivateKey(privateKey).empty());
        }
        else if (!certificatePem.empty())
        {
            FUZZ_CHECK(!error.empty());
        }
        Crypto::freeX509(certificate);
        Crypto::freeKey(publicKey);
        Crypto::freeKey(privateKey);
    }

    void readBundle(const uint8_t* data, size_t size)
    {
        ByteArray bundle(data, size);
        X509* certificate = nullptr;
        EVP_PKEY* privateKey = nullptr;
        std::string error;
        if (Crypto::loadCertificateAndPrivateKeyP12FromByteArray(&bundle, "fuzz", &certificate, &privateKey, error))
        {
            FUZZ_CHECK(certificate != nullptr);
            checkCertificate(certificate);
        }
        Crypto::freeX509(certificate);
        Crypto::freeKey(privateKey);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    Fuzz::InputReader input(data, size);
    const uint8_t mode = input.byte();
    const std::string text(reinterpret_cast<const char*>(input.rest()), input.restSize());
    switch (mode & 0x03)
    {
    case 0: readCertificate(text); break;
    case 1: readCollection(text); break;
    case 2: readPair(text); break;
    default: readBundle(input.rest(), input.restSize()); break;
    }
    return 0;
}
