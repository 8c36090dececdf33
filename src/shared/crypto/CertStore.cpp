/*
 * Keeps certificates, private keys and tags as one JSON document, encrypted behind a fixed header
 * in a file. Loading runs from load through setBuffer, which checks magic, version and digest, to
 * decryptAndParse, which derives the key and reads the elements. Edits go the other way: they
 * change _content in memory and call save, which encrypts everything anew and replaces the file.
 * The lock is recursive because locked methods call one another. Lookups and edits fail or come
 * back empty until create, load or setBuffer has set _valid.
 */
#include "shared/crypto/CertStore.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "configuration/base/JsonNesting.h"
#include "shared/base/Logger.h"
#include "shared/crypto/Crypto.h"
#include "shared/crypto/CryptoConstants.h"
#include "shared/util/Utils.h"
#include "shared/util/UtilsFiles.h"

namespace
{
    constexpr const char* TAG = "CertStore";
    constexpr char MAGIC[] = "Tavric CertStore";
    // The 16 characters of MAGIC without its terminator, which is not part of the file format.
    constexpr size_t MAGIC_SIZE = 16;
    constexpr const char* TAG_SEPARATORS = " ,;\t";

    // Null means the system's write. It is shared by all stores in the process and is not covered
    // by their locks.
    CertStore::WriteFunction_t g_write = nullptr;

    ssize_t writeBytes(int fd, const void* data, size_t length)
    {
        return g_write != nullptr ? g_write(fd, data, length) : write(fd, data, length);
    }

    // Compares whole tags, case included. For "ca, signer" the loop tests "ca", skips the empty
    // piece between comma and space, then tests "signer"; looking for "sign" finds nothing. An
    // empty tag never matches, because empty pieces are skipped.
    bool hasTag(const std::string& tags, const char* tag)
    {
        size_t start = 0;
        while (start < tags.size())
        {
            size_t end = tags.find_first_of(TAG_SEPARATORS, start);
            if (end == std::string::npos)
                end = tags.size();
            if (end > start && tags.compare(start, end - start, tag) == 0)
                return true;
            start = end + 1;
        }
        return false;
    }

    // Takes over the caller's reference: X509_free runs when the last copy of the pointer goes.
    std::shared_ptr<X509> holdCertificate(X509* certificate) { return std::shared_ptr<X509>(certificate, X509_free); }

    // Gives the directory to flush after a rename: "store" yields ".", "/store" yields "/" and
    // "/a/store" yields "/a".
    std::string directoryOf(const std::string& path)
    {
        const size_t slash = path.find_last_of('/');
        if (slash == std::string::npos)
            return ".";
        return slash == 0 ? "/" : path.substr(0, slash);
    }

    // True when the JSON body lists certificates, whatever the reader made of them.
    bool bodyListsCertificates(const char* text)
    {
        // Text that cannot be parsed counts as listing nothing, so no exception gets out to the
        // caller.
        try
        {
            const auto j = ConfigurationObjects::parseJson(text);
            if (!j.is_object())
                return false;
            const auto it = j.find("certificates");
            return it != j.end() && it->is_array() && !it->empty();
        }
        catch (...)
        {
            return false;
        }
    }
}

CertStore::CertStore() : _keyBaselineHex(CryptoConstants::CERTSTORE_KEY_BASELINE_HEX) {}

CertStore::~CertStore() { clear(); }

void CertStore::setWriteFunctionForTesting(WriteFunction_t function) { g_write = function; }

// Null or empty text brings back the built-in baseline. The value is read whenever a key is
// derived, so it has to be set before load, and it must match the one the file was saved with.
void CertStore::setKeyBaselineHex(const char* baselineHex)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    _keyBaselineHex =
        baselineHex != nullptr && baselineHex[0] != 0 ? baselineHex : CryptoConstants::CERTSTORE_KEY_BASELINE_HEX;
}

// Accepts exactly 128 hex digits, giving 64 bytes, and returns an empty string for anything else.
// The swap of two neighbouring bytes is part of the key text, so changing it would make existing
// files undecryptable.
std::string CertStore::makeKeyBaseline(const std::string& baselineHex)
{
    uint8_t bytes[64];
    if (baselineHex.size() != 128 || Utils::hexStringToBytes(baselineHex.c_str(), bytes, sizeof(bytes)) != 64)
        return std::string();
    std::swap(bytes[11], bytes[12]);
    std::string text = Utils::bytesToHexString(bytes, sizeof(bytes));
    OPENSSL_cleanse(bytes, sizeof(bytes));
    return text;
}

void CertStore::clear()
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    _content.clear();
    _valid = false;
}

// The caller must hold _lock, so that the answer is still true when it acts on it.
bool CertStore::isValidLocked(const char* /*operation*/)
{
    if (!_valid)
        TAVRIC_LOGD(TAG, "No or invalid certstore");
    return _valid;
}

// The password is kept after loading because each later save derives a new key from it. An empty
// one is logged but accepted.
void CertStore::takePassword(const char* passwordHex)
{
    _passwordHex = passwordHex != nullptr ? passwordHex : "";
    if (_passwordHex.empty())
        TAVRIC_LOGE(TAG, "empty password: the store's keys are protected by the key baseline alone");
}

// The key text is baseline, password and salt in hex, in that order. Saving and loading both come
// through here, and a change to the order would lock out existing files. On success the caller
// owns the key array, and must wipe it and release it with delete[].
bool CertStore::deriveKey(const uint8_t* salt, uint8_t** key)
{
    const std::string keyText =
        makeKeyBaseline(_keyBaselineHex) + _passwordHex + Utils::bytesToHexString(salt, SALT_SIZE);
    if (!Crypto::aesKeyFromPasswordhexString(keyText.c_str(), key))
    {
        TAVRIC_LOGE(TAG, "Password failure");
        return false;
    }
    return true;
}

// Covers the header up to the digest field, then the encrypted body. The field itself is left out
// because it holds the result. The output needs room for 32 bytes.
bool CertStore::digestOf(const uint8_t* header, const uint8_t* body, size_t bodyLength, uint8_t* digest)
{
    Crypto::Digester digester;
    if (!digester.open())
    {
        TAVRIC_LOGE(TAG, "Cannot create digestor");
        return false;
    }
    // Salt, version and flags have to be in the header before this point, or the stored digest
    // would not match on loading.
    if (!digester.add(header, DIGEST_OFFSET))
    {
        TAVRIC_LOGE(TAG, "Cannot digest chunk 1");
        return false;
    }
    if (bodyLength > 0 && !digester.add(body, bodyLength))
    {
        TAVRIC_LOGE(TAG, "Cannot digest chunk 2");
        return false;
    }
    if (!digester.finalize() || digester.getDigestSize() != 32)
    {
        TAVRIC_LOGE(TAG, "Digest failure");
        return false;
    }
    memcpy(digest, digester.getDigest(), 32);
    return true;
}

bool CertStore::create(const char* path, const char* passwordHex)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    clear();
    takePassword(passwordHex);
    memset(_header, 0, sizeof(_header));
    _path = path != nullptr ? path : "";
    // Set before save, which refuses to write a store that is not valid.
    _valid = true;
    return save();
}

bool CertStore::save()
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (!_valid || _path.empty())
        return false;
    TAVRIC_LOGI(TAG, "Saving '%s'", _path.c_str());

    memset(_header, 0, sizeof(_header));
    memcpy(_header, MAGIC, MAGIC_SIZE);
    _header[VERSION_OFFSET] = VERSION;
    _header[FLAGS_OFFSET] = 0;
    // Each save draws a new salt, so the key differs from one save to the next even with the same
    // password.
    if (Crypto::randomBytes(_header + SALT_OFFSET, SALT_SIZE) != 1)
    {
        TAVRIC_LOGE(TAG, "Password failure");
        return false;
    }

    // The id is made once, at the first save, and then stays with the store.
    if (_content.id.empty())
        _content.id = Utils::makeUuidString();
    std::string json = _content.serialize(-1);

    uint8_t* key = nullptr;
    if (!deriveKey(_header + SALT_OFFSET, &key))
        return false;
    std::unique_ptr<Crypto::Transformer> encryptor(Crypto::newEncryptor(Crypto::Transformer::algAes256Cbc, key, 256));
    // The encryptor has been set up from the key by now, so the plain copy is wiped as early as
    // possible.
    OPENSSL_cleanse(key, 32);
    delete[] key;
    if (!encryptor->isOk())
    {
        TAVRIC_LOGE(TAG, "newEncryptor failed");
        return false;
    }

    // Encryption can make the text longer, so the buffer has spare room; it is cut to the real
    // length before writing.
    std::vector<uint8_t> file(HEADER_SIZE + json.size() + Crypto::Transformer::MAX_ENCRYPT_GROWTH + 1);
    const size_t bodyLength =
        encryptor->transform(reinterpret_cast<const uint8_t*>(json.data()), json.size(), 0, file.data() + HEADER_SIZE);
    // The JSON holds private keys in plain text. Wiping it before the result is checked covers the
    // failure path too.
    OPENSSL_cleanse(json.data(), json.size());
    if (bodyLength == 0)
    {
        TAVRIC_LOGE(TAG, "Cannot encrypt certstore");
        return false;
    }
    // The digest is taken over the encrypted bytes and written into _header, so this must follow
    // encryption and come before the header is copied into the file image.
    if (!digestOf(_header, file.data() + HEADER_SIZE, bodyLength, _header + DIGEST_OFFSET))
        return false;
    memcpy(file.data(), _header, HEADER_SIZE);
    file.resize(HEADER_SIZE + bodyLength);
    return writeFileAtomically(file);
}

// The old file stays whole until the new one is complete on disk: write a private temporary file
// beside it, flush it, rename it over the old one and flush the directory.
bool CertStore::writeFileAtomically(const std::vector<uint8_t>& bytes)
{
    // Readers lock the file itself; hold the same lock so none reads across the replacement.
    const int lockFd = open(_path.c_str(), O_RDONLY | O_CLOEXEC);
    // At the first save there is no file to lock, and writing goes on without one.
    if (lockFd >= 0)
        flock(lockFd, LOCK_EX);

    std::string temporary = _path + ".XXXXXX";
    // mkostemp fills in the X characters in place and creates the file with access for its owner
    // only. Sharing the target's directory keeps both on one file system, which rename needs.
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    bool ok = fd >= 0;
    if (!ok)
        TAVRIC_LOGE(TAG, "Cannot open '%s' for writing", _path.c_str());

    size_t written = 0;
    // write may take fewer bytes than offered, so the loop continues from what was written. An
    // interrupted call is repeated; a return of 0 counts as failure, which keeps the loop from
    // spinning.
    while (ok && written < bytes.size())
    {
        const ssize_t n = writeBytes(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            written += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the new name pointing
    // at incomplete content.
    ok = ok && fsync(fd) == 0;
    if (fd >= 0)
        ok = (close(fd) == 0) && ok;
    ok = ok && rename(temporary.c_str(), _path.c_str()) == 0;
    if (fd >= 0 && !ok)
    {
        TAVRIC_LOGE(TAG, "Cannot write to '%s'", _path.c_str());
        unlink(temporary.c_str());
    }
    if (ok)
    {
        // Flushing the directory makes the rename itself durable. The new file is already in
        // place, so a failure here does not change the result.
        const int directoryFd = open(directoryOf(_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directoryFd >= 0)
        {
            fsync(directoryFd);
            close(directoryFd);
        }
    }
    if (lockFd >= 0)
    {
        flock(lockFd, LOCK_UN);
        close(lockFd);
    }
    return ok;
}

bool CertStore::load(const char* path, const char* passwordHex)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    clear();
    // Remembered before anything is read, because later edits save to this path.
    _path = path != nullptr ? path : "";
    TAVRIC_LOGI(TAG, "Loading '%s'", _path.c_str());

    FILE* file = Utils::fileOpen(_path.c_str(), "rb", Utils::flmExclusive);
    if (file == nullptr)
        return false;
    struct stat info;
    std::vector<uint8_t> bytes;
    // A file shorter than the header is refused here, before any memory is sized from its length.
    bool ok = fstat(fileno(file), &info) == 0 && info.st_size >= static_cast<off_t>(HEADER_SIZE);
    if (!ok)
        TAVRIC_LOGE(TAG, "Invalid certstore file size");
    if (ok)
    {
        bytes.resize(static_cast<size_t>(info.st_size));
        ok = fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
        if (!ok)
            TAVRIC_LOGE(TAG, "Cannot read certstore");
    }
    Utils::fileClose(file);
    if (!ok)
        return false;
    const bool loaded = setBuffer(bytes.data(), bytes.size(), passwordHex);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return loaded;
}

// Checks run from cheap to costly: size, magic, version, digest, then decryption. _valid is set at
// the very end, so a refusal at any step leaves an empty, invalid store.
bool CertStore::setBuffer(const uint8_t* data, size_t length, const char* passwordHex)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    clear();
    takePassword(passwordHex);
    if (data == nullptr || length < HEADER_SIZE)
    {
        TAVRIC_LOGE(TAG, "Invalid certstore file size");
        return false;
    }
    memcpy(_header, data, HEADER_SIZE);
    if (memcmp(_header, MAGIC, MAGIC_SIZE) != 0)
    {
        TAVRIC_LOGE(TAG, "Not an Tavric CertStore");
        return false;
    }
    if (_header[VERSION_OFFSET] != VERSION)
    {
        TAVRIC_LOGE(TAG, "Unsupported certstore version");
        return false;
    }
    uint8_t digest[32];
    if (!digestOf(data, data + HEADER_SIZE, length - HEADER_SIZE, digest))
        return false;
    // The digest is compared before decryption, so a damaged file is reported as corrupted and its
    // body never reaches the parser.
    if (CRYPTO_memcmp(digest, data + DIGEST_OFFSET, sizeof(digest)) != 0)
    {
        TAVRIC_LOGE(TAG, "CertStore has been corrupted");
        return false;
    }
    // A header with no body is accepted as a store without elements.
    if (length > HEADER_SIZE && !decryptAndParse(data, length))
    {
        clear();
        return false;
    }
    _valid = true;
    return true;
}

// Fills _content and may leave it partly filled when it fails; setBuffer clears it in that case.
bool CertStore::decryptAndParse(const uint8_t* data, size_t length)
{
    uint8_t* key = nullptr;
    if (!deriveKey(data + SALT_OFFSET, &key))
        return false;
    std::unique_ptr<Crypto::Transformer> decryptor(Crypto::newDecryptor(Crypto::Transformer::algAes256Cbc, key, 256));
    OPENSSL_cleanse(key, 32);
    delete[] key;
    if (!decryptor->isOk())
    {
        TAVRIC_LOGE(TAG, "newDecryptor failed");
        return false;
    }

    const size_t bodyLength = length - HEADER_SIZE;
    // Room for the decrypted text and the terminator added below, which the parser needs because
    // it receives a plain C string.
    std::vector<char> text(bodyLength * 2 + 33);
    const size_t plainLength =
        decryptor->transform(data + HEADER_SIZE, bodyLength, 0, reinterpret_cast<uint8_t*>(text.data()));
    if (plainLength == 0)
    {
        TAVRIC_LOGE(TAG, "Cannot decrypt certstore");
        return false;
    }
    text[plainLength] = 0;

    const bool parsed = _content.deserialize(text.data());
    // A damaged element empties the list on reading; taking that as an empty store would erase
    // every element at the next save.
    const bool lostCertificates = parsed && _content.certificates.empty() && bodyListsCertificates(text.data());
    // Both readers of the text have finished, so it can be wiped before either outcome is acted
    // on.
    OPENSSL_cleanse(text.data(), text.size());
    if (!parsed || lostCertificates)
    {
        TAVRIC_LOGE(TAG, "CertStore is corrupted");
        return false;
    }

    // One bad element rejects the whole store. The certificate is parsed here, but the private key
    // is not, as no key text is passed.
    for (auto& element : _content.certificates)
    {
        if (element.id.empty())
        {
            TAVRIC_LOGE(TAG, "Certificate has no ID");
            return false;
        }
        if (element.certificatePem.empty())
        {
            TAVRIC_LOGE(TAG, "Certificate has no content");
            return false;
        }
        X509* certificate = nullptr;
        std::string error;
        if (!Crypto::loadCertificateAndKeysFromBuffers(element.certificatePem.c_str(), nullptr, &certificate, nullptr,
                                                       nullptr, error))
        {
            TAVRIC_LOGE(TAG, "Certificate and/or keys could not be loaded [%s] for '%s'", error.c_str(),
                        element.id.c_str());
            return false;
        }
        element.certificate = holdCertificate(certificate);
        TAVRIC_LOGI(TAG, "loaded '%s'", element.id.c_str());
    }
    return true;
}

// The caller must hold _lock and pass a non-null id. The pointer refers into the list, so it must
// not be kept across an insertion or removal.
ConfigurationObjects::CertStoreCertificate* CertStore::findElement(const char* id)
{
    for (auto& element : _content.certificates)
    {
        if (element.id == id)
            return &element;
    }
    return nullptr;
}

// Replaces the element with this id or appends a new one, so ids stay unique. Takes ownership of
// certificate. Null tags clear those the element had before.
void CertStore::putElementLocked(const char* id, const char* certificatePem, const char* privateKeyPem,
                                 const char* tags, X509* certificate)
{
    ConfigurationObjects::CertStoreCertificate* element = findElement(id);
    if (element == nullptr)
    {
        _content.certificates.emplace_back();
        element = &_content.certificates.back();
        element->id = id;
    }
    element->certificatePem = certificatePem;
    element->privateKeyPem = privateKeyPem != nullptr ? privateKeyPem : "";
    element->certificate = holdCertificate(certificate);
    element->tags = tags != nullptr ? tags : "";
}

bool CertStore::putElementsFromPem(const char* id, const char* certificatePem, const char* privateKeyPem,
                                   const char* tags)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (!isValidLocked("putElementsFromPem"))
        return false;
    if (id == nullptr || id[0] == 0)
    {
        TAVRIC_LOGE(TAG, "No or invalid ID");
        return false;
    }
    // Checked here, not when the element is first used: a key that does not read or does not belong
    // to its certificate would otherwise be refused only by each signer that resolves it.
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    std::string error;
    if (!Crypto::loadCertificateAndMatchingKey(certificatePem, privateKeyPem, &certificate, &key, error))
    {
        TAVRIC_LOGE(TAG, "Certificate and/or keys could not be loaded [%s]", error.c_str());
        return false;
    }
    // The key object served only for the matching check; the store keeps the PEM text.
    Crypto::freeKey(key);
    putElementLocked(id, certificatePem, privateKeyPem, tags, certificate);
    if (!save())
    {
        TAVRIC_LOGW(TAG, "General failure while trying to put certificate '%s'", id);
        return false;
    }
    TAVRIC_LOGI(TAG, "Added/updated certificate '%s'", id);
    return true;
}

// Turns the bundle into PEM text and hands it to putElementsFromPem, so both routes share the same
// checks and the same save. No lock is needed here, since the conversion does not touch the store.
bool CertStore::putElementsFromP12(const char* id, const uint8_t* data, size_t length, const char* password,
                                   const char* tags)
{
    ByteArray bundle(data, length);
    X509* certificate = nullptr;
    EVP_PKEY* privateKey = nullptr;
    std::string error;
    if (!Crypto::loadCertificateAndPrivateKeyP12FromByteArray(&bundle, password, &certificate, &privateKey, error))
    {
        TAVRIC_LOGE(TAG, "Certificate and/or keys could not be loaded [%s]", error.c_str());
        return false;
    }
    const std::string certificatePem = Crypto::pemFromCertificate(certificate);
    std::string privateKeyPem = Crypto::pemFromPrivateKey(privateKey);
    Crypto::freeX509(certificate);
    Crypto::freeKey(privateKey);
    const bool ok = putElementsFromPem(id, certificatePem.c_str(), privateKeyPem.c_str(), tags);
    // The store has its own copy by now, so this plain-text key is wiped whether or not the call
    // succeeded.
    OPENSSL_cleanse(privateKeyPem.data(), privateKeyPem.size());
    return ok;
}

bool CertStore::putElementTags(const char* id, const char* tags)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (!isValidLocked("putElementTags"))
        return false;
    if (id == nullptr || id[0] == 0)
    {
        TAVRIC_LOGE(TAG, "No or invalid ID");
        return false;
    }
    ConfigurationObjects::CertStoreCertificate* element = findElement(id);
    if (element == nullptr)
    {
        TAVRIC_LOGW(TAG, "Element '%s' not found", id);
        return false;
    }
    // The new text replaces the old tags as a whole; null removes them all.
    element->tags = tags != nullptr ? tags : "";
    if (!save())
    {
        TAVRIC_LOGW(TAG, "General failure while trying to save tags for '%s'", id);
        return false;
    }
    TAVRIC_LOGI(TAG, "Updated tags for '%s'", id);
    return true;
}

bool CertStore::delCert(const char* id)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (!isValidLocked("delCert"))
        return false;
    if (id == nullptr || id[0] == 0)
    {
        TAVRIC_LOGE(TAG, "No or invalid ID");
        return false;
    }
    auto& elements = _content.certificates;
    for (auto it = elements.begin(); it != elements.end(); ++it)
    {
        if (it->id != id)
            continue;
        // Erasing invalidates the iterator, which is harmless because both paths below return
        // without another loop step.
        elements.erase(it);
        if (!save())
        {
            TAVRIC_LOGW(TAG, "General failure while trying to delete certificate '%s'", id);
            return false;
        }
        TAVRIC_LOGI(TAG, "Deleted certificate '%s'", id);
        return true;
    }
    TAVRIC_LOGW(TAG, "Certificate '%s' not found", id);
    return false;
}

bool CertStore::getDescriptor(ConfigurationObjects::CertStoreDescriptor* descriptor, bool includeCertificatePem)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    // Cleared before the validity check, so a refused call does not leave the caller with an
    // earlier store's elements.
    descriptor->id.clear();
    descriptor->fileName.clear();
    descriptor->certificates.clear();
    descriptor->kvp.clear();
    if (!isValidLocked("getDescriptor"))
        return false;
    descriptor->id = _content.id;
    descriptor->fileName = _path;
    descriptor->version = _header[VERSION_OFFSET];
    descriptor->flags = _header[FLAGS_OFFSET];
    descriptor->kvp = _content.kvp;
    for (const auto& element : _content.certificates)
    {
        ConfigurationObjects::CertStoreCertificateElement out;
        out.id = element.id;
        // The descriptor tells whether a key exists but never carries its text.
        out.hasPrivateKey = !element.privateKeyPem.empty();
        out.tags = element.tags;
        if (includeCertificatePem)
            out.certificatePem = element.certificatePem;
        descriptor->certificates.push_back(out);
    }
    return true;
}

bool CertStore::loadCertificatePemIntoString(const char* id, std::string& pem)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    // Validity and null are tested before findElement, which compares the id directly. A failed
    // lookup also empties pem, so old text is not mistaken for a result.
    ConfigurationObjects::CertStoreCertificate* element =
        isValidLocked("loadCertificatePemIntoString") && id != nullptr ? findElement(id) : nullptr;
    if (element == nullptr)
    {
        TAVRIC_LOGE(TAG, "Cannot find certificate for '%s'", id != nullptr ? id : "");
        pem.clear();
        return false;
    }
    pem = element->certificatePem;
    return true;
}

// True means that the element exists: one stored without a private key gives true and an empty
// pem.
bool CertStore::loadPrivateKeyPemIntoString(const char* id, std::string& pem)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    ConfigurationObjects::CertStoreCertificate* element =
        isValidLocked("loadPrivateKeyPemIntoString") && id != nullptr ? findElement(id) : nullptr;
    if (element == nullptr)
    {
        TAVRIC_LOGE(TAG, "Cannot find private key for '%s'", id != nullptr ? id : "");
        pem.clear();
        return false;
    }
    pem = element->privateKeyPem;
    return true;
}

// Returns the first match in stored order when several elements carry the tag, and leaves id empty
// when none does.
bool CertStore::getIdOfElementWithTag(const char* tag, std::string& id)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    id.clear();
    if (isValidLocked("getIdOfElementWithTag") && tag != nullptr)
    {
        for (const auto& element : _content.certificates)
        {
            if (hasTag(element.tags, tag))
            {
                id = element.id;
                return true;
            }
        }
    }
    TAVRIC_LOGD(TAG, "Cannot find element with tag '%s'", tag != nullptr ? tag : "");
    return false;
}

// Ids come in stored order; an invalid store or a null tag gives an empty list.
std::vector<std::string> CertStore::getIdsOfElementsWithTag(const char* tag)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    std::vector<std::string> ids;
    if (!isValidLocked("getIdsOfElementsWithTag") || tag == nullptr)
        return ids;
    for (const auto& element : _content.certificates)
    {
        if (hasTag(element.tags, tag))
            ids.push_back(element.id);
    }
    return ids;
}

// Joins the matches of all tags: an element needs just one of them, and an element with several
// still appears once.
std::set<std::string> CertStore::getSetOfIdsOfElementsWithTags(const std::vector<std::string>& tags)
{
    std::set<std::string> ids;
    for (const std::string& tag : tags)
    {
        // The loop keeps the returned temporary list alive, so its strings can be moved out.
        for (std::string& id : getIdsOfElementsWithTag(tag.c_str()))
            ids.insert(std::move(id));
    }
    return ids;
}
