// MD5 as RFC 1321 defines it; discovery needs it, and it stays out of OpenSSL so FIPS mode keeps it.

#include <cstring>

#include "shared/crypto/Crypto.h"
#include "shared/util/Utils.h"

namespace Crypto::MyMd5
{
    // One additive constant for each of the 64 steps in md5Step(), indexed by the step number.
    const uint32_t K[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

    // Left-rotation amounts per step: four values repeat within each round of 16. They all lie
    // between 4 and 23, which rotateLeft() relies on.
    const uint32_t S[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                            14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                            4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

    // The first byte is 0x80 and the language zero-fills the rest. md5Finalize() takes between 1
    // and 64 bytes of it, so the array is exactly long enough.
    const uint8_t PADDING[64] = {0x80};

    namespace
    {
        // n must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a
        // 32-bit value.
        uint32_t rotateLeft(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

        // Assembles 16 little-endian words byte by byte, so the result doesn't depend on the
        // host's byte order: bytes 01 02 03 04 become 0x04030201. The casts come before the shifts
        // because a promoted int could overflow at << 24.
        void blockWords(const uint8_t* block, uint32_t* words)
        {
            for (int j = 0; j < 16; j++)
                words[j] = static_cast<uint32_t>(block[j * 4]) | (static_cast<uint32_t>(block[j * 4 + 1]) << 8) |
                           (static_cast<uint32_t>(block[j * 4 + 2]) << 16) |
                           (static_cast<uint32_t>(block[j * 4 + 3]) << 24);
        }
    }

    // Must run before the first md5Update(). The input buffer needs no clearing, since a size of 0
    // makes filling start at its first byte.
    void md5Init(MD5Context* ctx)
    {
        ctx->size = 0;
        ctx->buffer[0] = 0x67452301;
        ctx->buffer[1] = 0xefcdab89;
        ctx->buffer[2] = 0x98badcfe;
        ctx->buffer[3] = 0x10325476;
    }

    // Mixes one 64-byte block into the four state words. Each round of 16 steps has its own mixing
    // function and its own order of reading the input: step 16 reads word (16 * 5 + 1) % 16 = 1,
    // step 17 word 6. Sums wrap modulo 2^32 by design.
    void md5Step(uint32_t* buffer, const uint32_t* input)
    {
        uint32_t a = buffer[0], b = buffer[1], c = buffer[2], d = buffer[3];
        for (uint32_t i = 0; i < 64; i++)
        {
            uint32_t e = 0;
            uint32_t j = 0;
            switch (i / 16)
            {
            case 0:
                e = (b & c) | (~b & d);
                j = i;
                break;
            case 1:
                e = (b & d) | (c & ~d);
                j = (i * 5 + 1) % 16;
                break;
            case 2:
                e = b ^ c ^ d;
                j = (i * 3 + 5) % 16;
                break;
            default:
                e = c ^ (b | ~d);
                j = (i * 7) % 16;
                break;
            }
            // The old d is kept because d is overwritten before a can take it; b changes last,
            // after c has received its old value.
            const uint32_t temp = d;
            d = c;
            c = b;
            b = b + rotateLeft(a + e + K[i] + input[j], S[i]);
            a = temp;
        }
        buffer[0] += a;
        buffer[1] += b;
        buffer[2] += c;
        buffer[3] += d;
    }

    // Accepts a message in pieces of any length, as the fill position follows from the running
    // size. With 60 bytes already taken, 10 more complete a block with the first four and leave
    // six at the start of the buffer.
    void md5Update(MD5Context* ctx, const uint8_t* input, size_t length)
    {
        size_t offset = ctx->size % 64;
        ctx->size += length;
        uint32_t words[16];
        for (size_t i = 0; i < length; i++)
        {
            ctx->input[offset++] = input[i];
            if (offset == 64)
            {
                blockWords(ctx->input, words);
                md5Step(ctx->buffer, words);
                offset = 0;
            }
        }
    }

    void md5Finalize(MD5Context* ctx)
    {
        const size_t offset = ctx->size % 64;
        // Pads to 56 bytes modulo 64, leaving eight for the length, and always adds at least one
        // byte. A 3-byte message gets 53; one of 60 bytes has no room left, so it gets 120 - 60 =
        // 60 and runs into another block.
        const size_t padding = offset < 56 ? 56 - offset : 120 - offset;
        // Taken before the padding goes through md5Update(), which would otherwise count towards
        // the message length.
        const uint64_t bits = ctx->size * 8;
        md5Update(ctx, PADDING, padding);
        ctx->size -= padding;

        uint32_t words[16];
        blockWords(ctx->input, words);
        // The buffer now holds 56 valid bytes, so words 14 and 15 come from leftover content and
        // are replaced by the bit count, low half first.
        words[14] = static_cast<uint32_t>(bits);
        words[15] = static_cast<uint32_t>(bits >> 32);
        md5Step(ctx->buffer, words);

        // Writes each state word lowest byte first, matching the order in which blockWords()
        // reads.
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                ctx->digest[i * 4 + j] = static_cast<uint8_t>(ctx->buffer[i] >> (8 * j));
    }
}

namespace Crypto
{
    // Returns the digest as hex text, not as raw bytes.
    std::string md5Digest(const uint8_t* data, size_t length)
    {
        MyMd5::MD5Context ctx;
        MyMd5::md5Init(&ctx);
        MyMd5::md5Update(&ctx, data, length);
        MyMd5::md5Finalize(&ctx);
        return Utils::bytesToHexString(ctx.digest, sizeof(ctx.digest));
    }
}
