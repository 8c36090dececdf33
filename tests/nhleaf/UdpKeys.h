/*
 * Derives one 256-bit key from a hex password and keeps an encryptor and a decryptor for it. A
 * sender builds the plaintext from header plus payload and passes it to seal; a receiver calls
 * open and then checks the header itself.
 */
#pragma once

// The keys of a relay's shared-key UDP stream, derived from its password as both ends derive them,
// with the project's own transformer: the relay's side for tests and fuzz targets.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/crypto/Crypto.h"
#include "shared/util/Utils.h"

namespace RelayTest
{

    struct UdpKeys
    {
        UdpKeys(const std::string& passwordHex, uint16_t cryptoType, uint16_t ivFieldBytes)
        {
            uint8_t password[256];
            const size_t length = Utils::hexStringToBytes(passwordHex.c_str(), password, sizeof(password));
            uint8_t key[32] = {};
            Crypto::aesKeyFromPassword(password, length, key);
            // Types 0 to 2 select AES-256-CBC, 3 and above ChaCha20.
            const auto algorithm =
                cryptoType <= 2 ? Crypto::Transformer::algAes256Cbc : Crypto::Transformer::algChaCha20;
            encryptor.reset(Crypto::newEncryptor(algorithm, key, 256));
            decryptor.reset(Crypto::newDecryptor(algorithm, key, 256));
            if (ivFieldBytes > 0)
            {
                uint8_t* bytes = nullptr;
                // The pool is generated from the key, so only its size has to travel in the offer.
                Crypto::createRandomBytesFromPassphrase(key, sizeof(key), ivFieldBytes, &bytes, nullptr, nullptr);
                pool.reset(bytes);
                for (Crypto::Transformer* transformer : {encryptor.get(), decryptor.get()})
                {
                    // Both transformers borrow the same pool, which this struct owns and must keep
                    // while they are in use. The size set is half the field: 4096 bytes give 2048.
                    transformer->ivPool = pool.get();
                    transformer->ivPoolSize = ivFieldBytes / 2;
                }
            }
        }

        std::vector<uint8_t> seal(const std::vector<uint8_t>& plain)
        {
            // The spare 64 bytes leave room for what transform adds; the result is then cut to the
            // length it returns.
            std::vector<uint8_t> out(plain.size() + 64);
            out.resize(encryptor->transform(plain.data(), plain.size(), 0, out.data()));
            return out;
        }

        // Empty when the datagram does not decrypt.
        std::vector<uint8_t> open(const uint8_t* datagram, size_t length)
        {
            std::vector<uint8_t> out(length + 64);
            out.resize(decryptor->transform(datagram, length, 0, out.data()));
            return out;
        }

        // The 15-byte datagram header.
        static std::vector<uint8_t> header(uint8_t op, uint64_t sessionId, uint32_t counter)
        {
            // Byte 1 stays 0. The session id fills bytes 3 to 10 and the counter 11 to 14, both
            // big-endian; readUdp depends on these offsets.
            std::vector<uint8_t> header(15);
            header[0] = 1;
            header[2] = op;
            for (int i = 0; i < 8; ++i)
                header[3 + i] = static_cast<uint8_t>(sessionId >> (56 - 8 * i));
            for (int i = 0; i < 4; ++i)
                header[11 + i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
            return header;
        }

        std::unique_ptr<Crypto::Transformer> encryptor;
        std::unique_ptr<Crypto::Transformer> decryptor;
        // Null when the IV field size is 0; the transformers' pool settings are then left
        // untouched.
        std::unique_ptr<uint8_t[]> pool;
    };

}
