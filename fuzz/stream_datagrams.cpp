// Datagrams of the relay's UDP stream after decryption: the input picks a form (plain, AES-256-CBC
// with a full IV or an IV pool, ChaCha20 with either) and lists plaintexts (a 2-byte length, then
// the bytes). Each is sealed with a fixed key, so the checks behind decryption are reached, and
// read by a datagram reader of that form; the raw bytes are read too, as a forger would send them.
// An accepted payload lies within its datagram, and the counter window only moves forward.

#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "nhleaf/StreamDatagramReader.h"
#include "shared/crypto/Crypto.h"

namespace
{
    constexpr uint64_t kSession = 0x0102030405060708ull;

    struct Keys
    {
        Keys(Crypto::Transformer::Algorithm_t algorithm, bool pooled)
        {
            uint8_t key[32];
            for (uint8_t i = 0; i < sizeof(key); ++i)
                key[i] = static_cast<uint8_t>(i * 7 + 3);
            encryptor.reset(Crypto::newEncryptor(algorithm, key, 256));
            decryptor.reset(Crypto::newDecryptor(algorithm, key, 256));
            if (pooled)
            {
                for (size_t i = 0; i < sizeof(pool); ++i)
                    pool[i] = static_cast<uint8_t>(i * 13 + 1);
                for (Crypto::Transformer* transformer : {encryptor.get(), decryptor.get()})
                {
                    transformer->ivPool = pool;
                    transformer->ivPoolSize = sizeof(pool);
                }
            }
        }
        std::unique_ptr<Crypto::Transformer> encryptor;
        std::unique_ptr<Crypto::Transformer> decryptor;
        uint8_t pool[32] = {};
    };

    Keys& keysFor(int form)
    {
        static Keys aesFull(Crypto::Transformer::algAes256Cbc, false);
        static Keys aesPool(Crypto::Transformer::algAes256Cbc, true);
        static Keys chachaFull(Crypto::Transformer::algChaCha20, false);
        static Keys chachaPool(Crypto::Transformer::algChaCha20, true);
        Keys* all[] = {&aesFull, &aesPool, &chachaFull, &chachaPool};
        return *all[form % 4];
    }

    void readOne(StreamDatagramReader& reader, std::vector<uint8_t> datagram)
    {
        const uint32_t before = reader.lastCounter();
        const size_t length = datagram.size();
        // Room for the reader's in-place plaintext, which is never longer than the datagram.
        datagram.resize(length + 1);
        StreamDatagramReader::Accepted accepted;
        if (!reader.read(datagram.data(), length, accepted))
        {
            FUZZ_CHECK(reader.lastCounter() == before);
            return;
        }
        FUZZ_CHECK(accepted.session == kSession);
        FUZZ_CHECK(accepted.payload >= datagram.data() &&
                   accepted.payload + accepted.payloadLength <= datagram.data() + length);
        FUZZ_CHECK(before == 0 || reader.lastCounter() == before ||
                   StreamDatagramReader::checkCounter(before, reader.lastCounter()) !=
                       StreamDatagramReader::CounterVerdict::rejected);
        volatile uint8_t sum = 0;
        for (size_t i = 0; i < accepted.payloadLength; ++i)
            sum = static_cast<uint8_t>(sum + accepted.payload[i]);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    Fuzz::InputReader input(data, size);
    const int form = input.byte() % 5;
    Keys* keys = form == 0 ? nullptr : &keysFor(form - 1);
    StreamDatagramReader reader("udp.fuzz");
    reader.configure(keys != nullptr ? keys->decryptor.get() : nullptr, kSession);
    while (input.restSize() > 0)
    {
        const size_t taken = input.take(input.u16());
        const std::vector<uint8_t> plain(input.rest(), input.rest() + taken);
        for (size_t i = 0; i < taken; ++i)
            input.byte();
        readOne(reader, plain);
        if (keys != nullptr)
        {
            std::vector<uint8_t> sealed(plain.size() + Crypto::Transformer::MAX_ENCRYPT_GROWTH + 1);
            sealed.resize(keys->encryptor->transform(plain.data(), plain.size(), 0, sealed.data()));
            if (!sealed.empty())
                readOne(reader, sealed);
        }
    }
    return 0;
}
