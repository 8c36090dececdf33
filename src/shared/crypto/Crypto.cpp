// Symmetric side of the crypto layer: the packet transformer, key derivation, the passphrase
// stream, digests, random numbers and RSA key pairs.

#include "shared/crypto/Crypto.h"

#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "shared/base/Logger.h"
#include "shared/base/SmartBuffer.h"
#include "shared/crypto/CryptoConstants.h"
#include "shared/util/Utils.h"

namespace
{
    constexpr const char* TAG = "Crypto";
    // sizeof also counts the closing zero of a string literal, so one is taken off here and in the
    // next constant. Both lengths feed key derivation, so counting one byte more would change the
    // derived bytes.
    constexpr size_t SALT_LENGTH = sizeof(CryptoConstants::KEY_DERIVATION_SALT) - 1;
    constexpr size_t SUFFIX_LENGTH = sizeof(CryptoConstants::PASSPHRASE_STREAM_SUFFIX) - 1;
    constexpr size_t AES_BLOCK = 16;

    Crypto::TestHooks::RandBytes_t g_randBytes = nullptr;

    int drawRandom(unsigned char* buffer, size_t count)
    {
        // The generator takes an int, and a larger count would be cut or turn negative in the
        // cast. The callers in this file that test the result compare it with 1, so the 0 returned
        // here reads as a failed draw.
        if (count > static_cast<size_t>(INT_MAX))
            return 0;
        return g_randBytes != nullptr ? g_randBytes(buffer, static_cast<int>(count))
                                      : RAND_bytes(buffer, static_cast<int>(count));
    }

    // Raised in a child process by the fork handler below. Every RandomBlock keeps the value it
    // last saw and compares the two before it hands out bytes.
    std::atomic<uint64_t> g_forkGeneration{0};

    // IVs and random numbers come from a per-thread block of bytes drawn in bulk from the same
    // generator, one call per 128 IVs. Each byte is handed out once and wiped at once; a forked
    // child drops the block it inherited, so no two processes share bytes.
    class RandomBlock
    {
    public:
        ~RandomBlock() { OPENSSL_cleanse(_bytes, sizeof(_bytes)); }

        bool draw(void* out, size_t count)
        {
            // A request larger than the block could never be served from it, so it goes straight
            // to the generator and leaves the block as it was.
            if (count > sizeof(_bytes))
                return drawRandom(static_cast<unsigned char*>(out), count) == 1;
            const uint64_t generation = forkGeneration();
            if (generation != _generation)
            {
                OPENSSL_cleanse(_bytes, sizeof(_bytes));
                // Marking the block as used up forces the refill below, so the child draws bytes
                // of its own.
                _used = sizeof(_bytes);
                _generation = generation;
            }
            // A remainder that is too short is dropped, not joined to new bytes. After one 2-byte
            // number and 127 IVs of 16 bytes, 2034 bytes are used and 14 are left, so the next IV
            // triggers a refill.
            if (sizeof(_bytes) - _used < count)
            {
                if (drawRandom(_bytes, sizeof(_bytes)) != 1)
                    return false;
                // Reset only after a successful refill, so a failed draw does not make the whole
                // block count as fresh.
                _used = 0;
            }
            memcpy(out, _bytes + _used, count);
            OPENSSL_cleanse(_bytes + _used, count);
            _used += count;
            return true;
        }

    private:
        static uint64_t forkGeneration()
        {
            // A function-local static is initialised once per process, even with several threads,
            // so the handler is registered a single time. It sits in the child slot of
            // pthread_atfork, so the parent's counter stays put. A child inherits the
            // registration, and its own children are counted too.
            static const bool registered =
                pthread_atfork(nullptr, nullptr, [] { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }) == 0;
            (void)registered;
            return g_forkGeneration.load(std::memory_order_relaxed);
        }

        unsigned char _bytes[2048];
        // Starts as fully used, so the first draw of a thread fills the block before anything is
        // copied from it.
        size_t _used = sizeof(_bytes);
        uint64_t _generation = 0;
    };

    // One block per thread means that draws need no lock. The destructor wipes what is left when
    // the thread ends.
    thread_local RandomBlock t_randomBlock;

    // A source set by a test sees every draw.
    bool drawFromBlock(void* out, size_t count)
    {
        if (g_randBytes != nullptr)
            return drawRandom(static_cast<unsigned char*>(out), count) == 1;
        return t_randomBlock.draw(out, count);
    }

    // A failed draw must never turn into a predictable value.
    void drawRandomOrAbort(void* value, size_t size)
    {
        if (!drawFromBlock(value, size))
        {
            TAVRIC_LOGF(TAG, "RAND_bytes failed - cannot continue without random numbers");
            std::abort();
        }
    }

    // PBKDF2 with HMAC-SHA1 and the constant salt. The result depends only on password, iteration
    // count and output length, which is what lets the same password give the same key again later.
    bool pbkdf2(const uint8_t* password, size_t length, int iterations, uint8_t* out, size_t outLength)
    {
        static const char empty = 0;
        // The length is passed on as an int, and OpenSSL reads -1 as a request to measure the
        // password with strlen, so an oversized length must stop here.
        if (length > static_cast<size_t>(INT_MAX))
            return false;
        // A null password is passed as a pointer to one valid byte. This is meant for length 0,
        // the empty password; a null pointer with a larger length would read past that byte.
        const char* pass = password != nullptr ? reinterpret_cast<const char*>(password) : &empty;
        return PKCS5_PBKDF2_HMAC_SHA1(pass, static_cast<int>(length),
                                      reinterpret_cast<const unsigned char*>(CryptoConstants::KEY_DERIVATION_SALT),
                                      static_cast<int>(SALT_LENGTH), iterations, static_cast<int>(outLength), out) == 1;
    }

    struct CipherCtxDeleter
    {
        void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
    };
}

// ---- ByteArray ---------------------------------------------------------------------------------

ByteArray::ByteArray(const uint8_t* bytes, size_t length) { assign(bytes, length); }

// Replaces the contents with a copy. The old buffer is released before the copy, so bytes must not
// point into this object. The extra byte keeps the allocation non-empty for length 0. With null
// bytes the new buffer stays uninitialised, although used reports the full length.
void ByteArray::assign(const uint8_t* bytes, size_t length)
{
    data = std::make_unique_for_overwrite<uint8_t[]>(length + 1);
    allocated = length + 1;
    if (bytes != nullptr && length > 0)
        memcpy(data.get(), bytes, length);
    // The used length is a signed 32-bit value, so length has to stay within INT32_MAX.
    used = static_cast<int32_t>(length);
}

namespace Crypto
{
    char _errorDescriptionBuffer[1024];
    std::mutex _errorDescriptionBufferLock;

    void TestHooks::setRandBytes(RandBytes_t source) { g_randBytes = source; }

    // ---- Transformer --------------------------------------------------------------------------

    Transformer::Transformer(Mode_t mode, Algorithm_t algorithm, const uint8_t* key, size_t keyLengthBits)
        : _algorithm(algorithm)
    {
        // A constructor has no return value, so failures show up later: each early return leaves
        // before _modeState is set, and transform and encryptSources then refuse to work. Only
        // 256-bit keys get past this point.
        if (key == nullptr || keyLengthBits != 256)
            return;
        memcpy(_key, key, keyLengthBits / 8);
        _keyLengthBits = keyLengthBits;
        _ctx = EVP_CIPHER_CTX_new();
        if (_ctx == nullptr)
        {
            logOpenSslFailure();
            return;
        }

        // Stays null for an algorithm not listed here. The init call below then fails, because the
        // new context has no cipher to fall back on.
        const EVP_CIPHER* cipher = nullptr;
        if (algorithm == algChaCha20)
            cipher = EVP_chacha20();
        else if (algorithm == algAes256Cbc)
            cipher = EVP_aes_256_cbc();

        int ok = 0;
        // Sets cipher and key once, without an IV. Each message later passes just a new IV, which
        // saves setting up the key again.
        if (mode == mEncrypt)
            ok = EVP_EncryptInit_ex(_ctx, cipher, nullptr, _key, nullptr);
        else if (mode == mDecrypt)
            ok = EVP_DecryptInit_ex(_ctx, cipher, nullptr, _key, nullptr);
        else
            return;

        // CBC works on whole 16-byte blocks and needs padding, while ChaCha20 is a stream cipher
        // whose output is as long as its input.
        if (ok == 1 && algorithm == algAes256Cbc)
            ok = EVP_CIPHER_CTX_set_padding(_ctx, 1);
        if (ok != 1)
        {
            logOpenSslFailure();
            return;
        }
        // Set last, so that a nonzero mode means context, cipher and key are all ready.
        _modeState = mode;
    }

    Transformer::~Transformer()
    {
        EVP_CIPHER_CTX_free(_ctx);
        OPENSSL_cleanse(_key, sizeof(_key));
        OPENSSL_cleanse(_iv, sizeof(_iv));
    }

    void Transformer::logOpenSslFailure() { processOpenSslError(static_cast<long>(ERR_get_error())); }

    // Reads the IV as a window into the pool that wraps at its end. With a pool of 1000 bytes and
    // offset 995, a 16-byte IV takes bytes 995 to 999 and then 0 to 10.
    void Transformer::ivFromPool(size_t offset)
    {
        for (size_t i = 0; i < IV_LENGTH; i++)
            _iv[i] = ivPool[(offset + i) % ivPoolSize];
    }

    // Puts the IV for the next message into _iv and writes to output what the receiver needs to
    // find it: the IV itself, or with a pool just the offset. Returns the number of bytes written,
    // and 0 if the random draw failed.
    size_t Transformer::chooseIv(uint8_t* output)
    {
        if (!hasPool())
        {
            if (!drawFromBlock(_iv, IV_LENGTH))
                return 0;
            memcpy(output, _iv, IV_LENGTH);
            return IV_LENGTH;
        }

        size_t offset = static_cast<size_t>(random16());
        // The draw runs from 0 to 65535 and is folded into the pool. With a pool of 1000 bytes,
        // 2500 becomes 500, sent as the bytes 1 and 244; decrypt rebuilds 1 * 256 + 244 = 500.
        if (offset >= ivPoolSize)
            offset %= ivPoolSize;
        ivFromPool(offset);
        output[0] = static_cast<uint8_t>(offset >> 8);
        output[1] = static_cast<uint8_t>(offset & 0xff);
        return POOL_IV_FIELD_LENGTH;
    }

    void Transformer::fillIv(uint8_t* output) { chooseIv(output); }

    // An encrypted message is the IV field, then clearLength bytes copied as they are, then the
    // ciphertext. Decrypting drops the IV field and returns clear part and plaintext together. The
    // result is the number of bytes written; 0 stands for failure, but an empty ChaCha20 message
    // also decrypts to 0 bytes.
    size_t Transformer::transform(const uint8_t* input, size_t inputLength, size_t clearLength, uint8_t* output)
    {
        if (_modeState == 0)
        {
            TAVRIC_LOGF(TAG, "no crypto");
            return 0;
        }
        // A clear part longer than the input would make the unsigned subtractions below wrap
        // around. The upper limit keeps the input length plus the growth of encryption within the
        // int lengths OpenSSL uses.
        if (input == nullptr || output == nullptr || clearLength > inputLength ||
            inputLength > static_cast<size_t>(INT_MAX) - MAX_ENCRYPT_GROWTH)
            return 0;
        return _modeState == mEncrypt ? encrypt(input, inputLength, clearLength, output)
                                      : decrypt(input, inputLength, clearLength, output);
    }

    // Example for CBC without a pool, 100 bytes in and 20 of them clear: 16 bytes of IV, 20 clear
    // bytes, and 80 bytes padded to 96, which makes 132.
    size_t Transformer::encrypt(const uint8_t* input, size_t inputLength, size_t clearLength, uint8_t* output)
    {
        // The IV field goes to the start of output before any input is read, so input and output
        // must not overlap.
        const size_t ivLength = chooseIv(output);
        // Null for cipher and key keeps those set by the constructor; only the IV is replaced and
        // the cipher state restarted.
        if (ivLength == 0 || EVP_EncryptInit_ex(_ctx, nullptr, nullptr, nullptr, _iv) != 1)
            return 0;

        uint8_t* out = output + ivLength;
        if (clearLength > 0)
            memcpy(out, input, clearLength);
        out += clearLength;

        int updated = 0;
        int finished = 0;
        if (EVP_EncryptUpdate(_ctx, out, &updated, input + clearLength, static_cast<int>(inputLength - clearLength)) !=
                1 ||
            EVP_EncryptFinal_ex(_ctx, out + updated, &finished) != 1)
            return 0;
        return ivLength + clearLength + static_cast<size_t>(updated) + static_cast<size_t>(finished);
    }

    size_t Transformer::decrypt(const uint8_t* input, size_t inputLength, size_t clearLength, uint8_t* output)
    {
        // Padding adds at least one byte, so even an empty plaintext gives one full CBC block.
        // ChaCha20 has no such minimum.
        const size_t minimum = clearLength + (_algorithm == algAes256Cbc ? AES_BLOCK : 0);
        size_t ivLength = 0;
        if (hasPool())
        {
            ivLength = POOL_IV_FIELD_LENGTH;
            // Must come before the offset bytes are read. It also keeps the ciphertext length
            // computed further down from wrapping below zero.
            if (inputLength < minimum + ivLength)
                return 0;
            const size_t offset = (static_cast<size_t>(input[0]) << 8) | input[1];
            if (offset > ivPoolSize)
                return 0;
            ivFromPool(offset);
        }
        else
        {
            ivLength = IV_LENGTH;
            if (inputLength < minimum + ivLength)
                return 0;
            memcpy(_iv, input, IV_LENGTH);
        }

        if (EVP_DecryptInit_ex(_ctx, nullptr, nullptr, nullptr, _iv) != 1)
            return 0;

        const uint8_t* in = input + ivLength;
        if (clearLength > 0)
            memcpy(output, in, clearLength);
        in += clearLength;

        int updated = 0;
        int finished = 0;
        uint8_t* out = output + clearLength;
        // For CBC the final call checks and removes the padding. When it fails, output may already
        // hold bytes from the copy and the update, so a caller must go by the returned length and
        // ignore the buffer.
        if (EVP_DecryptUpdate(_ctx, out, &updated, in, static_cast<int>(inputLength - ivLength - clearLength)) != 1 ||
            EVP_DecryptFinal_ex(_ctx, out + updated, &finished) != 1)
            return 0;
        return clearLength + static_cast<size_t>(updated) + static_cast<size_t>(finished);
    }

    size_t Transformer::transformInto(const uint8_t* input, size_t inputLength, SmartBuffer<unsigned char>* output)
    {
        // Reserves for the larger case, encryption, in both modes. The result is written from the
        // start of the buffer, and a failed transform leaves the length at 0.
        output->reserve(inputLength + MAX_ENCRYPT_GROWTH + 1);
        output->length = transform(input, inputLength, 0, output->data);
        return output->length;
    }

    // Encrypts several pieces as one message, with the same result as encrypting them joined
    // together without a clear part. Output needs room for the sum of the lengths plus
    // MAX_ENCRYPT_GROWTH; the sum is not checked here.
    size_t Transformer::encryptSources(const _tagEncryptionSource_t* sources, size_t count, uint8_t* output)
    {
        if (_modeState != mEncrypt)
        {
            TAVRIC_LOGF(TAG, "encryptSources called but this is a decryptor!");
            return 0;
        }
        const size_t ivLength = chooseIv(output);
        if (ivLength == 0 || EVP_EncryptInit_ex(_ctx, nullptr, nullptr, nullptr, _iv) != 1)
            return 0;

        size_t written = ivLength;
        for (size_t i = 0; i < count; i++)
        {
            if (sources[i].length > static_cast<size_t>(INT_MAX) - MAX_ENCRYPT_GROWTH)
                return 0;
            int updated = 0;
            if (EVP_EncryptUpdate(_ctx, output + written, &updated, sources[i].data,
                                  static_cast<int>(sources[i].length)) != 1)
                return 0;
            // A CBC update writes whole blocks only and holds back the rest. Two sources of 10
            // bytes give 0 and then 16 bytes, and the final call adds 16 more, so with a 16-byte
            // IV the message has 48 bytes.
            written += static_cast<size_t>(updated);
        }
        int finished = 0;
        if (EVP_EncryptFinal_ex(_ctx, output + written, &finished) != 1)
            return 0;
        return written + static_cast<size_t>(finished);
    }

    // The caller owns the object. It is returned even when the key was refused, so a usable
    // transformer shows only in a nonzero result from its calls.
    Transformer* newTransformer(Transformer::Mode_t mode, Transformer::Algorithm_t algorithm, const uint8_t* key,
                                size_t keyLengthBits)
    {
        return new Transformer(mode, algorithm, key, keyLengthBits);
    }

    Transformer* newEncryptor(Transformer::Algorithm_t algorithm, const uint8_t* key, size_t keyLengthBits)
    {
        return newTransformer(Transformer::mEncrypt, algorithm, key, keyLengthBits);
    }

    Transformer* newDecryptor(Transformer::Algorithm_t algorithm, const uint8_t* key, size_t keyLengthBits)
    {
        return newTransformer(Transformer::mDecrypt, algorithm, key, keyLengthBits);
    }

    // ---- Key derivation -------------------------------------------------------------------------

    size_t aesKeyFromPassword(const uint8_t* password, size_t length, uint8_t* key)
    {
        return pbkdf2(password, length, CryptoConstants::KEY_DERIVATION_ITERATIONS, key, 32) ? 32 : 0;
    }

    // Turns the hex text into bytes and derives a 32-byte key from them. On success the caller
    // owns the array and must release it with delete[]; on failure *key stays null.
    bool aesKeyFromPasswordhexString(const char* passwordHex, uint8_t** key)
    {
        *key = nullptr;
        const size_t textLength = passwordHex != nullptr ? strlen(passwordHex) : 0;
        auto bytes = std::make_unique_for_overwrite<uint8_t[]>(textLength / 2 + 1);
        // Empty text and an odd digit count are refused, and so is text for which the conversion
        // does not report exactly half its length, so that no key comes from part of a password.
        if (textLength == 0 || textLength % 2 != 0 ||
            Utils::hexStringToBytes(passwordHex, bytes.get(), textLength / 2 + 1) != textLength / 2)
        {
            TAVRIC_LOGE(TAG, "crypto password size invalid");
            return false;
        }

        auto derived = std::make_unique_for_overwrite<uint8_t[]>(32);
        const bool ok = aesKeyFromPassword(bytes.get(), textLength / 2, derived.get()) == 32;
        // Wiped before the result is looked at, so that success and failure both clear the
        // password bytes.
        OPENSSL_cleanse(bytes.get(), textLength / 2);
        if (!ok)
        {
            TAVRIC_LOGE(TAG, "PBKDF2 algorithm failed");
            return false;
        }
        *key = derived.release();
        return true;
    }

    // Looks at the shape of the text only, at most 513 characters of hex. No key is derived, so
    // true does not mean that the password opens anything.
    bool doesCryptoPasswordPassSniffTest(const char* text)
    {
        if (text == nullptr)
            return false;
        const size_t length = strlen(text);
        return length < 514 && Utils::isValidHexString(text, length);
    }

    namespace
    {
        // Appends the DER forms of a certificate and its whole key pair to the passphrase material.
        bool appendCertificateMaterial(std::string& material, const char* certificate, const char* privateKey)
        {
            X509* x509 = nullptr;
            EVP_PKEY* key = nullptr;
            std::string error;
            if (!loadCertificateAndKeysFromBuffers(certificate, privateKey, &x509, nullptr, &key, error))
                return false;

            // A null pointer asks i2d_X509 to allocate the buffer itself, which is why it is
            // released with OPENSSL_free.
            unsigned char* der = nullptr;
            const int derLength = i2d_X509(x509, &der);
            if (derLength > 0)
                material.append(reinterpret_cast<const char*>(der), static_cast<size_t>(derLength));
            OPENSSL_free(der);

            if (key != nullptr)
            {
                // The selection, format and structure given here fix the exact bytes added to the
                // material. Changing one can change the stream that existing passphrases and
                // certificates produce.
                OSSL_ENCODER_CTX* encoder = OSSL_ENCODER_CTX_new_for_pkey(key, 135, "DER", "type-specific", nullptr);
                unsigned char* encoded = nullptr;
                size_t encodedLength = 0;
                if (encoder != nullptr && OSSL_ENCODER_to_data(encoder, &encoded, &encodedLength) == 1 &&
                    encodedLength > 0)
                {
                    material.append(reinterpret_cast<const char*>(encoded), encodedLength);
                }
                // The encoding contains private key data, so it is wiped as it is freed.
                if (encoded != nullptr)
                    OPENSSL_clear_free(encoded, encodedLength);
                OSSL_ENCODER_CTX_free(encoder);
            }
            freeX509(x509);
            freeKey(key);
            return true;
        }
    }

    // Produces a repeatable stream: the same passphrase and certificate give the same bytes. One
    // PBKDF2 run yields the AES key, a second one over passphrase, suffix and certificate data
    // yields the first block, and every encrypted block becomes the input of the next round. On
    // success the caller owns *output and releases it with delete[].
    bool createRandomBytesFromPassphrase(const uint8_t* key, size_t keyLength, size_t count, uint8_t** output,
                                         const char* certificate, const char* privateKey)
    {
        *output = nullptr;
        if (count > static_cast<size_t>(INT_MAX))
            return false;
        // The loop and the final call write past count. The last round starts at count - 1 at the
        // latest and adds up to 512 bytes, and the final call up to 16, so 1024 spare bytes cover
        // both.
        auto stream = std::make_unique_for_overwrite<uint8_t[]>(count + 1024);
        memset(stream.get(), 0, count);

        uint8_t streamKey[32];
        if (!pbkdf2(key, keyLength, CryptoConstants::KEY_DERIVATION_ITERATIONS, streamKey, sizeof(streamKey)))
            return false;

        std::string material;
        if (key != nullptr && keyLength > 0)
            material.assign(reinterpret_cast<const char*>(key), keyLength);
        material.append(CryptoConstants::PASSPHRASE_STREAM_SUFFIX, SUFFIX_LENGTH);
        // The certificate counts only together with its private key; if either is null or empty,
        // both are ignored and the stream depends on the passphrase alone.
        if (certificate != nullptr && certificate[0] != 0 && privateKey != nullptr && privateKey[0] != 0 &&
            !appendCertificateMaterial(material, certificate, privateKey))
        {
            OPENSSL_cleanse(streamKey, sizeof(streamKey));
            return false;
        }

        uint8_t block[512];
        bool ok = pbkdf2(reinterpret_cast<const uint8_t*>(material.data()), material.size(),
                         CryptoConstants::PASSPHRASE_BLOCK_ITERATIONS, block, sizeof(block));
        OPENSSL_cleanse(material.data(), material.size());

        std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
        ok = ok && ctx != nullptr && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, streamKey, nullptr) == 1;

        // Only 511 bytes go in per call, so the context carries a partial block from call to call:
        // the outputs run 496, 512 x 15, then the cycle repeats.
        size_t produced = 0;
        // For a count of 1000 the rounds add 496 and 512 bytes and stop at 1008; the caller uses
        // the first 1000.
        while (ok && produced < count)
        {
            int outLength = 0;
            ok = EVP_EncryptUpdate(ctx.get(), stream.get() + produced, &outLength, block, sizeof(block) - 1) == 1;
            if (ok)
            {
                // Feeds the output back as the next input. After a round of 496 bytes the end of
                // block keeps its older bytes, and those from 496 to 510 are encrypted again, so
                // they are part of the stream's definition.
                memcpy(block, stream.get() + produced, static_cast<size_t>(outLength));
                produced += static_cast<size_t>(outLength);
            }
        }
        if (ok)
        {
            int finalLength = 0;
            // Writes the padded remainder behind the produced bytes, in the spare room, so it does
            // not alter the first count bytes.
            ok = EVP_EncryptFinal_ex(ctx.get(), stream.get() + produced, &finalLength) == 1;
        }
        OPENSSL_cleanse(streamKey, sizeof(streamKey));
        OPENSSL_cleanse(block, sizeof(block));

        // A count of 0 never enters the loop and is reported as failure, with *output still null.
        if (!ok || produced == 0)
            return false;
        *output = stream.release();
        return true;
    }

    // ---- Digests --------------------------------------------------------------------------------

    Digester::~Digester() { close(); }

    bool Digester::fail()
    {
        processOpenSslError(static_cast<long>(ERR_get_error()));
        return false;
    }

    // Starts a SHA-256 run and drops any earlier one with its result. The order is open, add as
    // often as needed, finalize, then read the digest; another run needs open again.
    bool Digester::open()
    {
        close();
        _ctx = EVP_MD_CTX_new();
        if (_ctx == nullptr || EVP_DigestInit_ex(_ctx, EVP_sha256(), nullptr) != 1)
            return fail();
        return true;
    }

    bool Digester::add(const uint8_t* data, size_t length)
    {
        if (_ctx == nullptr || EVP_DigestUpdate(_ctx, data, length) != 1)
            return fail();
        return true;
    }

    bool Digester::finalize()
    {
        if (_ctx == nullptr)
            return fail();
        // The buffer has room for the largest digest OpenSSL supports, while SHA-256 fills 32
        // bytes. _digestSize records the real size, so the hex text has 64 characters.
        _digest = std::make_unique_for_overwrite<uint8_t[]>(EVP_MAX_MD_SIZE);
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(_ctx, _digest.get(), &size) != 1)
            return fail();
        _digestSize = size;
        _digestHex = Utils::bytesToHexString(_digest.get(), _digestSize);
        return true;
    }

    void Digester::close()
    {
        // Freeing a null context does nothing, so close may run repeatedly, as it does from open
        // and the destructor.
        EVP_MD_CTX_free(_ctx);
        _ctx = nullptr;
        _digest.reset();
        _digestSize = 0;
        _digestHex.clear();
    }

    // SHA-1 writes 20 bytes, so digest must have room for them.
    void generateSHA1(const uint8_t* data, size_t length, uint8_t* digest) { SHA1(data, length, digest); }

    // Returns the SHA-256 of the contents as hex, or an empty string on failure. An empty file is
    // no failure: it yields the digest of zero bytes.
    std::string fileDigest(const char* path)
    {
        if (path == nullptr)
            return std::string();
        FILE* file = fopen(path, "rb");
        if (file == nullptr)
            return std::string();

        Digester digester;
        bool ok = digester.open();
        uint8_t chunk[2048];
        while (ok)
        {
            const size_t got = fread(chunk, 1, sizeof(chunk), file);
            if (got > 0)
                ok = digester.add(chunk, got);
            // A short read means end of file or an error, and ferror tells them apart. A file of
            // 5000 bytes is read as 2048, 2048 and 904; one of 4096 bytes needs a third read that
            // returns 0.
            if (got < sizeof(chunk))
            {
                ok = ok && ferror(file) == 0;
                break;
            }
        }
        fclose(file);
        // A read error or a failed update must not pass for the digest of the file.
        if (!ok || !digester.finalize())
            return std::string();
        return digester.getDigestHexString();
    }

    // ---- Random numbers -------------------------------------------------------------------------

    int randomBytes(uint8_t* buffer, size_t count) { return drawRandom(buffer, count); }

    // The int result holds the full range 0 to 65535 without turning negative, which chooseIv
    // relies on when it uses the value as an offset.
    int random16()
    {
        uint16_t value = 0;
        drawRandomOrAbort(&value, sizeof(value));
        return value;
    }

    uint32_t random32()
    {
        uint32_t value = 0;
        drawRandomOrAbort(&value, sizeof(value));
        return value;
    }

    uint64_t random64()
    {
        uint64_t value = 0;
        drawRandomOrAbort(&value, sizeof(value));
        return value;
    }

    // ---- Keys -----------------------------------------------------------------------------------

    EVP_PKEY* createKeyPair(SmartBuffer<unsigned char>* publicKey, SmartBuffer<unsigned char>* privateKey)
    {
        // Emptied first because the encodings are appended below, and because a failure has to
        // leave both buffers without key data.
        publicKey->freeStorage();
        privateKey->freeStorage();

        const char* failure = nullptr;
        EVP_PKEY* key = nullptr;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
        if (ctx == nullptr)
            failure = "createKeyPair: EVP_PKEY_CTX_new_id failed";
        else if (EVP_PKEY_keygen_init(ctx) <= 0)
            failure = "createKeyPair: EVP_PKEY_keygen_init failed";
        else if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) <= 0)
            failure = "createKeyPair: EVP_PKEY_CTX_set_rsa_keygen_bits failed";
        else if (EVP_PKEY_keygen(ctx, &key) <= 0)
            failure = "createKeyPair: EVP_PKEY_keygen failed";
        EVP_PKEY_CTX_free(ctx);

        if (failure == nullptr)
        {
            unsigned char* der = nullptr;
            // Writes the SubjectPublicKeyInfo form, the one publicKeyFromRawBuffer reads back with
            // d2i_PUBKEY.
            int length = i2d_PUBKEY(key, &der);
            if (length <= 0)
                failure = "createKeyPair: i2d_PublicKey failed";
            else
                publicKey->append(der, static_cast<size_t>(length));
            OPENSSL_free(der);

            // Without this reset i2d_PrivateKey would take the freed buffer as its destination
            // instead of allocating a new one.
            der = nullptr;
            // Skipped when the public half failed; der then stays null and the cleanup below has
            // nothing to free.
            length = failure == nullptr ? i2d_PrivateKey(key, &der) : 0;
            if (failure == nullptr && length <= 0)
                failure = "createKeyPair: i2d_PrivateKey failed";
            else if (failure == nullptr)
                privateKey->append(der, static_cast<size_t>(length));
            if (der != nullptr)
                OPENSSL_clear_free(der, static_cast<size_t>(length));
        }

        if (failure != nullptr)
        {
            TAVRIC_LOGE(TAG, "%s", failure);
            // key is still null if generation itself failed, which EVP_PKEY_free accepts.
            EVP_PKEY_free(key);
            publicKey->freeStorage();
            privateKey->freeStorage();
            return nullptr;
        }
        // The caller owns the key and releases it with EVP_PKEY_free; the two buffers hold
        // separate DER copies.
        return key;
    }

    EVP_PKEY* publicKeyFromRawBuffer(const uint8_t* der, size_t length)
    {
        // The parser takes a signed long, so larger lengths are refused before the cast. Null is
        // also the result for bytes that do not parse as a public key.
        if (der == nullptr || length == 0 || length > static_cast<size_t>(LONG_MAX))
            return nullptr;
        auto copy = std::make_unique_for_overwrite<uint8_t[]>(length);
        memcpy(copy.get(), der, length);
        // d2i_PUBKEY moves this pointer past what it has read, so it gets a separate variable
        // while copy keeps the start of the buffer it must free.
        const unsigned char* cursor = copy.get();
        return d2i_PUBKEY(nullptr, &cursor, static_cast<long>(length));
    }

    // ---- Errors ---------------------------------------------------------------------------------

    void processOpenSslError(long code)
    {
        // Held until the text is logged, since all threads share one buffer and another error
        // could overwrite it in between.
        std::lock_guard<std::mutex> guard(_errorDescriptionBufferLock);
        ERR_error_string_n(static_cast<unsigned long>(code), _errorDescriptionBuffer, sizeof(_errorDescriptionBuffer));
        TAVRIC_LOGE(TAG, "%s", _errorDescriptionBuffer);
    }

    std::vector<std::string> getOpenSslErrorStack()
    {
        std::vector<std::string> errors;
        char text[1024];
        // ERR_get_error removes what it returns, oldest first, from the calling thread's queue.
        // The loop empties it, so a second call straight after gives an empty vector.
        for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error())
        {
            ERR_error_string_n(code, text, sizeof(text));
            errors.emplace_back(text);
        }
        return errors;
    }
}

namespace Utils
{
    // 0 to 254 only: fine for padding and test data, never for key material.
    void randomBytes(uint8_t* buffer, size_t length)
    {
        // Each byte costs one random16 call, hence two random bytes, and a failed draw aborts the
        // process. The remainder maps 254 to 254, 255 to 0 and 256 to 1.
        for (size_t i = 0; i < length; i++)
            buffer[i] = static_cast<uint8_t>(Crypto::random16() % 255);
    }
}
