// Certificate side of the crypto layer: resolving certificate and key texts, loading PEM and
// PKCS#12, PEM output, inspection, the trusted-root cache and verification stores.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "configuration/records/CertificateDescriptors.h"
#include "shared/base/Logger.h"
#include "shared/crypto/Crypto.h"
#include "shared/crypto/CryptoKeyCheck.h"
#include "shared/crypto/PlatformTrustedRoots.h"
#include "shared/util/Utils.h"
#include "shared/util/UtilsFiles.h"

namespace Crypto
{
    // The trusted-root cache; the mutex is held for the whole of each call, platform query included.
    X509_STORE* _cachedCaCertStore = nullptr;
    // Milliseconds from nowMs(), taken when a rebuild starts. It is compared only while a store is
    // cached, so after a failed rebuild or a reset its value plays no part.
    int64_t _cachedCaCertStoreLastRebuildTime = 0;
    std::mutex _cachedCaCertStoreMutex;
}

namespace
{
    constexpr const char* TAG = "Crypto";
    constexpr const char CERTSTORE_PREFIX[] = "@certstore://";
    constexpr const char FILE_PREFIX[] = "@file://";
    // A file reference reads a regular file of at most this size, or gives "": texts that name
    // files reach here from peers and applications, and a FIFO or a device would hang the call.
    constexpr size_t MAX_REFERENCED_FILE_BYTES = 1024 * 1024;
    // The collection loader cuts its text at these two markers, so blocks with other labels, such
    // as a private key between two certificates, are stepped over.
    constexpr const char BEGIN_MARKER[] = "-----BEGIN CERTIFICATE-----";
    constexpr const char END_MARKER[] = "-----END CERTIFICATE-----";
    // The age test is strictly greater: a store built at 5000 still serves at 65000 and is rebuilt
    // at 65001.
    constexpr int64_t CA_CACHE_LIFETIME_MS = 60000;
    // Shared by the PEM and the PKCS#12 loader, so both report a key that contradicts itself with
    // the same words.
    constexpr const char* kInconsistentKey =
        "the private key is invalid: its private part does not match its public part";

    struct BioDeleter
    {
        void operator()(BIO* bio) const { BIO_free(bio); }
    };
    using BioPtr = std::unique_ptr<BIO, BioDeleter>;

    // The BIO reads straight from the string's memory without a copy, so the string must stay
    // alive and unchanged for as long as the BIO is read.
    BioPtr memoryBioOf(const std::string& text)
    {
        return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    }

    // BIO_get_mem_data gives a pointer into the BIO's own buffer, so the bytes are copied out here
    // before the caller's BioPtr frees it. An empty BIO gives "".
    std::string drainBio(BIO* bio)
    {
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
    }

    bool startsWith(const std::string& text, const char* prefix)
    {
        // A text shorter than the prefix compares unequal, so no length check is needed first.
        return text.compare(0, strlen(prefix), prefix) == 0;
    }

    void resolve(std::string& text, Crypto::CertStoreLoader_t loader)
    {
        if (startsWith(text, CERTSTORE_PREFIX))
        {
            const std::string id = text.substr(sizeof(CERTSTORE_PREFIX) - 1);
            if (loader == nullptr || !loader(id.c_str(), text))
                text.clear();
        }
        else if (!text.empty() && text[0] == '@' &&
                 (text.find("://") == std::string::npos || startsWith(text, FILE_PREFIX)))
        {
            const size_t skip = startsWith(text, FILE_PREFIX) ? sizeof(FILE_PREFIX) - 1 : 1;
            const std::string path = text.substr(skip);
            // The content is cut at its first zero byte, so a file that ends in a C string
            // terminator or padding gives just the text before it.
            if (Utils::readRegularFile(path.c_str(), MAX_REFERENCED_FILE_BYTES, text))
                text.resize(strnlen(text.c_str(), text.size()));
        }
        Utils::convertDosToUnix(text);
    }

    // Parses the first certificate block and passes over other text or blocks before it. The
    // caller owns the result; null means an empty text or one with no readable certificate.
    X509* firstCertificateOf(const std::string& resolved)
    {
        if (resolved.empty())
            return nullptr;
        BioPtr bio = memoryBioOf(resolved);
        return bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    }

    std::string nameOneLine(const X509_NAME* name)
    {
        // With a null buffer OpenSSL allocates the string itself, which is why it goes back
        // through OPENSSL_free once copied.
        char* text = X509_NAME_oneline(name, nullptr, 0);
        std::string result = text != nullptr ? text : "";
        OPENSSL_free(text);
        return result;
    }

    // Splits OpenSSL's one-line name into name and value pairs. "/C=DE/CN=a=b" gives C with "DE"
    // and CN with "a=b": the empty part before the leading slash is dropped, and only the first
    // '=' of a part separates.
    std::vector<ConfigurationObjects::CertificateSubjectElement> elementsOf(const std::string& oneLine)
    {
        std::vector<ConfigurationObjects::CertificateSubjectElement> elements;
        size_t start = 0;
        while (start <= oneLine.size())
        {
            size_t end = oneLine.find('/', start);
            if (end == std::string::npos)
                end = oneLine.size();
            const std::string part = oneLine.substr(start, end - start);
            if (!part.empty())
            {
                ConfigurationObjects::CertificateSubjectElement element;
                const size_t equals = part.find('=');
                element.name = part.substr(0, equals);
                // A part without '=' becomes a name with an empty value.
                element.value = equals == std::string::npos ? std::string() : part.substr(equals + 1);
                elements.push_back(element);
            }
            // When no further slash was found, end is the text's size, so start moves one past it
            // and the loop ends.
            start = end + 1;
        }
        return elements;
    }

    std::string hexWithSeparator(const uint8_t* bytes, size_t length, const char* separator)
    {
        // Only the first character of the separator counts; null and "" both pass 0 on.
        const char sep = separator != nullptr ? separator[0] : 0;
        return Utils::bytesToHexStringWithSep(bytes, length, sep);
    }

    // X509_check_issued compares names, key identifiers and key usage, but does not verify the
    // signature, so this says that the certificate names itself as issuer.
    bool isSelfIssued(X509* certificate) { return X509_check_issued(certificate, certificate) == X509_V_OK; }

    // ---- Trusted-root cache -------------------------------------------------------------------

    Crypto::TestHooks::NowMs_t g_nowMs = nullptr;
    Crypto::TestHooks::TrustedRoots_t g_trustedRootSource = nullptr;

    // The clock behind the cache's age test; a test can replace it to let the cache expire without
    // waiting.
    int64_t nowMs() { return g_nowMs != nullptr ? g_nowMs() : Utils::getTickMs(); }

    // Runs under Crypto::_cachedCaCertStoreMutex; logs with the caller's name.
    X509_STORE* cachedRoots(const char* who)
    {
        // Returns the cached store, or builds a new one when there is none or it is too old. The
        // cache keeps ownership, so the pointer is good only while the caller holds the mutex; a
        // later call may free the store.
        if (Crypto::_cachedCaCertStore != nullptr)
        {
            if (nowMs() - Crypto::_cachedCaCertStoreLastRebuildTime > CA_CACHE_LIFETIME_MS)
            {
                TAVRIC_LOGD(TAG, "%s cache expired - will rebuild", who);
                X509_STORE_free(Crypto::_cachedCaCertStore);
                Crypto::_cachedCaCertStore = nullptr;
            }
            else
            {
                TAVRIC_LOGD(TAG, "%s using cached store", who);
                return Crypto::_cachedCaCertStore;
            }
        }

        // The time is taken before the platform is queried, so a slow query counts towards the age
        // of the store it produces.
        Crypto::_cachedCaCertStoreLastRebuildTime = nowMs();
        TAVRIC_LOGD(TAG, "%s rebuilding cache", who);
        X509_STORE* store = X509_STORE_new();
        if (store == nullptr)
        {
            TAVRIC_LOGE(TAG, "%s: X509_STORE_new failed", who);
            return nullptr;
        }
        std::vector<std::string>* bundles = Crypto::systemCaBundles();
        const int added = g_trustedRootSource != nullptr ? g_trustedRootSource(store, bundles)
                                                         : PlatformAddTrustedRootCertificates(store, bundles);
        // A store without a single root is not cached. The cache pointer is still null at this
        // point, so the next call queries the source again instead of serving an empty store for a
        // minute.
        if (added < 1)
        {
            TAVRIC_LOGW(TAG, "%s failed to cache any root CA certificates", who);
            X509_STORE_free(store);
            return nullptr;
        }
        TAVRIC_LOGD(TAG, "%s cached %d root CA certificates/bundles", who, added);
        Crypto::_cachedCaCertStore = store;
        return store;
    }

    // Calls visit for each cached root with the mutex held, so visit must not call anything that
    // takes the same mutex, such as resetCachedCaCertificates; std::mutex is not recursive and the
    // thread would block itself. Without a cache visit is never called.
    template <typename Visit>
    void forEachCachedRoot(const char* who, Visit visit)
    {
        std::lock_guard<std::mutex> guard(Crypto::_cachedCaCertStoreMutex);
        X509_STORE* cache = cachedRoots(who);
        if (cache == nullptr)
            return;
        // The returned stack holds its own reference to each certificate, released below. A
        // visitor only borrows the pointer and must take a reference or a copy of what it wants to
        // keep.
        STACK_OF(X509)* certificates = X509_STORE_get1_all_certs(cache);
        // sk_X509_num gives -1 for a null stack, so a failed listing skips the loop, and the free
        // below accepts null too.
        for (int i = 0; i < sk_X509_num(certificates); i++)
            visit(sk_X509_value(certificates, i));
        sk_X509_pop_free(certificates, X509_free);
    }
}

namespace Crypto
{
    CertStoreLoader_t _ext_certStoreLoadCertificatePemIntoString = nullptr;
    CertStoreLoader_t _ext_certStoreLoadPrivateKeyPemIntoString = nullptr;

    void TestHooks::setNowMs(NowMs_t clock) { g_nowMs = clock; }

    // Does not drop a store that is already cached: the new source is first asked after expiry or
    // after resetCachedCaCertificates().
    void TestHooks::setTrustedRootSource(TrustedRoots_t source) { g_trustedRootSource = source; }

    // Forces the next user of the cache to query the roots again. Stores filled earlier are
    // unaffected, since they hold their own references to the certificates.
    void resetCachedCaCertificates()
    {
        std::lock_guard<std::mutex> guard(Crypto::_cachedCaCertStoreMutex);
        X509_STORE_free(Crypto::_cachedCaCertStore);
        Crypto::_cachedCaCertStore = nullptr;
        Crypto::_cachedCaCertStoreLastRebuildTime = 0;
    }

    // ---- References and loading -----------------------------------------------------------------

    void finalizeCertPem(std::string& text) { resolve(text, _ext_certStoreLoadCertificatePemIntoString); }

    void finalizeKeyPem(std::string& text) { resolve(text, _ext_certStoreLoadPrivateKeyPemIntoString); }

    void finalizePeerPem(std::string& text)
    {
        // The first character decides, as it does in resolve(), so whatever would be taken as a
        // reference there is emptied here. This function must stay separate from resolve(),
        // otherwise a peer could pick a file or a store entry to be read.
        if (!text.empty() && text[0] == '@')
        {
            TAVRIC_LOGW(TAG, "certificate reference refused in a text from outside");
            text.clear();
        }
        Utils::convertDosToUnix(text);
    }

    X509* certificateFromPem(const char* text)
    {
        if (text == nullptr || text[0] == 0)
            return nullptr;
        // Works on a copy, because resolving rewrites the text in place.
        std::string resolved = text;
        finalizeCertPem(resolved);
        return firstCertificateOf(resolved);
    }

    X509* certificateFromPeerPem(const char* text)
    {
        if (text == nullptr || text[0] == 0)
            return nullptr;
        std::string resolved = text;
        finalizePeerPem(resolved);
        return firstCertificateOf(resolved);
    }

    // Returns certificates in text order; the caller frees them with freeX509Collection. A block
    // that does not parse is left out without an error, and when none is left the result is null,
    // not an empty vector.
    std::vector<X509*>* certificateCollectionFromPem(const char* text)
    {
        if (text == nullptr || text[0] == 0)
            return nullptr;
        std::string resolved = text;
        finalizeCertPem(resolved);

        auto collection = std::make_unique<std::vector<X509*>>();
        size_t position = 0;
        while (position < resolved.size())
        {
            const size_t begin = resolved.find(BEGIN_MARKER, position);
            if (begin == std::string::npos)
                break;
            // A begin marker without an end marker stops the search; certificates found before it
            // are kept.
            const size_t end = resolved.find(END_MARKER, begin);
            if (end == std::string::npos)
                break;
            // The end marker belongs to the block, since the PEM reader needs it to accept the
            // certificate.
            const size_t blockEnd = end + sizeof(END_MARKER) - 1;
            X509* certificate = firstCertificateOf(resolved.substr(begin, blockEnd - begin));
            if (certificate != nullptr)
                collection->push_back(certificate);
            // One character past the marker is skipped; a text that ends at the marker stops here.
            position = std::min(blockEnd + 1, resolved.size());
        }
        return collection->empty() ? nullptr : collection.release();
    }

    namespace
    {
        // Keys are taken unencrypted only. Without this OpenSSL asks for the passphrase of an
        // encrypted key on the process's terminal, and waits there for an answer.
        int refusePassphrase(char*, int, int, void*) { return -1; }

        // Common part of the loaders, given a certificate text that is already resolved. A null
        // output pointer means that part is not wanted. On success the caller owns what it
        // receives; on failure everything is freed and the wanted outputs are null. An absent or
        // empty key text is no failure: the private key is then simply null.
        bool loadResolved(const std::string& certificate, const char* privateKeyPem, X509** x509, EVP_PKEY** publicKey,
                          EVP_PKEY** privateKey, std::string& error)
        {
            X509* cert = firstCertificateOf(certificate);
            EVP_PKEY* pub = nullptr;
            EVP_PKEY* priv = nullptr;
            if (cert == nullptr)
                error = "PEM_read_bio_X509() failed";
            else if (publicKey != nullptr && (pub = X509_get_pubkey(cert)) == nullptr)
                error = "X509_get_pubkey() failed";
            else if (privateKey != nullptr && privateKeyPem != nullptr && privateKeyPem[0] != 0)
            {
                std::string keyText = privateKeyPem;
                // The key text may itself be a reference, so it is resolved in a local copy.
                finalizeKeyPem(keyText);
                BioPtr bio = memoryBioOf(keyText);
                // An encrypted key fails here at once, as the callback refuses to give a
                // passphrase.
                priv = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr) : nullptr;
                // Wipes the local copy of the key once it is parsed, whether or not that worked.
                // The BIO still points at this memory, so it must not be read after this line.
                OPENSSL_cleanse(keyText.data(), keyText.size());
                if (priv == nullptr)
                {
                    error = "PEM_read_bio_PrivateKey() failed";
                }
                else if (!privateKeyPartsAgree(priv))
                {
                    EVP_PKEY_free(priv);
                    priv = nullptr;
                    error = kInconsistentKey;
                }
            }

            // The private key is required only if the caller asked for it and also gave a text;
            // otherwise a null key passes.
            const bool ok =
                cert != nullptr && (publicKey == nullptr || pub != nullptr) &&
                (priv != nullptr || privateKey == nullptr || privateKeyPem == nullptr || privateKeyPem[0] == 0);
            if (!ok)
            {
                X509_free(cert);
                EVP_PKEY_free(pub);
                EVP_PKEY_free(priv);
                cert = nullptr;
                pub = nullptr;
                priv = nullptr;
            }
            // If the caller does not want the certificate it is freed here. A public key handed
            // out below stays valid, because X509_get_pubkey returned a reference of its own.
            if (x509 != nullptr)
                *x509 = cert;
            else
                X509_free(cert);
            if (publicKey != nullptr)
                *publicKey = pub;
            if (privateKey != nullptr)
                *privateKey = priv;
            return ok;
        }
    }

    bool loadCertificateAndKeysFromBuffers(const char* certificatePem, const char* privateKeyPem, X509** x509,
                                           EVP_PKEY** publicKey, EVP_PKEY** privateKey, std::string& error)
    {
        // Outputs are nulled before the first check, so that the early return below leaves no
        // stale pointers. That return does not touch error, which is why
        // loadCertificateAndMatchingKey supplies a text of its own.
        if (x509 != nullptr)
            *x509 = nullptr;
        if (publicKey != nullptr)
            *publicKey = nullptr;
        if (privateKey != nullptr)
            *privateKey = nullptr;
        if (certificatePem == nullptr || certificatePem[0] == 0)
            return false;
        std::string resolved = certificatePem;
        finalizeCertPem(resolved);
        return loadResolved(resolved, privateKeyPem, x509, publicKey, privateKey, error);
    }

    bool loadPeerCertificateAndPublicKey(const char* certificatePem, X509** x509, EVP_PKEY** publicKey,
                                         std::string& error)
    {
        if (x509 != nullptr)
            *x509 = nullptr;
        if (publicKey != nullptr)
            *publicKey = nullptr;
        if (certificatePem == nullptr || certificatePem[0] == 0)
            return false;
        std::string resolved = certificatePem;
        // The one difference from the loader above in how the certificate text is treated:
        // references are refused, not followed. No private key is ever taken on this path.
        finalizePeerPem(resolved);
        return loadResolved(resolved, nullptr, x509, publicKey, nullptr, error);
    }

    bool loadCertificateAndMatchingKey(const char* certificatePem, const char* privateKeyPem, X509** x509,
                                       EVP_PKEY** privateKey, std::string& error)
    {
        // The public key is requested even if there is no private key to compare, because that
        // makes a certificate with an unreadable public key fail. Unlike in the general loader,
        // x509 and privateKey must not be null here.
        EVP_PKEY* publicKey = nullptr;
        if (!loadCertificateAndKeysFromBuffers(certificatePem, privateKeyPem, x509, &publicKey, privateKey, error))
        {
            if (error.empty())
                error = "no certificate";
            return false;
        }
        // EVP_PKEY_eq also returns negative values, for example for keys of different types, so
        // only 1 counts as a match.
        const bool matches = *privateKey == nullptr || EVP_PKEY_eq(publicKey, *privateKey) == 1;
        EVP_PKEY_free(publicKey);
        if (matches)
            return true;
        // Removes what the failed comparison may have left in this thread's OpenSSL error queue,
        // so that a later call does not report it as its own.
        ERR_clear_error();
        error = "the private key does not belong to the certificate";
        X509_free(*x509);
        *x509 = nullptr;
        EVP_PKEY_free(*privateKey);
        *privateKey = nullptr;
        return false;
    }

    bool checkCertificateAndKey(const char* certificatePem, const char* privateKeyPem, std::string& error)
    {
        X509* certificate = nullptr;
        EVP_PKEY* key = nullptr;
        const bool ok = loadCertificateAndMatchingKey(certificatePem, privateKeyPem, &certificate, &key, error);
        X509_free(certificate);
        EVP_PKEY_free(key);
        return ok;
    }

    // x509 must not be null, while privateKey may be if the key is not wanted. A bundle without a
    // key still succeeds and gives a null key. On success the caller owns both results; further
    // certificates in the bundle are discarded.
    bool loadCertificateAndPrivateKeyP12FromByteArray(ByteArray* bundle, const char* password, X509** x509,
                                                      EVP_PKEY** privateKey, std::string& error)
    {
        *x509 = nullptr;
        if (privateKey != nullptr)
            *privateKey = nullptr;
        if (bundle == nullptr || bundle->data == nullptr || bundle->used <= 0)
        {
            error = "d2i_PKCS12_bio() failed";
            return false;
        }
        BioPtr bio(BIO_new_mem_buf(bundle->data.get(), bundle->used));
        PKCS12* p12 = bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr;
        if (p12 == nullptr)
        {
            error = "d2i_PKCS12_bio() failed";
            return false;
        }

        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        // Has to start as null: PKCS12_parse appends to a stack it is given and creates one only
        // for a null pointer.
        STACK_OF(X509)* ca = nullptr;
        const int parsed = PKCS12_parse(p12, password != nullptr ? password : "", &key, &cert, &ca);
        PKCS12_free(p12);
        if (parsed != 1)
        {
            // Old exports protect their bags with RC2-40, which needs the legacy provider; not loaded here.
            TAVRIC_LOGW(TAG, "PKCS12_parse() failed - a bundle from an old export may need re-exporting with AES");
            error = "PKCS12_parse() failed";
            return false;
        }
        // PKCS12_parse fills cert only with the certificate that matches the private key, so a
        // bundle without a key has its certificates in ca alone. Popping moves ownership out of
        // the stack, and the pop_free that follows does not release the chosen one.
        if (cert == nullptr && ca != nullptr && sk_X509_num(ca) > 0)
            cert = sk_X509_pop(ca);
        sk_X509_pop_free(ca, X509_free);
        // The key is checked even if the caller does not want it, so an inconsistent bundle is
        // refused either way.
        if (cert == nullptr || (key != nullptr && !privateKeyPartsAgree(key)))
        {
            error = cert == nullptr ? "PKCS12_parse() failed" : kInconsistentKey;
            X509_free(cert);
            EVP_PKEY_free(key);
            return false;
        }
        *x509 = cert;
        if (privateKey != nullptr)
            *privateKey = key;
        else
            EVP_PKEY_free(key);
        return true;
    }

    void freeX509(X509* certificate) { X509_free(certificate); }

    void freeKey(EVP_PKEY* key) { EVP_PKEY_free(key); }

    // Frees the certificates but keeps the vector for reuse; freeX509Collection deletes the vector
    // as well. Null entries are harmless.
    void clearX509Collection(std::vector<X509*>* collection)
    {
        if (collection == nullptr)
            return;
        for (X509* certificate : *collection)
            X509_free(certificate);
        collection->clear();
    }

    void freeX509Collection(std::vector<X509*>* collection)
    {
        clearX509Collection(collection);
        delete collection;
    }

    // ---- PEM output ---------------------------------------------------------------------------

    std::string pemFromCertificate(X509* certificate)
    {
        BioPtr bio(BIO_new(BIO_s_mem()));
        if (!bio || certificate == nullptr || PEM_write_bio_X509(bio.get(), certificate) != 1)
            return std::string();
        return drainBio(bio.get());
    }

    std::string pemFromPublicKey(EVP_PKEY* key)
    {
        BioPtr bio(BIO_new(BIO_s_mem()));
        if (!bio || key == nullptr || PEM_write_bio_PUBKEY(bio.get(), key) != 1)
            return std::string();
        return drainBio(bio.get());
    }

    std::string pemFromPrivateKey(EVP_PKEY* key)
    {
        BioPtr bio(BIO_new(BIO_s_mem()));
        // No cipher and no passphrase are given, so the key is written unencrypted and the
        // returned string must be handled as a secret.
        if (!bio || key == nullptr ||
            PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
            return std::string();
        return drainBio(bio.get());
    }

    EVP_PKEY* getPublicKeyOfCertificate(X509* certificate)
    {
        // Returns a new reference which the caller releases with freeKey; it remains valid after
        // the certificate is freed.
        return certificate != nullptr ? X509_get_pubkey(certificate) : nullptr;
    }

    // ---- Inspection -----------------------------------------------------------------------------

    bool getCertificateDescriptor(X509* certificate, ConfigurationObjects::CertificateDescriptor& descriptor)
    {
        // Cleared before the null check, so a descriptor that is used again does not keep the
        // previous certificate's values.
        descriptor.clear();
        if (certificate == nullptr)
            return false;
        descriptor.subject = nameOneLine(X509_get_subject_name(certificate));
        descriptor.issuer = nameOneLine(X509_get_issuer_name(certificate));
        descriptor.subjectElements = elementsOf(descriptor.subject);
        descriptor.issuerElements = elementsOf(descriptor.issuer);
        descriptor.selfSigned = isSelfIssued(certificate);
        // X.509 counts versions from zero: a stored 2 is shown as version 3.
        descriptor.version = static_cast<int32_t>(X509_get_version(certificate) + 1);
        convert_ASN1TIME(X509_get0_notBefore(certificate), &descriptor.notBefore);
        convert_ASN1TIME(X509_get0_notAfter(certificate), &descriptor.notAfter);
        descriptor.serial = getCertificateSerial(certificate, ":");
        descriptor.fingerprint = getCertificateFingerprint(certificate, ":");
        descriptor.certificatePem = pemFromCertificate(certificate);
        // A public key that cannot be decoded gives null here, which leaves publicKeyPem empty
        // while the other fields are still filled.
        EVP_PKEY* key = X509_get_pubkey(certificate);
        descriptor.publicKeyPem = pemFromPublicKey(key);
        EVP_PKEY_free(key);
        return true;
    }

    std::string getCertificateDescriptor(X509* certificate)
    {
        if (certificate == nullptr)
            return "null certificate";
        ConfigurationObjects::CertificateDescriptor d;
        getCertificateDescriptor(certificate, d);
        std::string text;
        text += "subject..........: [" + d.subject + "]\n";
        text += "issuer...........: [" + d.issuer + "]\n";
        text.append("selfSigned.......: [").append(d.selfSigned ? "1" : "0").append("]\n");
        text += "version..........: [" + std::to_string(d.version) + "]\n";
        text += "notBefore........: [" + d.notBefore + "]\n";
        text += "notAfter.........: [" + d.notAfter + "]\n";
        text += "serial...........: [" + d.serial + "]\n";
        text += "fingerprint......: [" + d.fingerprint + "]";
        return text;
    }

    std::string getCertificateDescriptor(const char* certificate)
    {
        if (certificate == nullptr || certificate[0] == 0)
            return std::string();
        X509* x509 = nullptr;
        std::string error;
        // On failure the loader's error text is returned in place of the description. The
        // certificate text may be a reference, as the loader resolves it.
        if (!loadCertificateAndKeysFromBuffers(certificate, nullptr, &x509, nullptr, nullptr, error))
            return error;
        std::string text = getCertificateDescriptor(x509);
        X509_free(x509);
        return text;
    }

    std::string getCertificateSubjectFieldValueByElementName(X509* certificate, const char* name)
    {
        if (certificate == nullptr || name == nullptr)
            return std::string();
        // The name must be spelled as OpenSSL's one-line form has it, such as "CN"; if an element
        // occurs twice the first one is returned.
        auto elements = elementsOf(nameOneLine(X509_get_subject_name(certificate)));
        return elementValueOf(elements, name);
    }

    std::string getCertificateSerial(X509* certificate, const char* separator)
    {
        if (certificate == nullptr)
            return std::string();
        BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
        std::string text;
        // A serial of zero has no bits and gives "". Otherwise the bytes are big-endian without
        // leading zeros: 0x01A2 becomes the two bytes 01 and A2.
        if (bn != nullptr && BN_num_bits(bn) > 0)
        {
            // Sized from the number itself: a serial of any length fits.
            std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(bn)));
            const int length = BN_bn2bin(bn, bytes.data());
            text = hexWithSeparator(bytes.data(), static_cast<size_t>(length), separator);
        }
        BN_free(bn);
        return text;
    }

    std::string getCertificateFingerprint(X509* certificate, const char* separator)
    {
        if (certificate == nullptr)
            return std::string();
        // The fingerprint is the SHA-1 over the certificate's DER encoding, 20 bytes. If the
        // digest is not available the result is "".
        const EVP_MD* sha1 = EVP_get_digestbyname("sha1");
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (sha1 == nullptr || X509_digest(certificate, sha1, digest, &length) != 1)
            return std::string();
        return hexWithSeparator(digest, length, separator);
    }

    std::string elementValueOf(std::vector<ConfigurationObjects::CertificateSubjectElement>& elements, const char* name)
    {
        if (name == nullptr)
            return std::string();
        for (const auto& element : elements)
        {
            if (element.name == name)
                return element.value;
        }
        return std::string();
    }

    bool convert_ASN1TIME(const ASN1_TIME* time, std::string* out)
    {
        // Emptied first, so a failure leaves "" and not an older value. out must not be null; a
        // null time returns false.
        out->clear();
        BioPtr bio(BIO_new(BIO_s_mem()));
        if (!bio || time == nullptr || ASN1_TIME_print(bio.get(), time) != 1)
            return false;
        *out = drainBio(bio.get()).substr(0, 255);
        return true;
    }

    // Returns 0 inside the validity period, 1 before it and 2 after it. The certificate must not
    // be null.
    int checkCertificateDateValidity(X509* certificate)
    {
        time_t now = time(nullptr);
        // X509_cmp_time gives -1 for a time up to and including now, 1 for a later one and 0 for
        // one it cannot read. Testing against -1 puts an unreadable start date with the not yet
        // valid ones; an unreadable end date falls through to 2.
        if (X509_cmp_time(X509_get0_notBefore(certificate), &now) != -1)
            return 1;
        if (X509_cmp_time(X509_get0_notAfter(certificate), &now) == 1)
            return 0;
        return 2;
    }

    bool isCertRootCa(X509* certificate)
    {
        // X509_check_ca returns 1 for a certificate whose basic constraints mark it as a CA, which
        // includes intermediates. Its other nonzero values, such as the one for self-signed
        // version 1 certificates, do not count, so those old roots are accepted through the second
        // test.
        return certificate != nullptr && (X509_check_ca(certificate) == 1 || isSelfIssued(certificate));
    }

    // ---- Trusted roots ------------------------------------------------------------------------

    void appendCachedCaCertificates(X509_STORE* store)
    {
        if (store == nullptr)
            return;
        // The store takes its own reference to each root, so it stays usable after the cache is
        // rebuilt or reset.
        forEachCachedRoot("appendCachedCaCertificates",
                          [store](X509* certificate) { X509_STORE_add_cert(store, certificate); });
    }

    void appendCachedCaCertificatesAsPem(std::string& text)
    {
        forEachCachedRoot("appendCachedCaCertificatesAsPem", [&text](X509* certificate) {
            // A newline goes between entries and after text the caller already had, but not at the
            // start of an empty text.
            if (!text.empty())
                text += "\n";
            text += pemFromCertificate(certificate);
        });
    }

    void appendPlatformTrustedRootCertificatesDup(std::vector<X509*>* collection)
    {
        if (collection == nullptr)
            return;
        // Pushes copies, not references, so the caller owns them and can release them with
        // freeX509Collection.
        forEachCachedRoot("appendCachedCaCertificates",
                          [collection](X509* certificate) { collection->push_back(X509_dup(certificate)); });
    }

    // ---- Verification stores ------------------------------------------------------------------

    bool getVerificationStoreForCollection(std::vector<X509*>* collection, std::string* error, X509_STORE** store,
                                           STACK_OF(X509) * *untrusted)
    {
        *store = X509_STORE_new();
        if (*store == nullptr)
        {
            if (error != nullptr)
                *error = "X509_STORE_new failed";
            return false;
        }
        *untrusted = sk_X509_new_null();
        if (*untrusted == nullptr)
        {
            X509_STORE_free(*store);
            *store = nullptr;
            if (error != nullptr)
                *error = "sk_X509_new_null failed";
            return false;
        }
        // The cached roots go in first and their absence is not reported: without any, the call
        // still succeeds and trust rests on the collection alone. A null collection gives just
        // these roots and an empty stack.
        appendCachedCaCertificates(*store);
        if (collection == nullptr)
            return true;
        for (X509* certificate : *collection)
        {
            // A null entry would be dereferenced by the chain builder.
            if (certificate == nullptr)
                continue;
            // Adding to the store takes a reference, whereas pushing onto the stack does not. The
            // collection must therefore stay uncleared for as long as the untrusted stack is in
            // use.
            if (isCertRootCa(certificate))
                X509_STORE_add_cert(*store, certificate);
            else
                sk_X509_push(*untrusted, certificate);
        }
        return true;
    }
}
