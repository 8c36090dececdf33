#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

template <typename T>
class SmartBuffer;

namespace ConfigurationObjects
{
    class CertificateDescriptor;
    class CertificateSubjectElement;
}

// An owned byte array; carries PKCS#12 bundles and fetched bodies.
class ByteArray
{
public:
    ByteArray() = default;
    ByteArray(const uint8_t* bytes, size_t length);
    virtual ~ByteArray() = default;
    ByteArray(const ByteArray&) = delete;
    ByteArray& operator=(const ByteArray&) = delete;

    void assign(const uint8_t* bytes, size_t length);

    std::unique_ptr<uint8_t[]> data;
    size_t allocated = 0;
    int32_t used = 0;
};

namespace Crypto
{
    // ---- Symmetric transformer --------------------------------------------------------------

    class Transformer
    {
    public:
        enum Mode_t : int32_t
        {
            mEncrypt = 1,
            mDecrypt = 2
        };
        enum Algorithm_t : int32_t
        {
            algAes256Cbc = 1,
            algChaCha20 = 2
        };

        struct _tagEncryptionSource_t
        {
            const uint8_t* data;
            size_t length;
        };

        static constexpr size_t IV_LENGTH = 16;
        static constexpr size_t POOL_IV_FIELD_LENGTH = 2;
        // Output room beyond the input: the IV field plus at most one block of padding.
        static constexpr size_t MAX_ENCRYPT_GROWTH = IV_LENGTH + 16;

        Transformer(Mode_t mode, Algorithm_t algorithm, const uint8_t* key, size_t keyLengthBits);
        virtual ~Transformer();
        Transformer(const Transformer&) = delete;
        Transformer& operator=(const Transformer&) = delete;

        size_t transform(const uint8_t* input, size_t inputLength, size_t clearLength, uint8_t* output);
        // Transforms all of input into output, grown first to take the longest result; output's
        // length becomes the result's, 0 on failure, and is returned.
        size_t transformInto(const uint8_t* input, size_t inputLength, SmartBuffer<unsigned char>* output);
        size_t encryptSources(const _tagEncryptionSource_t* sources, size_t count, uint8_t* output);
        void fillIv(uint8_t* output);

        bool isOk() const { return _modeState != 0; }
        size_t ivFieldLength() const { return hasPool() ? POOL_IV_FIELD_LENGTH : IV_LENGTH; }

        // Shared IV pool, not owned; set once after construction, at least 16 bytes.
        const uint8_t* ivPool = nullptr;
        size_t ivPoolSize = 0;

    private:
        bool hasPool() const { return ivPool != nullptr && ivPoolSize != 0; }
        void ivFromPool(size_t offset);
        size_t chooseIv(uint8_t* output);
        size_t encrypt(const uint8_t* input, size_t inputLength, size_t clearLength, uint8_t* output);
        size_t decrypt(const uint8_t* input, size_t inputLength, size_t clearLength, uint8_t* output);
        void logOpenSslFailure();

        int32_t _modeState = 0;
        Algorithm_t _algorithm;
        uint8_t _key[32] = {};
        size_t _keyLengthBits = 0;
        EVP_CIPHER_CTX* _ctx = nullptr;
        uint8_t _iv[IV_LENGTH] = {};
    };

    Transformer* newTransformer(Transformer::Mode_t mode, Transformer::Algorithm_t algorithm, const uint8_t* key,
                                size_t keyLengthBits);
    Transformer* newEncryptor(Transformer::Algorithm_t algorithm, const uint8_t* key, size_t keyLengthBits);
    Transformer* newDecryptor(Transformer::Algorithm_t algorithm, const uint8_t* key, size_t keyLengthBits);

    // ---- Key derivation ---------------------------------------------------------------------

    size_t aesKeyFromPassword(const uint8_t* password, size_t length, uint8_t* key);
    bool aesKeyFromPasswordhexString(const char* passwordHex, uint8_t** key);
    bool doesCryptoPasswordPassSniffTest(const char* text);
    bool createRandomBytesFromPassphrase(const uint8_t* key, size_t keyLength, size_t count, uint8_t** output,
                                         const char* certificate, const char* privateKey);

    // ---- Digests ------------------------------------------------------------------------------

    class Digester
    {
    public:
        Digester() = default;
        virtual ~Digester();
        Digester(const Digester&) = delete;
        Digester& operator=(const Digester&) = delete;

        bool open();
        bool add(const uint8_t* data, size_t length);
        bool finalize();
        const uint8_t* getDigest() const { return _digest.get(); }
        size_t getDigestSize() const { return _digestSize; }
        const std::string& getDigestHexString() const { return _digestHex; }
        void close();

    private:
        bool fail();

        EVP_MD_CTX* _ctx = nullptr;
        std::unique_ptr<uint8_t[]> _digest;
        size_t _digestSize = 0;
        std::string _digestHex;
    };

    void generateSHA1(const uint8_t* data, size_t length, uint8_t* digest);
    std::string md5Digest(const uint8_t* data, size_t length);
    std::string fileDigest(const char* path);

    namespace MyMd5
    {
        struct MD5Context
        {
            uint64_t size;
            uint32_t buffer[4];
            uint8_t input[64];
            uint8_t digest[16];
        };

        extern const uint32_t K[64];
        extern const uint32_t S[64];
        extern const uint8_t PADDING[64];

        void md5Init(MD5Context* ctx);
        void md5Update(MD5Context* ctx, const uint8_t* input, size_t length);
        void md5Finalize(MD5Context* ctx);
        void md5Step(uint32_t* buffer, const uint32_t* input);
    }

    // ---- Random numbers ---------------------------------------------------------------------
    // A failed draw of random16/32/64 is fatal: a silent 0 would make ids and IV offsets predictable.

    int randomBytes(uint8_t* buffer, size_t count);
    int random16();
    uint32_t random32();
    uint64_t random64();

    // ---- Keys ---------------------------------------------------------------------------------

    EVP_PKEY* createKeyPair(SmartBuffer<unsigned char>* publicKey, SmartBuffer<unsigned char>* privateKey);
    EVP_PKEY* publicKeyFromRawBuffer(const uint8_t* der, size_t length);

    // ---- Errors ---------------------------------------------------------------------------------

    extern char _errorDescriptionBuffer[1024];
    extern std::mutex _errorDescriptionBufferLock;
    void processOpenSslError(long code);
    std::vector<std::string> getOpenSslErrorStack();

    // ---- Certificate and key texts (PEM, "@certstore://id", "@file://path", "@path") --------

    using CertStoreLoader_t = bool (*)(const char* id, std::string& pem);
    extern CertStoreLoader_t _ext_certStoreLoadCertificatePemIntoString;
    extern CertStoreLoader_t _ext_certStoreLoadPrivateKeyPemIntoString;

    void finalizeCertPem(std::string& text);
    void finalizeKeyPem(std::string& text);
    // Texts from files and peers: PEM only, a reference of any kind gives "" (never a file or store read).
    void finalizePeerPem(std::string& text);

    X509* certificateFromPem(const char* text);
    X509* certificateFromPeerPem(const char* text);
    std::vector<X509*>* certificateCollectionFromPem(const char* text);
    bool loadCertificateAndKeysFromBuffers(const char* certificatePem, const char* privateKeyPem, X509** x509,
                                           EVP_PKEY** publicKey, EVP_PKEY** privateKey, std::string& error);
    bool loadPeerCertificateAndPublicKey(const char* certificatePem, X509** x509, EVP_PKEY** publicKey,
                                         std::string& error);
    // A certificate with the private key that belongs to it, as an identity, a signer or a store
    // element takes them: the certificate's public key reads (an EC point off its curve does not),
    // the key reads, its parts agree and it is the certificate's own. Without a key text only the
    // certificate is checked and the key is null. The error is a fixed text naming no part of a key.
    bool loadCertificateAndMatchingKey(const char* certificatePem, const char* privateKeyPem, X509** x509,
                                       EVP_PKEY** privateKey, std::string& error);
    // The same, keeping nothing.
    bool checkCertificateAndKey(const char* certificatePem, const char* privateKeyPem, std::string& error);
    bool loadCertificateAndPrivateKeyP12FromByteArray(ByteArray* bundle, const char* password, X509** x509,
                                                      EVP_PKEY** privateKey, std::string& error);
    void freeX509(X509* certificate);
    void freeKey(EVP_PKEY* key);
    void freeX509Collection(std::vector<X509*>* collection);
    void clearX509Collection(std::vector<X509*>* collection);

    std::string pemFromCertificate(X509* certificate);
    std::string pemFromPublicKey(EVP_PKEY* key);
    std::string pemFromPrivateKey(EVP_PKEY* key);
    EVP_PKEY* getPublicKeyOfCertificate(X509* certificate);

    // ---- Inspection -----------------------------------------------------------------------------

    bool getCertificateDescriptor(X509* certificate, ConfigurationObjects::CertificateDescriptor& descriptor);
    std::string getCertificateDescriptor(X509* certificate);
    std::string getCertificateDescriptor(const char* certificate);
    std::string getCertificateSubjectFieldValueByElementName(X509* certificate, const char* name);
    std::string getCertificateSerial(X509* certificate, const char* separator);
    std::string getCertificateFingerprint(X509* certificate, const char* separator);
    std::string elementValueOf(std::vector<ConfigurationObjects::CertificateSubjectElement>& elements,
                               const char* name);
    bool convert_ASN1TIME(const ASN1_TIME* time, std::string* out);
    int checkCertificateDateValidity(X509* certificate);
    bool isCertRootCa(X509* certificate);

    // ---- Trusted roots ------------------------------------------------------------------------

    void appendCachedCaCertificates(X509_STORE* store);
    void appendCachedCaCertificatesAsPem(std::string& text);
    void appendPlatformTrustedRootCertificatesDup(std::vector<X509*>* collection);
    void resetCachedCaCertificates();
    // The CA bundle locations handed to the platform at every rebuild (null before initialize).
    std::vector<std::string>* systemCaBundles();

    // Roots and CAs of the collection become trusted, the rest untrusted; OpenSSL's verdict is kept.
    // The caller frees the store (X509_STORE_free) and the stack (sk_X509_free, entries not owned).
    bool getVerificationStoreForCollection(std::vector<X509*>* collection, std::string* error, X509_STORE** store,
                                           STACK_OF(X509) * *untrusted);

    // ---- Signatures (SHA-256) -----------------------------------------------------------------

    bool signUsingCertificate(const uint8_t* data, size_t length, X509* certificate, EVP_PKEY* privateKey,
                              uint8_t** signature, size_t* signatureLength, std::string& error);
    bool signUsingCertificateFromBuffers(const uint8_t* data, size_t length, const char* certificate,
                                         const char* privateKey, uint8_t** signature, size_t* signatureLength,
                                         std::string& error);
    bool verifySignature(const uint8_t* data, size_t length, EVP_PKEY* publicKey, const uint8_t* signature,
                         size_t signatureLength, std::string& error);
    bool verifyUsingCertificateFromBuffers(const uint8_t* data, size_t length, const char* certificate,
                                           const uint8_t* signature, size_t signatureLength, std::string& error);

    class Signer
    {
    public:
        Signer() = default;
        virtual ~Signer();
        Signer(const Signer&) = delete;
        Signer& operator=(const Signer&) = delete;

        bool open(const char* certificate, const char* privateKey);
        bool add(const uint8_t* data, size_t length);
        bool finalize();
        const std::string& getCertificatePem() const { return _certificatePem; }
        const std::string& getSignatureHexString() const { return _signatureHex; }
        void close();

    private:
        X509* _certificate = nullptr;
        EVP_PKEY* _privateKey = nullptr;
        EVP_MD_CTX* _ctx = nullptr;
        const EVP_MD* _md = nullptr;
        std::unique_ptr<uint8_t[]> _signature;
        size_t _signatureLength = 0;
        std::string _certificatePem;
        std::string _signatureHex;
    };

    class Verifier
    {
    public:
        Verifier() = default;
        virtual ~Verifier();
        Verifier(const Verifier&) = delete;
        Verifier& operator=(const Verifier&) = delete;

        // Certificates here come from files and peers: PEM only, references refused.
        bool open(const char* certificate);
        bool add(const uint8_t* data, size_t length);
        bool verify(const uint8_t* signature, size_t length);
        void close();

    private:
        X509* _certificate = nullptr;
        EVP_PKEY* _publicKey = nullptr;
        EVP_MD_CTX* _ctx = nullptr;
        const EVP_MD* _md = nullptr;
    };

    // ---- Start-up, FIPS mode and TLS contexts -----------------------------------------------

    bool initialize(void* certificateLoader, void* privateKeyLoader);
    void deinitialize();
    bool isOk();
    void setCaBundles(std::vector<std::string>* bundles);
    std::string getCryptoEngineVersion();
    bool setFipsEngine(const char* providerDirectory, bool debug, const char* curves, const char* ciphers,
                       const char* moduleMac = nullptr);
    bool isFips140Validated();

    SSL_CTX* createSslCtx(const SSL_METHOD* method);
    bool loadTlsCtxCertificateFromBuffers(SSL_CTX* context, const char* certificatePem, const char* privateKeyPem,
                                          std::string& error);
    bool loadTlsCtxCertificateP12FromByteArray(SSL_CTX* context, ByteArray* bundle, const char* password,
                                               std::string& error);
    size_t myOSSL_trace_cb(const char* text, size_t count, int category, int command, void* data);

    // ---- Seams for tests ----------------------------------------------------------------------

    namespace TestHooks
    {
        using RandBytes_t = int (*)(unsigned char* buffer, int count);
        using NowMs_t = int64_t (*)();
        using TrustedRoots_t = int (*)(X509_STORE* store, std::vector<std::string>* caBundles);

        void setRandBytes(RandBytes_t source);            // null restores RAND_bytes
        void setNowMs(NowMs_t clock);                     // null restores the monotonic clock
        void setTrustedRootSource(TrustedRoots_t source); // null restores the platform
    }
}

namespace zqv_platform_str
{
    int sprintf_s(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
}

namespace Utils
{
    // Bytes 0 to 254 (a 16-bit draw modulo 255): never key material.
    void randomBytes(uint8_t* buffer, size_t length);
}
