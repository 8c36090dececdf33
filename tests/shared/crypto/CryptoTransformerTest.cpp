/*
 * Checks Transformer, which encrypts and decrypts with AES-256-CBC or ChaCha20, against stored
 * vectors and against itself. A packet opens with a whole 16-byte IV or, when the transformer has
 * an IV pool, with a two-byte offset into that pool; the clear prefix and the ciphertext follow.
 * Tests build transformers through make, and those that need a predictable packet hold a
 * ScriptedRandom around the encrypting call, which supplies the IV or offset from g_scripted. That
 * queue and its hook are shared by the whole program, so only one script may be held at a time.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <deque>
#include <fstream>
#include <memory>

#include "TavricTestPaths.h"
#include "shared/CryptoTestSupport.h"
#include "shared/base/SmartBuffer.h"
#include "shared/crypto/Crypto.h"
#include "shared/util/Utils.h"

using Crypto::Transformer;
using CryptoTest::fromHex;

namespace
{
    // Vectors written by tests/shared/data/make_crypto_vectors.py from independent code.
    nlohmann::json transformerVectors()
    {
        // If the file cannot be opened, parse sees empty input and throws, so missing vectors fail
        // the test instead of leaving it nothing to compare.
        std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/crypto_vectors.json");
        return nlohmann::json::parse(in);
    }

    // Random draws come from this queue while a test holds a ScriptedRandom.
    std::deque<uint8_t> g_scripted;

    // Reports like RAND_bytes, 1 for success and 0 for failure. A draw longer than the script
    // fails rather than inventing bytes: with two bytes queued, a request for 16 writes those two,
    // empties the queue and returns 0.
    int scriptedRandom(unsigned char* buffer, int count)
    {
        for (int i = 0; i < count; i++)
        {
            if (g_scripted.empty())
                return 0;
            buffer[i] = g_scripted.front();
            g_scripted.pop_front();
        }
        return 1;
    }

    // Ties the hook to a scope, so a failed ASSERT that leaves the test early still removes it.
    // Scopes must not overlap: the inner destructor would take the hook away from the outer one
    // too.
    struct ScriptedRandom
    {
        explicit ScriptedRandom(const std::vector<uint8_t>& bytes)
        {
            // Assigning replaces whatever an earlier script left unread, so one test's leftovers
            // cannot shift the next test's draws.
            g_scripted.assign(bytes.begin(), bytes.end());
            Crypto::TestHooks::setRandBytes(scriptedRandom);
        }
        ~ScriptedRandom() { Crypto::TestHooks::setRandBytes(nullptr); }
    };

    // random16 reads its two bytes in host order.
    std::vector<uint8_t> draw16(uint16_t value)
    {
        // The copy keeps the host's byte order: 75 becomes 4B 00 on a little-endian machine and 00
        // 4B on a big-endian one. The offset inside a packet does not vary this way; its high byte
        // comes first.
        std::vector<uint8_t> bytes(2);
        memcpy(bytes.data(), &value, 2);
        return bytes;
    }

    // The length passed on is in bits, so key must hold 32 bytes. The pool is lent by address, not
    // copied here: the vector has to outlive the transformer and must not be resized meanwhile.
    // Without a pool the packet carries its whole IV.
    std::unique_ptr<Transformer> make(Transformer::Mode_t mode, Transformer::Algorithm_t algorithm,
                                      const std::vector<uint8_t>& key, const std::vector<uint8_t>* pool = nullptr)
    {
        std::unique_ptr<Transformer> t(Crypto::newTransformer(mode, algorithm, key.data(), 256));
        if (pool != nullptr)
        {
            t->ivPool = pool->data();
            t->ivPoolSize = pool->size();
        }
        return t;
    }

    struct VectorCase
    {
        // Serves both as the entry's key in the JSON file and as the test's name suffix, so it is
        // limited to the letters, digits and underscores gtest accepts.
        const char* name;
        Transformer::Algorithm_t algorithm;
        bool pool;
    };
}

class CryptoTransformerVectors : public ::testing::TestWithParam<VectorCase>
{};

TEST_P(CryptoTransformerVectors, AgreesWithIndependentCodeBothWays)
{
    const auto v = transformerVectors();
    const VectorCase& c = GetParam();
    const auto& entry = v[c.name];
    const auto key = fromHex(v["key"]);
    const auto pool = fromHex(v["pool"]);
    // An entry may bring a plaintext of its own; the others share the one at the top of the file.
    const auto plain = fromHex(entry.contains("plain") ? entry["plain"] : v["plain"]);
    const auto packet = fromHex(entry["packet"]);

    auto decryptor = make(Transformer::mDecrypt, c.algorithm, key, c.pool ? &pool : nullptr);
    std::vector<uint8_t> out(packet.size() + 16);
    // The length is asserted first, since comparing contents after a short result would read bytes
    // the transformer did not write.
    ASSERT_EQ(plain.size(), decryptor->transform(packet.data(), packet.size(), 0, out.data()));
    EXPECT_EQ(0, memcmp(plain.data(), out.data(), plain.size()));

    auto encryptor = make(Transformer::mEncrypt, c.algorithm, key, c.pool ? &pool : nullptr);
    // Replaying the vector's own offset or IV makes encryption repeatable, so the new packet must
    // match the stored one byte for byte, IV field included.
    ScriptedRandom random(c.pool ? draw16(entry["offset"].get<uint16_t>()) : fromHex(entry["iv"]));
    std::vector<uint8_t> made(plain.size() + Transformer::MAX_ENCRYPT_GROWTH);
    ASSERT_EQ(packet.size(), encryptor->transform(plain.data(), plain.size(), 0, made.data()));
    EXPECT_EQ(0, memcmp(packet.data(), made.data(), packet.size()));
}

// The ChaCha20 cases start at block counter 0xFFFFFFFF, so the counter carries into the nonce.
INSTANTIATE_TEST_SUITE_P(Vectors, CryptoTransformerVectors,
                         ::testing::Values(VectorCase{"aesNoPool", Transformer::algAes256Cbc, false},
                                           VectorCase{"aesPool", Transformer::algAes256Cbc, true},
                                           VectorCase{"chachaNoPool", Transformer::algChaCha20, false},
                                           VectorCase{"chachaPool", Transformer::algChaCha20, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sixteen bytes of input show each part of the growth. AES pads a full block with another whole
// one, giving 32, plus 16 for an IV or 2 for an offset: 48 or 34. ChaCha20 keeps the length, which
// leaves 16 + 16 = 32 or 16 + 2 = 18.
TEST(CryptoTransformer, PacketSizes)
{
    const std::vector<uint8_t> key(32, 7);
    std::vector<uint8_t> pool(64, 3);
    const std::vector<uint8_t> plain(16, 'x');
    uint8_t out[128];
    struct
    {
        Transformer::Algorithm_t algorithm;
        bool withPool;
        size_t expected;
    } cases[] = {{Transformer::algAes256Cbc, false, 48},
                 {Transformer::algAes256Cbc, true, 34},
                 {Transformer::algChaCha20, false, 32},
                 {Transformer::algChaCha20, true, 18}};
    for (const auto& c : cases)
    {
        auto t = make(Transformer::mEncrypt, c.algorithm, key, c.withPool ? &pool : nullptr);
        EXPECT_EQ(c.expected, t->transform(plain.data(), plain.size(), 0, out));
    }
}

TEST(CryptoTransformer, DecryptGuards)
{
    const std::vector<uint8_t> key(32, 9);
    std::vector<uint8_t> pool(40);
    for (size_t i = 0; i < pool.size(); i++)
        pool[i] = static_cast<uint8_t>(i);
    uint8_t out[256];

    // A one-byte clear prefix shows whether the length guard let the packet through to the cipher:
    // the prefix is copied out only then. AES needs IV field + prefix + one block.
    struct
    {
        // Both pairs of lengths straddle the minimum: 16 + 1 + 16 = 33 bytes with a carried IV and
        // 2 + 1 + 16 = 19 with an offset. One byte less must be refused.
        bool withPool;
        size_t length;
        bool reachesCipher;
    } cases[] = {{false, 32, false}, {false, 33, true}, {true, 18, false}, {true, 19, true}};
    for (const auto& c : cases)
    {
        auto t = make(Transformer::mDecrypt, Transformer::algAes256Cbc, key, c.withPool ? &pool : nullptr);
        std::vector<uint8_t> input(c.length, 0);
        // The marker goes in the first byte after the IV field, which is where the clear prefix
        // begins. With a pool the two zero bytes before it read as offset 0, a valid one.
        input[c.withPool ? 2 : 16] = 0x77;
        // A fill different from the marker tells an untouched buffer from a copied prefix.
        memset(out, 0x5A, sizeof(out));
        // The returned length is not checked, because the block of zeros is not real ciphertext
        // and may fail the padding check even after the guard lets it pass.
        t->transform(input.data(), input.size(), 1, out);
        EXPECT_EQ(c.reachesCipher ? 0x77 : 0x5A, out[0]) << c.length << (c.withPool ? " with pool" : "");
    }

    // Offsets: above the pool size refused; equal to it starts at the pool's start.
    auto encrypt = make(Transformer::mEncrypt, Transformer::algChaCha20, key, &pool);
    auto decrypt = make(Transformer::mDecrypt, Transformer::algChaCha20, key, &pool);
    const std::vector<uint8_t> plain = {1, 2, 3, 4, 5};
    uint8_t packet[64];
    {
        // Offset 0 puts the IV at the pool's first byte, so the edited packet below decrypts only
        // if its offset leads to the same place.
        ScriptedRandom random(draw16(0));
        ASSERT_EQ(7u, encrypt->transform(plain.data(), plain.size(), 0, packet));
    }
    packet[0] = 0;
    // Bytes 0 and 40 read as 40, the pool's size, and 40 % 40 is 0. The next value, 41, has to
    // give a length of 0.
    packet[1] = 40;
    ASSERT_EQ(5u, decrypt->transform(packet, 7, 0, out));
    EXPECT_EQ(0, memcmp(plain.data(), out, plain.size()));
    packet[1] = 41;
    EXPECT_EQ(0u, decrypt->transform(packet, 7, 0, out));
}

TEST(CryptoTransformer, PoolIvWrapsAtTheEndAndOffsetsFoldIntoThePool)
{
    const std::vector<uint8_t> key(32, 1);
    std::vector<uint8_t> pool(40);
    // The entries run 0, 3, 6 up to 117 without repeating, so an IV taken from the wrong position
    // would differ.
    for (size_t i = 0; i < pool.size(); i++)
        pool[i] = static_cast<uint8_t>(i * 3);
    auto encrypt = make(Transformer::mEncrypt, Transformer::algChaCha20, key, &pool);
    // Encrypting zeros with a stream cipher yields the bare keystream, so equal output means that
    // key and IV were equal.
    const std::vector<uint8_t> zeros(16, 0);
    uint8_t packet[32];
    uint8_t reference[32];

    // Offset 35 (drawn as 75 = 35 + 40) takes pool bytes 35..39 then 0..10.
    {
        ScriptedRandom random(draw16(75));
        ASSERT_EQ(18u, encrypt->transform(zeros.data(), zeros.size(), 0, packet));
    }
    EXPECT_EQ(0, packet[0]);
    EXPECT_EQ(35, packet[1]);
    std::vector<uint8_t> wrapped(16);
    for (size_t i = 0; i < 16; i++)
        wrapped[i] = pool[(35 + i) % pool.size()];
    // With no pool, this transformer draws its full IV, and the script hands it the 16 bytes
    // computed by hand. It acts as the reference for the pooled one.
    auto direct = make(Transformer::mEncrypt, Transformer::algChaCha20, key);
    {
        ScriptedRandom random(wrapped);
        ASSERT_EQ(32u, direct->transform(zeros.data(), zeros.size(), 0, reference));
    }
    // The IV fields differ in size, 2 bytes against 16, and are skipped so that just the
    // ciphertexts are compared.
    EXPECT_EQ(0, memcmp(packet + 2, reference + 16, 16));
}

// No script is held here, so the IVs come from the real random source. The 15-byte text gives
// 32-byte packets that must differ, and one decryptor opens both, which shows it takes the IV from
// the packet at hand and not from the call before.
TEST(CryptoTransformer, RandomIvsDifferAndBothDecrypt)
{
    const std::vector<uint8_t> key(32, 4);
    auto encrypt = make(Transformer::mEncrypt, Transformer::algAes256Cbc, key);
    auto decrypt = make(Transformer::mDecrypt, Transformer::algAes256Cbc, key);
    const std::string plain = "same text twice";
    uint8_t a[64], b[64], out[80];
    const size_t na = encrypt->transform(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), 0, a);
    const size_t nb = encrypt->transform(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), 0, b);
    ASSERT_EQ(na, nb);
    EXPECT_NE(0, memcmp(a, b, na));
    ASSERT_EQ(plain.size(), decrypt->transform(a, na, 0, out));
    EXPECT_EQ(plain, std::string(reinterpret_cast<char*>(out), plain.size()));
    ASSERT_EQ(plain.size(), decrypt->transform(b, nb, 0, out));
    EXPECT_EQ(plain, std::string(reinterpret_cast<char*>(out), plain.size()));
}

TEST(CryptoTransformer, ClearPrefixStaysReadable)
{
    const std::vector<uint8_t> key(32, 5);
    auto encrypt = make(Transformer::mEncrypt, Transformer::algAes256Cbc, key);
    auto decrypt = make(Transformer::mDecrypt, Transformer::algAes256Cbc, key);
    const std::string plain = "HDR:secret payload";
    uint8_t packet[80], out[96];
    const size_t n = encrypt->transform(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), 4, packet);
    // The 18 bytes split into 4 clear and 14 secret, and the 14 pad to one block. The prefix sits
    // between the IV and the ciphertext, and decrypting with the same prefix length returns all 18
    // bytes joined again.
    ASSERT_EQ(16u + 4u + 16u, n);
    EXPECT_EQ(0, memcmp(packet + 16, "HDR:", 4));
    ASSERT_EQ(plain.size(), decrypt->transform(packet, n, 4, out));
    EXPECT_EQ(plain, std::string(reinterpret_cast<char*>(out), plain.size()));
}

TEST(CryptoTransformer, EncryptSourcesEqualsTheConcatenatedPacket)
{
    const std::vector<uint8_t> key(32, 6);
    std::vector<uint8_t> pool(64, 8);
    auto encrypt = make(Transformer::mEncrypt, Transformer::algAes256Cbc, key, &pool);
    const std::string head = "header-", body = "and the payload that follows";
    const Transformer::_tagEncryptionSource_t sources[] = {
        {reinterpret_cast<const uint8_t*>(head.data()), head.size()},
        {reinterpret_cast<const uint8_t*>(body.data()), body.size()}};
    const std::string whole = head + body;
    uint8_t a[96], b[96];
    size_t na = 0, nb = 0;
    {
        // The same offset is scripted twice because the first call uses up its two bytes. With
        // equal IVs, any difference between the packets must come from how the pieces are joined.
        ScriptedRandom random(draw16(9));
        na = encrypt->encryptSources(sources, 2, a);
    }
    {
        ScriptedRandom random(draw16(9));
        nb = encrypt->transform(reinterpret_cast<const uint8_t*>(whole.data()), whole.size(), 0, b);
    }
    // Two refusals would also return equal lengths, so a result above zero is required first.
    ASSERT_GT(na, 0u);
    ASSERT_EQ(na, nb);
    EXPECT_EQ(0, memcmp(a, b, na));

    CryptoTest::LoggerScope log;
    auto decrypt = make(Transformer::mDecrypt, Transformer::algAes256Cbc, key, &pool);
    EXPECT_EQ(0u, decrypt->encryptSources(sources, 2, a));
    EXPECT_TRUE(log.logger.saw("encryptSources called but this is a decryptor!"));
}

TEST(CryptoTransformer, BadSetupReportsNoCrypto)
{
    CryptoTest::LoggerScope log;
    const std::vector<uint8_t> key(32, 1);
    // A mode the transformer cannot set up still yields an object. The failure shows later, when
    // transform returns 0 and logs it.
    std::unique_ptr<Transformer> t(
        Crypto::newTransformer(static_cast<Transformer::Mode_t>(3), Transformer::algAes256Cbc, key.data(), 256));
    uint8_t out[64];
    EXPECT_EQ(0u, t->transform(key.data(), 16, 0, out));
    EXPECT_TRUE(log.logger.saw("no crypto"));
}

TEST(CryptoTransformer, WrongKeyFailsAesPadding)
{
    const std::vector<uint8_t> key(32, 1), other(32, 2);
    auto encrypt = make(Transformer::mEncrypt, Transformer::algAes256Cbc, key);
    auto decrypt = make(Transformer::mDecrypt, Transformer::algAes256Cbc, other);
    const std::string plain(100, 'q');
    uint8_t packet[160], out[200];
    const size_t n = encrypt->transform(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), 0, packet);
    // A wrong key almost always breaks the padding; loop a few packets so chance cannot pass it.
    int failures = decrypt->transform(packet, n, 0, out) == 0 ? 1 : 0;
    // At most four more packets are tried, and the first refusal ends the loop. Each has a fresh
    // IV, hence an independent chance of roughly 1 in 256 that garbage ends in valid padding.
    for (int i = 0; i < 4 && failures == 0; i++)
    {
        const size_t m = encrypt->transform(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), 0, packet);
        failures += decrypt->transform(packet, m, 0, out) == 0 ? 1 : 0;
    }
    EXPECT_GT(failures, 0);
}

// A scratch buffer of any size takes the longest result: a 16-byte AES input grows by an IV and a
// whole padding block. A refused input leaves the scratch empty.
TEST(CryptoTransformer, TransformIntoGrowsTheScratchAndRoundTrips)
{
    const std::vector<uint8_t> key(32, 7);
    auto encrypt = make(Transformer::mEncrypt, Transformer::algAes256Cbc, key);
    auto decrypt = make(Transformer::mDecrypt, Transformer::algAes256Cbc, key);
    const std::vector<uint8_t> plain(16, 0x42);
    SmartBuffer<unsigned char> sealed;
    SmartBuffer<unsigned char> opened;
    const unsigned char seed = 1;
    // The leading byte checks that the result replaces the old content: appending would give a
    // length of 49 instead of 48.
    sealed.append(&seed, 1);

    ASSERT_EQ(encrypt->transformInto(plain.data(), plain.size(), &sealed), 48u);
    EXPECT_EQ(sealed.length, 48u);
    ASSERT_EQ(decrypt->transformInto(sealed.data, sealed.length, &opened), plain.size());
    EXPECT_EQ(std::vector<uint8_t>(opened.data, opened.data + opened.length), plain);

    // Twenty bytes are less than an IV and one block, 32 in all. The 16 bytes from the earlier
    // success must be gone, so a caller cannot mistake them for a new result.
    EXPECT_EQ(decrypt->transformInto(sealed.data, 20, &opened), 0u);
    EXPECT_EQ(opened.length, 0u);
}
