// The crypto layer for the application, without an engine: password encryption, detached
// signatures and the FIPS switch. Synchronous, on the caller's thread.

#include "configuration/base/JsonNesting.h"
#include "configuration/policy/SecurityCertificate.h"
#include "configuration/records/CertificateDescriptors.h"
#include "configuration/service/FipsCryptoSettings.h"
#include "shared/crypto/Crypto.h"
#include "shared/util/Utils.h"
#include "tavric/Tavric.h"
#include "tavric/api/TavricInterfacePrivate.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
    const uint8_t kNoBytes[1] = {0};

    const char* cryptoText(const char* value) { return value != nullptr ? value : ""; }

    const uint8_t* bytesOrEmpty(const uint8_t* bytes) { return bytes != nullptr ? bytes : kNoBytes; }

    // A certificate or key text as a signature call takes it: PEM, an element of the process-wide
    // store, or a file (regular and bounded: signature JSON is often a peer's). What a reference
    // names is used as it stands, never followed further.
    bool resolveSignatureText(const std::string& value, void (*finalize)(std::string&), std::string& resolved)
    {
        resolved = value;
        finalize(resolved);
        return !resolved.empty() && resolved[0] != '@';
    }

    // A signature made with a key of another certificate, or with a key whose private part does not
    // match its public part, would never verify against the certificate it carries, so such a
    // pair is refused.
    bool signWithMatchingKey(const uint8_t* data, size_t count, const std::string& certificatePem,
                             const std::string& keyPem, uint8_t** signature, size_t* signatureLength)
    {
        X509* certificate = nullptr;
        EVP_PKEY* key = nullptr;
        std::string error;
        if (!Crypto::loadCertificateAndMatchingKey(certificatePem.c_str(), keyPem.c_str(), &certificate, &key, error))
        {
            // The loader's reasons are fixed texts, never a part of the key.
            TAVRIC_LOGE(kInterfaceTag, "tavricGenerateSignature: cannot use the certificate and key: %s",
                        error.c_str());
            return false;
        }
        const bool ok = Crypto::signUsingCertificate(data, count, certificate, key, signature, signatureLength, error);
        Crypto::freeX509(certificate);
        Crypto::freeKey(key);
        return ok;
    }

    // Unreadable JSON is described, never quoted: a signing request usually holds a private key.
    void logUnreadableJson(const char* function, const char* json)
    {
        try
        {
            ConfigurationObjects::parseJson(json);
            TAVRIC_LOGE(kInterfaceTag, "%s: cannot deserialize %zu bytes of JSON", function, strlen(json));
        }
        catch (const nlohmann::json::parse_error& error)
        {
            TAVRIC_LOGE(kInterfaceTag, "%s: cannot deserialize %zu bytes of JSON (parse error at byte %zu)", function,
                        strlen(json), error.byte);
        }
        catch (...)
        {
            TAVRIC_LOGE(kInterfaceTag, "%s: cannot deserialize %zu bytes of JSON", function, strlen(json));
        }
    }

    struct PasswordKey
    {
        uint8_t* bytes = nullptr;
        ~PasswordKey()
        {
            if (bytes != nullptr)
                OPENSSL_cleanse(bytes, 32);
            delete[] bytes;
        }
    };

    int transformWithPassword(bool encrypt, const uint8_t* input, size_t count, uint8_t* output,
                              const char* passwordHex)
    {
        // The result is an int: inputs whose output could pass INT_MAX are refused.
        if ((input == nullptr && count != 0) || output == nullptr ||
            count > static_cast<size_t>(INT_MAX) - Crypto::Transformer::MAX_ENCRYPT_GROWTH)
            return TAVRIC_RESULT_GENERAL_FAILURE;
        std::unique_ptr<Crypto::Transformer> transformer;
        {
            PasswordKey key;
            if (!Crypto::aesKeyFromPasswordhexString(cryptoText(passwordHex), &key.bytes))
                return TAVRIC_RESULT_GENERAL_FAILURE;
            transformer.reset(encrypt ? Crypto::newEncryptor(Crypto::Transformer::algAes256Cbc, key.bytes, 256)
                                      : Crypto::newDecryptor(Crypto::Transformer::algAes256Cbc, key.bytes, 256));
        }
        if (!transformer)
        {
            TAVRIC_LOGE(kInterfaceTag, "%s", encrypt ? "newEncryptor failed" : "newDecryptor failed");
            return TAVRIC_RESULT_GENERAL_FAILURE;
        }
        const size_t written = transformer->transform(bytesOrEmpty(input), count, 0, output);
        return written > 0 ? static_cast<int>(written) : TAVRIC_RESULT_GENERAL_FAILURE;
    }
}

extern "C" int tavricEncrypt(const uint8_t* clear, size_t count, uint8_t* out, const char* passwordHex)
{
    ensureLibraryLoaded();
    return transformWithPassword(true, clear, count, out, passwordHex);
}

extern "C" int tavricDecrypt(const uint8_t* encrypted, size_t count, uint8_t* out, const char* passwordHex)
{
    ensureLibraryLoaded();
    return transformWithPassword(false, encrypted, count, out, passwordHex);
}

extern "C" const char* tavricGenerateSignature(const uint8_t* data, size_t count, const char* certificateJson)
{
    ensureLibraryLoaded();
    std::string& out = threadReturnText();
    out.clear();
    if (data == nullptr && count != 0)
        return out.c_str();
    const char* json = cryptoText(certificateJson);
    ConfigurationObjects::SecurityCertificate certificate;
    if (!certificate.deserialize(json))
    {
        logUnreadableJson("tavricGenerateSignature", json);
        return out.c_str();
    }
    std::string certificatePem;
    std::string keyPem;
    const bool resolved = resolveSignatureText(certificate.certificate, Crypto::finalizeCertPem, certificatePem) &&
                          resolveSignatureText(certificate.key, Crypto::finalizeKeyPem, keyPem);
    OPENSSL_cleanse(certificate.key.data(), certificate.key.size());
    uint8_t* signature = nullptr;
    size_t signatureLength = 0;
    const bool signedOk = resolved && signWithMatchingKey(bytesOrEmpty(data), count, certificatePem, keyPem, &signature,
                                                          &signatureLength);
    OPENSSL_cleanse(keyPem.data(), keyPem.size());
    const std::unique_ptr<uint8_t[]> ownedSignature(signature);
    if (!signedOk)
        return out.c_str();

    ConfigurationObjects::SecureSignature result;
    result.certificate = certificatePem;
    result.signature = Utils::bytesToHexString(signature, signatureLength);
    out = result.serialize(-1);
    return out.c_str();
}

extern "C" int tavricVerifySignature(const uint8_t* data, size_t count, const char* signatureJson)
{
    ensureLibraryLoaded();
    const char* json = cryptoText(signatureJson);
    if (data == nullptr && count != 0)
        return TAVRIC_RESULT_GENERAL_FAILURE;
    ConfigurationObjects::SecureSignature signature;
    if (!signature.deserialize(json))
    {
        TAVRIC_LOGE(kInterfaceTag, "cannot deserialize '%s'", json);
        return TAVRIC_RESULT_INVALID_PARAMETERS;
    }
    // The carried certificate is checked to match the signature only; callers that need a known
    // signer compare it (its fingerprint) with one they trust.
    std::string certificatePem;
    Crypto::Verifier verifier;
    if (!resolveSignatureText(signature.certificate, Crypto::finalizeCertPem, certificatePem) ||
        !verifier.open(certificatePem.c_str()))
    {
        TAVRIC_LOGE(kInterfaceTag, "verifier cannot open certificate from '%s'", json);
        return TAVRIC_RESULT_INVALID_PARAMETERS;
    }
    verifier.add(bytesOrEmpty(data), count);
    std::vector<uint8_t> bytes(signature.signature.size() / 2 + 1);
    const size_t length = Utils::hexStringToBytes(signature.signature.c_str(), bytes.data(), bytes.size());
    return length > 0 && verifier.verify(bytes.data(), length) ? TAVRIC_RESULT_OK : TAVRIC_RESULT_GENERAL_FAILURE;
}

extern "C" int tavricSetFipsCrypto(const char* settingsJson)
{
    ensureLibraryLoaded();
    TAVRIC_LOGD(kInterfaceTag, "tavricSetFipsCrypto()");
    const char* json = cryptoText(settingsJson);
    ConfigurationObjects::FipsCryptoSettings settings;
    if (!settings.deserialize(json))
    {
        TAVRIC_LOGE(kInterfaceTag, "cannot deserialize crypto engine parameters '%s'", json);
        return TAVRIC_RESULT_INVALID_PARAMETERS;
    }
    return Crypto::setFipsEngine(settings.path.c_str(), settings.debug, settings.curves.c_str(),
                                 settings.ciphers.c_str())
               ? TAVRIC_RESULT_OK
               : TAVRIC_RESULT_GENERAL_FAILURE;
}

extern "C" int tavricIsCryptoFipsValidated(void)
{
    ensureLibraryLoaded();
    TAVRIC_LOGD(kInterfaceTag, "tavricIsCryptoFipsValidated()");
    return Crypto::isFips140Validated() ? 1 : 0;
}
