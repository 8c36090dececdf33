// Certificate-store files and their content. The first input byte chooses how the rest is read:
//   bit 0 clear: the rest is a file as it stands;
//   bit 0 set:   the rest is the store's JSON content, which must write and read back the same;
//   bit 1 set:   the store's key derivation and decryption are reached: a file gets its digest
//                made right, content is put into a well-formed file under the fuzz password.
// Deriving the key takes milliseconds, so inputs without bit 1 run far faster.
// A store that opens describes itself and hands out what it lists.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "shared/crypto/CertStore.h"
#include "shared/crypto/Crypto.h"
#include "shared/crypto/CryptoConstants.h"
#include "shared/util/Utils.h"

namespace
{
    constexpr const char* kPassword = "C0FFEE";

    std::vector<uint8_t> header()
    {
        std::vector<uint8_t> bytes(CertStore::DIGEST_OFFSET, 0);
        std::memcpy(bytes.data(), "Tavric CertStore", 16);
        bytes[CertStore::VERSION_OFFSET] = CertStore::VERSION;
        for (size_t i = 0; i < CertStore::SALT_SIZE; ++i)
            bytes[CertStore::SALT_OFFSET + i] = static_cast<uint8_t>(0xA0 + i);
        return bytes;
    }

    // The store key of the fixed header's salt, derived as the file format describes.
    const uint8_t* storeKey()
    {
        static uint8_t key[32];
        static const bool derived = [] {
            const std::vector<uint8_t> h = header();
            const std::string text = CertStore::makeKeyBaseline(CryptoConstants::CERTSTORE_KEY_BASELINE_HEX) +
                                     kPassword +
                                     Utils::bytesToHexString(h.data() + CertStore::SALT_OFFSET, CertStore::SALT_SIZE);
            uint8_t* bytes = nullptr;
            if (!Crypto::aesKeyFromPasswordhexString(text.c_str(), &bytes))
                return false;
            std::memcpy(key, bytes, sizeof(key));
            delete[] bytes;
            return true;
        }();
        FUZZ_CHECK(derived);
        return key;
    }

    void fixDigest(std::vector<uint8_t>& file)
    {
        Crypto::Digester digester;
        FUZZ_CHECK(digester.open() && digester.add(file.data(), CertStore::DIGEST_OFFSET));
        if (file.size() > CertStore::HEADER_SIZE)
            FUZZ_CHECK(digester.add(file.data() + CertStore::HEADER_SIZE, file.size() - CertStore::HEADER_SIZE));
        FUZZ_CHECK(digester.finalize() && digester.getDigestSize() == 32);
        std::memcpy(file.data() + CertStore::DIGEST_OFFSET, digester.getDigest(), 32);
    }

    std::vector<uint8_t> fileWithContent(const uint8_t* json, size_t size)
    {
        std::vector<uint8_t> file = header();
        file.resize(CertStore::HEADER_SIZE + size + 33);
        std::unique_ptr<Crypto::Transformer> encryptor(
            Crypto::newEncryptor(Crypto::Transformer::algAes256Cbc, storeKey(), 256));
        const size_t body = encryptor->transform(json, size, 0, file.data() + CertStore::HEADER_SIZE);
        FUZZ_CHECK(body > 0);
        file.resize(CertStore::HEADER_SIZE + body);
        fixDigest(file);
        return file;
    }

    // An opened store describes itself in JSON and hands out what it lists.
    void checkDescription(CertStore& store)
    {
        ConfigurationObjects::CertStoreDescriptor descriptor;
        FUZZ_CHECK(store.getDescriptor(&descriptor, true));
        const std::string written = descriptor.serialize();
        FUZZ_CHECK(!ConfigurationObjects::parseJsonOrDiscarded(written).is_discarded());
        for (const auto& certificate : descriptor.certificates)
        {
            std::string pem;
            FUZZ_CHECK(store.loadCertificatePemIntoString(certificate.id.c_str(), pem));
            FUZZ_CHECK(store.loadPrivateKeyPemIntoString(certificate.id.c_str(), pem));
        }
    }

    // The store's content as saved reads back to the same text.
    void checkContentReadsBack(const uint8_t* json, size_t size)
    {
        const std::string text(reinterpret_cast<const char*>(json), size);
        ConfigurationObjects::CertStore content;
        if (!content.deserialize(text.c_str()))
            return;
        const std::string written = content.serialize();
        if (written == "{}")
            return; // a string that is not UTF-8 cannot be written
        ConfigurationObjects::CertStore again;
        FUZZ_CHECK(again.deserialize(written.c_str()));
        FUZZ_CHECK(again.serialize() == written);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    Fuzz::InputReader input(data, size);
    const uint8_t mode = input.byte();
    std::vector<uint8_t> file;
    if ((mode & 0x01) != 0)
    {
        checkContentReadsBack(input.rest(), input.restSize());
        if ((mode & 0x02) == 0)
            return 0;
        file = fileWithContent(input.rest(), input.restSize());
    }
    else
    {
        file.assign(input.rest(), input.rest() + input.restSize());
        if ((mode & 0x02) != 0 && file.size() >= CertStore::HEADER_SIZE)
            fixDigest(file);
    }
    CertStore store;
    if (store.setBuffer(file.data(), file.size(), kPassword))
        checkDescription(store);
    return 0;
}
