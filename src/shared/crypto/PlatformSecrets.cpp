/*
 * Stores, fetches and deletes named platform secrets, sealing the value when a hex password is
 * given. PlatformStoreSecret() derives a key, passes the value through seal() and hands the text
 * to a back end; PlatformGetSecret() takes the same path backwards through open().
 * PlatformIsUsingFileSecrets() picks the back end on each call, so its answer must not change
 * between storing and reading a secret. Sealed text is the base64 form of AES-256-CBC output
 * followed by an HMAC-SHA256 tag, each made with its own key derived from the password key.
 */
#include "shared/crypto/PlatformSecrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "shared/base/Logger.h"
#include "shared/base/Platform.h"
#include "shared/crypto/Crypto.h"
#include "shared/crypto/CryptoConstants.h"
#include "shared/util/UtilsHttp.h"

namespace
{
    constexpr const char* TAG = "platformSecretTx";
    constexpr size_t KEY_BYTES = 32;
    constexpr size_t TAG_BYTES = 32;
    constexpr size_t BLOCK_BYTES = 16;

    // A key that wipes itself.
    struct KeyBytes
    {
        uint8_t bytes[KEY_BYTES] = {};
        ~KeyBytes() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
    };

    // Owns the array that Crypto::aesKeyFromPasswordhexString() hands out. It must come from new[]
    // and hold at least KEY_BYTES, since that many are wiped before it is freed.
    struct PasswordKey
    {
        uint8_t* bytes = nullptr;
        ~PasswordKey()
        {
            if (bytes != nullptr)
                OPENSSL_cleanse(bytes, KEY_BYTES);
            delete[] bytes;
        }
    };

    // Derives KEY_BYTES bytes from a key of the same size, without a salt. The label goes in as
    // the HKDF info, so different labels give unrelated keys from one input.
    bool hkdf(const uint8_t* key, const char* label, uint8_t* out)
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
        // Goes in as the room in out and comes back as the number of bytes written, hence the
        // comparison at the end.
        size_t length = KEY_BYTES;
        const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                        EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
                        EVP_PKEY_CTX_set1_hkdf_key(ctx, key, static_cast<int>(KEY_BYTES)) == 1 &&
                        EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(label),
                                                    static_cast<int>(strlen(label))) == 1 &&
                        EVP_PKEY_derive(ctx, out, &length) == 1 && length == KEY_BYTES;
        EVP_PKEY_CTX_free(ctx);
        return ok;
    }

    // Separate keys for encryption and authentication, so that neither operation reuses the
    // other's key. Changing either label makes secrets already sealed impossible to open.
    bool splitKey(const uint8_t* key, KeyBytes& encryption, KeyBytes& authentication)
    {
        return hkdf(key, CryptoConstants::SECRET_ENCRYPTION_KEY_LABEL, encryption.bytes) &&
               hkdf(key, CryptoConstants::SECRET_AUTHENTICATION_KEY_LABEL, authentication.bytes);
    }

    // Writes TAG_BYTES bytes to tag, which must have room for them.
    bool tagOf(const KeyBytes& authentication, const uint8_t* data, size_t length, uint8_t* tag)
    {
        unsigned int tagLength = 0;
        return HMAC(EVP_sha256(), authentication.bytes, KEY_BYTES, data, length, tag, &tagLength) != nullptr &&
               tagLength == TAG_BYTES;
    }

    bool usePassword(const char* passwordHex) { return passwordHex != nullptr && passwordHex[0] != 0; }

    bool storeWithBackEnd(const char* name, const char* value)
    {
        return PlatformIsUsingFileSecrets() ? PlatformStoreSecret_File(name, value)
                                            : PlatformSecrets_DispatchStore(name, value);
    }

    bool getWithBackEnd(const char* name, char** value)
    {
        return PlatformIsUsingFileSecrets() ? PlatformGetSecret_File(name, value)
                                            : PlatformSecrets_DispatchGet(name, value);
    }

    // Copies up to the first zero byte, because callers receive a plain C string. The copy comes
    // from malloc(), so free() releases it just as it does an unsealed value.
    char* copyOf(const std::string& text)
    {
        const size_t length = strnlen(text.data(), text.size());
        char* copy = static_cast<char*>(malloc(length + 1));
        if (copy != nullptr)
        {
            memcpy(copy, text.data(), length);
            copy[length] = 0;
        }
        return copy;
    }
}

namespace PlatformSecretSealing
{
    // Returns the base64 text, or an empty string on any failure.
    std::string seal(const uint8_t* key, const std::string& clear)
    {
        KeyBytes encryption;
        KeyBytes authentication;
        if (!splitKey(key, encryption, authentication))
            return std::string();
        std::unique_ptr<Crypto::Transformer> encryptor(
            Crypto::newEncryptor(Crypto::Transformer::algAes256Cbc, encryption.bytes, KEY_BYTES * 8));
        if (!encryptor)
            return std::string();
        // The output grows by a 16-byte IV and 1 to 16 bytes of padding. A clear text of 16 bytes
        // becomes 48, and with the tag 80, which fits the 81 bytes reserved here.
        std::vector<uint8_t> sealed(clear.size() + 33 + TAG_BYTES);
        const size_t length =
            encryptor->transform(reinterpret_cast<const uint8_t*>(clear.data()), clear.size(), 0, sealed.data());
        // The tag is computed over the whole transform output and written straight after it, where
        // open() looks for it.
        if (length == 0 || !tagOf(authentication, sealed.data(), length, sealed.data() + length))
            return std::string();
        return Utils::base64Encode(sealed.data(), length + TAG_BYTES);
    }

    // Reports srBadBase64 only for text that does not decode or decodes to nothing; a wrong size,
    // key or tag gives srRefused.
    Result_t open(const uint8_t* key, const std::string& stored, std::string& clear)
    {
        clear.clear();
        std::vector<uint8_t> sealed;
        if (!Utils::base64Decode(stored, sealed) || sealed.empty())
            return srBadBase64;
        // IV, at least one block, the tag; CBC leaves whole blocks only.
        if (sealed.size() < 2 * BLOCK_BYTES + TAG_BYTES || (sealed.size() - TAG_BYTES) % BLOCK_BYTES != 0)
            return srRefused;
        KeyBytes encryption;
        KeyBytes authentication;
        uint8_t tag[TAG_BYTES];
        // Of 80 decoded bytes, the first 48 are the IV and two blocks, and the last 32 are the
        // tag.
        const size_t length = sealed.size() - TAG_BYTES;
        // The tag is checked before anything is decrypted, so altered data or a wrong password is
        // refused without reaching the CBC padding check. CRYPTO_memcmp() takes the same time
        // wherever the bytes differ.
        if (!splitKey(key, encryption, authentication) || !tagOf(authentication, sealed.data(), length, tag) ||
            CRYPTO_memcmp(tag, sealed.data() + length, TAG_BYTES) != 0)
            return srRefused;
        std::unique_ptr<Crypto::Transformer> decryptor(
            Crypto::newDecryptor(Crypto::Transformer::algAes256Cbc, encryption.bytes, KEY_BYTES * 8));
        if (!decryptor)
            return srRefused;
        std::vector<uint8_t> out(length + 17);
        const size_t produced = decryptor->transform(sealed.data(), length, 0, out.data());
        clear.assign(reinterpret_cast<const char*>(out.data()), produced);
        // Wipes the working copy; the one in clear is left for the caller to wipe.
        OPENSSL_cleanse(out.data(), out.size());
        // Zero bytes count as refused, so a sealed empty text does not open; PlatformStoreSecret()
        // turns empty values away beforehand.
        return produced > 0 ? srOk : srRefused;
    }
}

bool PlatformStoreSecret(const char* name, const char* value, const char* passwordHex)
{
    // An empty value is refused because PlatformGetSecret() could not tell it from a missing one.
    if (name == nullptr || value == nullptr || value[0] == 0)
        return false;
    // Without a password the value goes to the back end as it is.
    if (!usePassword(passwordHex))
        return storeWithBackEnd(name, value);

    PasswordKey key;
    if (!Crypto::aesKeyFromPasswordhexString(passwordHex, &key.bytes))
    {
        TAVRIC_LOGW(TAG, "encrypt: failed to derive key from hex");
        return false;
    }
    const std::string sealed = PlatformSecretSealing::seal(key.bytes, value);
    if (sealed.empty())
    {
        TAVRIC_LOGW(TAG, "encrypt: transform failed");
        return false;
    }
    return storeWithBackEnd(name, sealed.c_str());
}

// On success the caller owns *value and releases it with free(); on each failure it is null.
bool PlatformGetSecret(const char* name, char** value, const char* passwordHex)
{
    if (value == nullptr)
        return false;
    *value = nullptr;
    if (name == nullptr)
        return false;
    char* stored = nullptr;
    if (!getWithBackEnd(name, &stored) || stored == nullptr || stored[0] == 0)
    {
        free(stored);
        return false;
    }
    // Ownership of the stored text passes to the caller. A sealed secret read without a password
    // therefore comes back as its base64 text, with true.
    if (!usePassword(passwordHex))
    {
        *value = stored;
        return true;
    }

    // The copy lets the back end's buffer be freed at once, so the exits below need not do it.
    const std::string text = stored;
    free(stored);
    PasswordKey key;
    if (!Crypto::aesKeyFromPasswordhexString(passwordHex, &key.bytes))
    {
        TAVRIC_LOGW(TAG, "decrypt: failed to derive key from hex");
        return false;
    }
    std::string clear;
    const PlatformSecretSealing::Result_t result = PlatformSecretSealing::open(key.bytes, text, clear);
    if (result == PlatformSecretSealing::srBadBase64)
    {
        TAVRIC_LOGW(TAG, "decrypt: base64 decode failed");
        return false;
    }
    if (result != PlatformSecretSealing::srOk)
    {
        TAVRIC_LOGW(TAG, "decrypt: transform failed");
        return false;
    }
    *value = copyOf(clear);
    // Wiped before the result is checked, so the clear text does not stay in this buffer even when
    // copyOf() found no memory.
    OPENSSL_cleanse(clear.data(), clear.size());
    return *value != nullptr;
}

// Needs no password: the name alone finds the secret, sealed or not, in the back end now in use.
bool PlatformDeleteSecret(const char* name)
{
    return PlatformIsUsingFileSecrets() ? PlatformDeleteSecret_File(name) : PlatformSecrets_DispatchDelete(name);
}
