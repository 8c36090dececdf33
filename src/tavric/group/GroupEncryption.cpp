/*
 * Turns a hex password into an AES-256 key and holds one transformer for each direction, with an
 * optional IV pool that both share. setup() builds everything or leaves the group unencrypted, and
 * encrypt() and decrypt() then work on whole datagrams. Both return 0 while no key is set, so
 * callers ask isEncrypted() first to tell a plain group from a failure.
 */
#include "tavric/group/GroupEncryption.h"

#include <vector>

#include "shared/base/Logger.h"
#include "shared/util/Utils.h"
#include "tavric/group/GroupClock.h"
#include "tavric/group/GroupCreationLines.h"

namespace
{
    const char* const TAG = "Group";
}

GroupEncryption::~GroupEncryption() { clear(); }

void GroupEncryption::clear()
{
    // The transformers go before the pool, as they hold plain pointers into it.
    _encryptor.reset();
    _decryptor.reset();
    _ivPool.reset();
    _ivPoolSize = 0;
}

bool GroupEncryption::setup(const std::string& password, bool lbCrypto, const char* certificatePem, const char* keyPem)
{
    // Dropping the old key first means that a failed setup never leaves the previous one in use.
    clear();
    if (password.empty())
        return true;

    // Two hex digits make one byte, so 64 digits need 32 bytes; the extra one leaves room for an
    // odd digit.
    std::vector<uint8_t> passwordBytes(password.size() / 2 + 1);
    const size_t passwordLength =
        Crypto::doesCryptoPasswordPassSniffTest(password.c_str())
            ? Utils::hexStringToBytes(password.c_str(), passwordBytes.data(), passwordBytes.size())
            : 0;
    if (passwordLength == 0)
    {
        // A discovered asset's password is a peer's text: its group's lines are held back together.
        if (GroupCreationLines::current().admit(GroupClock::nowMs()))
            TAVRIC_LOGE(TAG, "{%p} crypto password invalid%s", static_cast<void*>(this),
                        GroupCreationLines::current().suffix());
        return false;
    }

    uint8_t key[32] = {};
    if (Crypto::aesKeyFromPassword(passwordBytes.data(), passwordLength, key) != sizeof(key))
    {
        TAVRIC_LOGE(TAG, "{%p} PBKDF2 algorithm failed", static_cast<void*>(this));
        return false;
    }
    TAVRIC_LOGD(TAG, "{%p} crypto set", static_cast<void*>(this));

    _encryptor.reset(Crypto::newEncryptor(Crypto::Transformer::algAes256Cbc, key, 256));
    _decryptor.reset(Crypto::newDecryptor(Crypto::Transformer::algAes256Cbc, key, 256));
    if (_encryptor == nullptr || _decryptor == nullptr)
    {
        TAVRIC_LOGE(TAG, _encryptor == nullptr ? "{%p} newEncryptor failed" : "{%p} newDecryptor failed",
                    static_cast<void*>(this));
        clear();
        return false;
    }

    if (lbCrypto)
    {
        // Taken from the key, so nodes with the same password get the same length, from 8192 to
        // 8192 + 4 * 255 = 9212 bytes.
        const size_t length = size_t(key[0]) + key[1] + key[2] + key[4] + 8192;
        uint8_t* pool = nullptr;
        const bool made =
            Crypto::createRandomBytesFromPassphrase(key, sizeof(key), length, &pool, certificatePem, keyPem);
        // Owned before the result is checked, so a buffer handed out by a failed call is freed
        // too.
        _ivPool.reset(pool);
        if (!made || _ivPool == nullptr)
        {
            TAVRIC_LOGE(TAG, "{%p} createRandomBytesFromPassphrase failed", static_cast<void*>(this));
            clear();
            return false;
        }
        _ivPoolSize = length;
        // The transformers only borrow the pool; _ivPool must outlive them.
        _encryptor->ivPool = _decryptor->ivPool = _ivPool.get();
        _encryptor->ivPoolSize = _decryptor->ivPoolSize = _ivPoolSize;
    }
    return true;
}

size_t GroupEncryption::encrypt(const uint8_t* data, size_t size, SmartBuffer<unsigned char>* scratch)
{
    if (_encryptor == nullptr || data == nullptr || size == 0)
        return 0;
    return _encryptor->transformInto(data, size, scratch);
}

size_t GroupEncryption::decrypt(const uint8_t* data, size_t size, SmartBuffer<unsigned char>* scratch)
{
    if (_decryptor == nullptr || data == nullptr || size == 0)
        return 0;
    return _decryptor->transformInto(data, size, scratch);
}
