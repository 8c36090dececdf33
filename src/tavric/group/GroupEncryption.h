#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "shared/base/SmartBuffer.h"
#include "shared/crypto/Crypto.h"

// A group's datagram key, derived from its crypto password: every datagram is encrypted and
// decrypted whole, with no clear prefix.
class GroupEncryption
{
public:
    GroupEncryption() = default;
    ~GroupEncryption();
    GroupEncryption(const GroupEncryption&) = delete;
    GroupEncryption& operator=(const GroupEncryption&) = delete;

    // An empty password leaves the group unencrypted (true). With lbCrypto the transformers
    // share an IV pool derived from the key and the certificate, so datagrams carry a 2-byte
    // pool index in place of the IV. False (and no encryption) when the password is unusable.
    bool setup(const std::string& password, bool lbCrypto, const char* certificatePem, const char* keyPem);
    void clear();

    bool isEncrypted() const { return _encryptor != nullptr; }
    Crypto::Transformer* encryptor() { return _encryptor.get(); }
    size_t ivPoolSize() const { return _ivPoolSize; }
    const uint8_t* ivPool() const { return _ivPool.get(); }

    // Encrypts into scratch (grown to size + 33); 0 on failure.
    size_t encrypt(const uint8_t* data, size_t size, SmartBuffer<unsigned char>* scratch);
    // Decrypts into scratch (grown to size + 32); 0 when the bytes do not decrypt.
    size_t decrypt(const uint8_t* data, size_t size, SmartBuffer<unsigned char>* scratch);

private:
    std::unique_ptr<Crypto::Transformer> _encryptor;
    std::unique_ptr<Crypto::Transformer> _decryptor;
    std::unique_ptr<uint8_t[]> _ivPool;
    size_t _ivPoolSize = 0;
};
