#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "configuration/records/CertStoreContent.h"

// Certificates, their private keys and key/value pairs in one encrypted, integrity-protected
// file opened with a hex password. Every public operation holds the store's lock for its whole run;
// the modifying ones save the file before they return.
class CertStore
{
public:
    static constexpr size_t HEADER_SIZE = 98;
    static constexpr size_t VERSION_OFFSET = 32;
    static constexpr size_t FLAGS_OFFSET = 33;
    static constexpr size_t SALT_OFFSET = 50;
    static constexpr size_t SALT_SIZE = 16;
    static constexpr size_t DIGEST_OFFSET = 66;
    static constexpr uint8_t VERSION = 1;

    CertStore();
    virtual ~CertStore();
    CertStore(const CertStore&) = delete;
    CertStore& operator=(const CertStore&) = delete;

    void clear();
    bool create(const char* path, const char* passwordHex);
    bool save();
    bool load(const char* path, const char* passwordHex);
    bool setBuffer(const uint8_t* data, size_t length, const char* passwordHex);

    bool putElementsFromPem(const char* id, const char* certificatePem, const char* privateKeyPem, const char* tags);
    bool putElementsFromP12(const char* id, const uint8_t* data, size_t length, const char* password, const char* tags);
    bool putElementTags(const char* id, const char* tags);
    bool delCert(const char* id);

    bool getDescriptor(ConfigurationObjects::CertStoreDescriptor* descriptor, bool includeCertificatePem);
    bool loadCertificatePemIntoString(const char* id, std::string& pem);
    bool loadPrivateKeyPemIntoString(const char* id, std::string& pem);
    bool getIdOfElementWithTag(const char* tag, std::string& id);
    std::vector<std::string> getIdsOfElementsWithTag(const char* tag);
    std::set<std::string> getSetOfIdsOfElementsWithTags(const std::vector<std::string>& tags);

    // The key baseline (64 bytes as 128 hex characters) of this deployment's store files; the
    // default is the system's constant, which every existing file needs.
    void setKeyBaselineHex(const char* baselineHex);
    // The baseline as it enters the key: bytes 11 and 12 exchanged, upper-case hex.
    static std::string makeKeyBaseline(const std::string& baselineHex);

    // Seam for tests: the write of the file's bytes (null restores write(2)).
    using WriteFunction_t = ssize_t (*)(int fd, const void* data, size_t length);
    static void setWriteFunctionForTesting(WriteFunction_t function);

private:
    bool isValidLocked(const char* operation);
    void takePassword(const char* passwordHex);
    bool deriveKey(const uint8_t* salt, uint8_t** key);
    bool digestOf(const uint8_t* header, const uint8_t* body, size_t bodyLength, uint8_t* digest);
    bool writeFileAtomically(const std::vector<uint8_t>& bytes);
    bool decryptAndParse(const uint8_t* data, size_t length);
    ConfigurationObjects::CertStoreCertificate* findElement(const char* id);
    void putElementLocked(const char* id, const char* certificatePem, const char* privateKeyPem, const char* tags,
                          X509* certificate);

    ConfigurationObjects::CertStore _content;
    std::recursive_mutex _lock;
    std::string _path;
    std::string _passwordHex;
    std::string _keyBaselineHex;
    bool _valid = false;
    uint8_t _header[HEADER_SIZE] = {};
};
