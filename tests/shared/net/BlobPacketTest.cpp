/*
 * Checks how BlobPacket manages its content: growth and reuse of its buffer, emptying, encryption
 * in place, and where release() sends the packet. CountingPool stands in for a real pool, and
 * aesEncryptor supplies the transformer for the encryption tests.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "shared/crypto/Crypto.h"
#include "shared/net/BlobPacket.h"

namespace
{

    // Records what is returned and deletes nothing, so a packet on the stack can be released to it
    // and still be destroyed normally at scope end.
    class CountingPool : public IObjectPool
    {
    public:
        std::string getReport() override { return {}; }
        void setMaxPooledBytes(size_t) override {}
        void setMaxPooledObjects(size_t) override {}
        void setMaxActiveObjects(size_t) override {}
        void getStats(_tagPoolStats*) override {}
        void performHousekeeping() override {}
        void clear() override {}
        IPooledObject* allocatePooledObject() override { return nullptr; }
        void releasePooledObject(IPooledObject* object) override { released.push_back(object); }

        std::vector<IPooledObject*> released;
    };

    // The caller owns the transformer. The length is passed in bits, 256 for the 32 key bytes,
    // which run 1, 8, 15 up to 218 and so fit a byte without wrapping.
    std::unique_ptr<Crypto::Transformer> aesEncryptor()
    {
        uint8_t key[32];
        for (size_t i = 0; i < sizeof(key); ++i)
            key[i] = static_cast<uint8_t>(i * 7 + 1);
        return std::unique_ptr<Crypto::Transformer>(Crypto::newEncryptor(Crypto::Transformer::algAes256Cbc, key, 256));
    }

}

TEST(BlobPacket, GrowsTwoAndAHalfTimesThenReuses)
{
    std::vector<unsigned char> bytes(200, 0x5A);
    BlobPacket packet;
    packet.assignBuffer(bytes.data(), 100);
    EXPECT_EQ(packet.getCapacity(), 101u);
    packet.assignBuffer(bytes.data(), 200);
    // The first assignment takes just 100 + 1 bytes. Outgrowing that takes two and a half times
    // the new size plus one: 200 * 2.5 + 1 = 501.
    EXPECT_EQ(packet.getCapacity(), 501u);
    packet.assignBuffer(bytes.data(), 50);
    // 50 bytes fit into the 501 already there, so this counts as a reuse and the buffer does not
    // shrink.
    EXPECT_EQ(packet.getCapacity(), 501u);
    EXPECT_EQ(packet.getSize(), 50u);
    EXPECT_EQ(packet.getAllocationCount(), 2u);
    EXPECT_EQ(packet.getReuseCount(), 1u);
    EXPECT_EQ(packet.getAllocatedMemorySize(), 501u + sizeof(BlobPacket));
}

TEST(BlobPacket, NullOrEmptyAssignmentFreesTheContent)
{
    const unsigned char bytes[4] = {1, 2, 3, 4};
    BlobPacket packet(bytes, sizeof(bytes));
    // A length of 0 empties the packet even with a valid pointer, and the storage is freed rather
    // than kept for reuse.
    packet.assignBuffer(bytes, 0);
    EXPECT_EQ(packet.getSize(), 0u);
    EXPECT_EQ(packet.getBuffer(), nullptr);
    EXPECT_EQ(packet.getAllocatedMemorySize(), sizeof(BlobPacket));
}

TEST(BlobPacket, EncryptsHundredBytesIntoHundredTwentyEight)
{
    std::vector<unsigned char> bytes(100, 0x11);
    BlobPacket packet(bytes.data(), bytes.size());
    SmartBuffer<unsigned char> scratch;
    auto encryptor = aesEncryptor();
    ASSERT_TRUE(packet.encrypt(encryptor.get(), &scratch));
    // AES works in blocks of 16, so 100 bytes padded take 112; the packet ends up one block longer
    // than that.
    EXPECT_EQ(packet.getSize(), 128u);
    EXPECT_GE(scratch.capacity, 133u);
}

TEST(BlobPacket, EncryptRefusesWithoutTransformerOrOnFixedContent)
{
    std::vector<unsigned char> bytes(100, 0x22);
    BlobPacket packet(bytes.data(), bytes.size());
    SmartBuffer<unsigned char> scratch;
    EXPECT_FALSE(packet.encrypt(nullptr, &scratch));
    EXPECT_EQ(packet.getSize(), 100u);

    // Fixed content cannot take the ciphertext: the clear bytes must not be sent as encrypted.
    auto encryptor = aesEncryptor();
    // The encryptor is valid this time, so the refusal can only come from the fixed flag.
    packet.setFixed(true);
    EXPECT_FALSE(packet.encrypt(encryptor.get(), &scratch));
    EXPECT_EQ(packet.getSize(), 100u);
    EXPECT_EQ(packet.getBuffer()[0], 0x22);
}

TEST(BlobPacket, ReleaseGoesToThePoolOrDeletes)
{
    CountingPool pool;
    // May live on the stack only because a pool is set before release(); without one the packet
    // would delete itself.
    BlobPacket pooled;
    pooled.setPool(&pool);
    pooled.release();
    ASSERT_EQ(pool.released.size(), 1u);
    EXPECT_EQ(pool.released[0], static_cast<IPooledObject*>(&pooled));

    // Without a pool the packet deletes itself (ASan reports a leak otherwise).
    (new BlobPacket())->release();
}
