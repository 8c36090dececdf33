// The packet transformer against the raw OpenSSL EVP calls that make the same 200-byte packets.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <vector>

#include "BenchFailure.h"
#include "shared/crypto/Crypto.h"

namespace
{
    // Plaintext size of the packets on both sides; the throughput figures count these bytes and
    // leave out IV and padding, so encryption and decryption rates compare directly.
    constexpr size_t PACKET = 200;
    // Both ciphers take 32 key bytes. The raw calls pass no key length, so this array must keep
    // that size and agree with the 256 bits given to the transformer factories.
    const uint8_t KEY[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

    // Any value other than algAes256Cbc falls through to ChaCha20, so a further algorithm needs
    // its own branch here or the raw side would measure the wrong cipher.
    const EVP_CIPHER* cipherOf(Crypto::Transformer::Algorithm_t algorithm)
    {
        return algorithm == Crypto::Transformer::algAes256Cbc ? EVP_aes_256_cbc() : EVP_chacha20();
    }

    void transformerEncrypt(benchmark::State& state, Crypto::Transformer::Algorithm_t algorithm)
    {
        // Built once ahead of the timed loop, so allocation and construction stay out of the
        // per-packet figure.
        std::unique_ptr<Crypto::Transformer> t(Crypto::newEncryptor(algorithm, KEY, 256));
        if (!t)
            return BenchFailure::skip(state, "no encryptor");
        std::vector<uint8_t> in(PACKET, 0x42), out(PACKET + Crypto::Transformer::MAX_ENCRYPT_GROWTH);
        for (auto _ : state)
            benchmark::DoNotOptimize(t->transform(in.data(), in.size(), 0, out.data()));
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PACKET));
    }

    // What the transformer does per packet, written out: a random IV, a re-keyed-once context
    // re-initialised with the IV, update and final.
    void rawEncrypt(benchmark::State& state, Crypto::Transformer::Algorithm_t algorithm)
    {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, cipherOf(algorithm), nullptr, KEY, nullptr);
        std::vector<uint8_t> in(PACKET, 0x42), out(PACKET + 32);
        for (auto _ : state)
        {
            RAND_bytes(out.data(), 16);
            // Null cipher and key keep those set before the loop, and just the IV changes. Both
            // ciphers read 16 bytes of it, which also lead the packet.
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, out.data());
            int n = 0, f = 0;
            EVP_EncryptUpdate(ctx, out.data() + 16, &n, in.data(), static_cast<int>(in.size()));
            // Final must write directly after what update produced. With CBC, 200 bytes give n =
            // 192 and a padded last block of f = 16, so 224 bytes with the IV; ChaCha20 gives n =
            // 200 and f = 0.
            EVP_EncryptFinal_ex(ctx, out.data() + 16 + n, &f);
            benchmark::DoNotOptimize(n + f);
        }
        EVP_CIPHER_CTX_free(ctx);
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PACKET));
    }

    // Makes the one packet that both decrypt benchmarks reuse, trimmed to the length transform
    // returns. An empty result means failure, which callers check before their loops.
    std::vector<uint8_t> packetOf(Crypto::Transformer::Algorithm_t algorithm)
    {
        std::unique_ptr<Crypto::Transformer> t(Crypto::newEncryptor(algorithm, KEY, 256));
        if (!t)
            return {};
        std::vector<uint8_t> in(PACKET, 0x42), out(PACKET + Crypto::Transformer::MAX_ENCRYPT_GROWTH);
        out.resize(t->transform(in.data(), in.size(), 0, out.data()));
        return out;
    }

    void transformerDecrypt(benchmark::State& state, Crypto::Transformer::Algorithm_t algorithm)
    {
        std::unique_ptr<Crypto::Transformer> t(Crypto::newDecryptor(algorithm, KEY, 256));
        const std::vector<uint8_t> packet = packetOf(algorithm);
        if (!t || packet.empty())
            return BenchFailure::skip(state, "no decryptor or no packet to decrypt");
        std::vector<uint8_t> out(packet.size() + 16);
        for (auto _ : state)
            benchmark::DoNotOptimize(t->transform(packet.data(), packet.size(), 0, out.data()));
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PACKET));
    }

    void rawDecrypt(benchmark::State& state, Crypto::Transformer::Algorithm_t algorithm)
    {
        const std::vector<uint8_t> packet = packetOf(algorithm);
        // Guards the subtraction of the 16 IV bytes below: a shorter packet would wrap the
        // unsigned size, and one of exactly 16 has no ciphertext.
        if (packet.size() <= 16)
            return BenchFailure::skip(state, "no packet to decrypt");
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(ctx, cipherOf(algorithm), nullptr, KEY, nullptr);
        std::vector<uint8_t> out(packet.size() + 16);
        for (auto _ : state)
        {
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, packet.data());
            int n = 0, f = 0;
            // Relies on the transformer's packet being a 16-byte IV followed by ciphertext. For
            // CBC, update holds back the last block: 208 bytes in give n = 192, and final strips
            // the padding to yield the other 8.
            EVP_DecryptUpdate(ctx, out.data(), &n, packet.data() + 16, static_cast<int>(packet.size() - 16));
            EVP_DecryptFinal_ex(ctx, out.data() + n, &f);
            benchmark::DoNotOptimize(n + f);
        }
        EVP_CIPHER_CTX_free(ctx);
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PACKET));
    }
}

// Registered with each transformer case next to its raw counterpart, so neighbouring results such
// as transformerEncrypt/aes256cbc and rawEncrypt/aes256cbc are the ones to compare.
BENCHMARK_CAPTURE(transformerEncrypt, aes256cbc, Crypto::Transformer::algAes256Cbc);
BENCHMARK_CAPTURE(rawEncrypt, aes256cbc, Crypto::Transformer::algAes256Cbc);
BENCHMARK_CAPTURE(transformerDecrypt, aes256cbc, Crypto::Transformer::algAes256Cbc);
BENCHMARK_CAPTURE(rawDecrypt, aes256cbc, Crypto::Transformer::algAes256Cbc);
BENCHMARK_CAPTURE(transformerEncrypt, chacha20, Crypto::Transformer::algChaCha20);
BENCHMARK_CAPTURE(rawEncrypt, chacha20, Crypto::Transformer::algChaCha20);
BENCHMARK_CAPTURE(transformerDecrypt, chacha20, Crypto::Transformer::algChaCha20);
BENCHMARK_CAPTURE(rawDecrypt, chacha20, Crypto::Transformer::algChaCha20);

int main(int argc, char** argv) { return BenchFailure::runBenchmarks(argc, argv); }
