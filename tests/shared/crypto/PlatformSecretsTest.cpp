/*
 * Runs the platform's secret store over both of its back ends, files in the working directory and
 * files in a private data directory, then tests the sealing beneath it directly. The
 * PlatformSecrets fixture picks the back end from its bool parameter by setting the environment
 * and the working directory before PlatformInit, and TearDown undoes this after PlatformDeinit.
 * Secrets stored with a password are sealed as an IV, ciphertext and authentication tag in base64;
 * reading one without a password returns that text, which lets a test open it with OpenSSL alone.
 */
#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "shared/CryptoTestSupport.h"
#include "shared/base/Platform.h"
#include "shared/crypto/Crypto.h"
#include "shared/crypto/CryptoConstants.h"
#include "shared/crypto/PlatformSecrets.h"
#include "shared/util/UtilsHttp.h"

namespace
{
    // Passwords are hex text: these 12 digits stand for the six bytes 0A 1B 2C 3D 4E 5F, and text
    // that is not hex is refused.
    constexpr const char* kPassword = "0A1B2C3D4E5F";

    // One back end at a time: the working directory of a private folder, or a private data home.
    class PlatformSecrets : public ::testing::TestWithParam<bool>
    {
    protected:
        // Everything that steers the store is set before PlatformInit, so it finds this test's
        // values however early it reads them. A failed ASSERT here stops the test body from
        // running against the user's own directories.
        void SetUp() override
        {
            ASSERT_EQ(getcwd(_previousDirectory, sizeof(_previousDirectory)), _previousDirectory);
            ASSERT_EQ(chdir(dir.path().c_str()), 0);
            setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
            setenv("TAVRIC_PLATFORM_USE_FILE_SECRETS", GetParam() ? "Y" : "N", 1);
            PlatformInit();
        }
        void TearDown() override
        {
            PlatformDeinit();
            unsetenv("TAVRIC_PLATFORM_USE_FILE_SECRETS");
            // Steps out of the temporary folder while it still exists; dir is destroyed later,
            // with the fixture.
            ASSERT_EQ(chdir(_previousDirectory), 0);
        }

        // Folds the outcome into one string so a test can compare it in a single line. On failure
        // the pointer must still be null, and on success the value belongs to the caller, who
        // releases it with free.
        static std::string get(const char* name, const char* password)
        {
            char* value = nullptr;
            if (!PlatformGetSecret(name, &value, password))
            {
                EXPECT_EQ(value, nullptr);
                return "<failed>";
            }
            std::string text = value;
            free(value);
            return text;
        }

        std::string privateDirectory() const { return dir.file("data") + "/" + kTavricReverseDomainId + "/secrets"; }

        CryptoTest::TempDir dir;
        CryptoTest::LoggerScope log;

    private:
        char _previousDirectory[4096] = {};
    };

    mode_t modeOf(const std::string& path)
    {
        struct stat info
        {};
        // lstat describes a link itself, where stat would follow it to its target. A missing path
        // gives 0, which matches neither an expected mode nor a regular file.
        return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
    }
}

TEST_P(PlatformSecrets, RoundTripsWithAndWithoutPasswordAndOnlyWithTheSamePassword)
{
    ASSERT_TRUE(PlatformStoreSecret("plain", "value one", nullptr));
    EXPECT_EQ(get("plain", ""), "value one");
    ASSERT_TRUE(PlatformStoreSecret("plain", "replaced", ""));
    // A null password and an empty one mean the same, whether storing or reading.
    EXPECT_EQ(get("plain", nullptr), "replaced");

    ASSERT_TRUE(PlatformStoreSecret("sealed", "the secret", kPassword));
    EXPECT_EQ(get("sealed", kPassword), "the secret");
    // Stored sealed: the clear value is nowhere in the stored text.
    EXPECT_EQ(get("sealed", nullptr).find("secret"), std::string::npos);
    // One changed digit, 5E for 5F in the last byte, derives another key.
    EXPECT_EQ(get("sealed", "0A1B2C3D4E5E"), "<failed>");
    EXPECT_TRUE(log.logger.saw("decrypt: transform failed"));
    // A value stored in the clear is not returned to a caller who supplies a password; it fails as
    // text that was not sealed.
    EXPECT_EQ(get("plain", kPassword), "<failed>");
    EXPECT_EQ(get("sealed", "XYZ"), "<failed>");
    EXPECT_TRUE(log.logger.saw("decrypt: failed to derive key from hex"));

    // Empty values cannot be read back, so they are not stored.
    EXPECT_FALSE(PlatformStoreSecret("empty", "", nullptr));
    EXPECT_FALSE(PlatformStoreSecret("empty", "", kPassword));
    EXPECT_FALSE(PlatformStoreSecret(nullptr, "x", nullptr));
    EXPECT_FALSE(PlatformGetSecret("plain", nullptr, nullptr));

    EXPECT_TRUE(PlatformDeleteSecret("sealed"));
    EXPECT_EQ(get("sealed", kPassword), "<failed>");
    // Deleting a name that does not exist succeeds, so callers need not look first.
    EXPECT_TRUE(PlatformDeleteSecret("never stored"));
}

TEST_P(PlatformSecrets, FilesArePrivateAndNamesCannotLeaveTheDirectory)
{
    // With the process mask cleared, the modes found below are those the store asks for itself and
    // not a result of the user's umask.
    const mode_t previousMask = umask(0);
    ASSERT_TRUE(PlatformStoreSecret("abc", "value", nullptr));
    umask(previousMask);
    const std::string file =
        GetParam() ? dir.file("tavric_abc.secret")
                   : privateDirectory() + "/" + "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    // The mask drops the file type bits that lstat reports along with the permissions.
    EXPECT_EQ(modeOf(file) & 07777, 0600u);
    if (!GetParam())
    {
        EXPECT_EQ(modeOf(privateDirectory()) & 07777, 0700u);
    }

    // A link planted where the secret lives is neither read through nor written through.
    const std::string target = dir.write("target", "untouched");
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
    EXPECT_EQ(get("abc", nullptr), "<failed>");
    ASSERT_TRUE(PlatformStoreSecret("abc", "new value", nullptr));
    // A regular file here proves that storing replaced the link instead of writing through it, and
    // the target's unchanged content confirms it.
    EXPECT_TRUE(S_ISREG(modeOf(file)));
    EXPECT_EQ(get("abc", nullptr), "new value");
    EXPECT_EQ(CryptoTest::readFile(target), std::vector<uint8_t>({'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd'}));

    // In the file form a name is part of a path; elsewhere it is only hashed.
    EXPECT_EQ(PlatformStoreSecret("a/b", "v", nullptr), !GetParam());
    EXPECT_EQ(PlatformStoreSecret("../a", "v", nullptr), !GetParam());
    EXPECT_EQ(get("a/b", nullptr), GetParam() ? "<failed>" : "v");
}

// What docs/crypto-constants.md tells another implementation, done here with OpenSSL alone: the
// key comes from the bytes the hex password decodes to, and the text's own bytes do not open it.
TEST_P(PlatformSecrets, AStoredSecretOpensByTheDocumentedRecipe)
{
    ASSERT_TRUE(PlatformStoreSecret("documented", "the secret", kPassword));
    std::vector<uint8_t> sealed;
    ASSERT_TRUE(Utils::base64Decode(get("documented", nullptr), sealed));
    // That is a 16-byte IV, one cipher block for the 10-byte value with its padding, and a 32-byte
    // tag.
    ASSERT_EQ(sealed.size(), 16u + 16u + 32u);

    // Derives k from the password with PBKDF2, expands it into two keys, checks the tag and only
    // then decrypts. It returns false if the tag does not match, leaving clear as it was, or if
    // the cipher rejects the data.
    auto opens = [&sealed](const std::vector<uint8_t>& password, std::string& clear) {
        uint8_t k[32];
        uint8_t encryption[32];
        uint8_t authentication[32];
        const std::string salt = CryptoConstants::KEY_DERIVATION_SALT;
        EXPECT_EQ(PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(password.data()),
                                         static_cast<int>(password.size()),
                                         reinterpret_cast<const unsigned char*>(salt.data()),
                                         static_cast<int>(salt.size()), 15000, sizeof(k), k),
                  1);
        // Both keys come from the same k and differ only through the label given to HKDF, so
        // swapping the labels would break the tag check.
        for (auto [label, out] : {std::pair{CryptoConstants::SECRET_ENCRYPTION_KEY_LABEL, encryption},
                                  std::pair{CryptoConstants::SECRET_AUTHENTICATION_KEY_LABEL, authentication}})
        {
            size_t length = 32;
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
            EXPECT_TRUE(EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
                        EVP_PKEY_CTX_set1_hkdf_key(ctx, k, sizeof(k)) == 1 &&
                        EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(label),
                                                    static_cast<int>(strlen(label))) == 1 &&
                        EVP_PKEY_derive(ctx, out, &length) == 1);
            EVP_PKEY_CTX_free(ctx);
        }
        const size_t body = sealed.size() - 32;
        uint8_t tag[32];
        unsigned int tagLength = 0;
        // The tag covers the IV as well as the ciphertext, here the first 64 - 32 = 32 bytes.
        HMAC(EVP_sha256(), authentication, sizeof(authentication), sealed.data(), body, tag, &tagLength);
        if (CRYPTO_memcmp(tag, sealed.data() + body, sizeof(tag)) != 0)
            return false;
        // Sized by IV plus ciphertext, the buffer leaves the spare block that EVP_DecryptUpdate
        // may need.
        std::vector<uint8_t> out(body);
        int written = 0;
        int last = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        const bool ok =
            EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, encryption, sealed.data()) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &written, sealed.data() + 16, static_cast<int>(body - 16)) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + written, &last) == 1;
        EVP_CIPHER_CTX_free(ctx);
        // Both lengths count: OpenSSL holds back the last block until the padding is checked, so
        // for this value written is 0 and last is 10.
        clear.assign(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(written + last));
        return ok;
    };
    std::string clear;
    EXPECT_TRUE(opens({0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}, clear));
    EXPECT_EQ(clear, "the secret");
    const std::string text = kPassword;
    // The 12 characters themselves, starting with 0x30 for the digit 0, give a different key from
    // the six bytes they spell.
    EXPECT_FALSE(opens(std::vector<uint8_t>(text.begin(), text.end()), clear));
}

// A secret that could not be removed is not reported removed.
TEST_P(PlatformSecrets, ASecretThatCannotBeDeletedIsNotReportedDeleted)
{
    if (!GetParam())
        GTEST_SKIP() << "the file form names its file after the secret";
    // A directory in the file's place defeats deletion even when the tests run as root, which
    // permission bits would not do.
    ASSERT_EQ(mkdir(dir.file("tavric_stuck.secret").c_str(), 0700), 0);
    EXPECT_FALSE(PlatformDeleteSecret("stuck"));
    EXPECT_TRUE(PlatformDeleteSecret("never stored"));
}

// The private form alone has limits and a directory of its own.
class PrivateSecretDirectory : public PlatformSecrets
{};

TEST_P(PrivateSecretDirectory, KeepsItsLimitsAndRefusesADirectoryOthersCanRead)
{
    // Names may have 512 characters and values 4096; one more of either is refused, as is an empty
    // name.
    const std::string longest(512, 'n');
    EXPECT_TRUE(PlatformStoreSecret(longest.c_str(), "v", nullptr));
    EXPECT_FALSE(PlatformStoreSecret((longest + "n").c_str(), "v", nullptr));
    EXPECT_FALSE(PlatformDeleteSecret((longest + "n").c_str()));
    EXPECT_FALSE(PlatformStoreSecret("", "v", nullptr));
    const std::string largest(4096, 'v');
    EXPECT_TRUE(PlatformStoreSecret("large", largest.c_str(), nullptr));
    EXPECT_EQ(get("large", nullptr), largest);
    EXPECT_FALSE(PlatformStoreSecret("large", (largest + "v").c_str(), nullptr));

    // Mode 0750 lets the group read the directory. From then on the store refuses to read or write
    // there, although the secret it stored earlier is still in place.
    ASSERT_EQ(chmod(privateDirectory().c_str(), 0750), 0);
    EXPECT_EQ(get("large", nullptr), "<failed>");
    EXPECT_FALSE(PlatformStoreSecret("large", "v", nullptr));
}

// The derived fixture is a suite of its own, so the tests of PlatformSecrets are not repeated here
// and only the private form runs.
INSTANTIATE_TEST_SUITE_P(BackEnd, PrivateSecretDirectory, ::testing::Values(false));

INSTANTIATE_TEST_SUITE_P(BackEnds, PlatformSecrets, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "WorkingDirectoryFiles" : "PrivateDirectory";
});

// Without the tag about one wrong key in 256 would pass the padding check and give garbage.
TEST(PlatformSecretSealing, NoWrongKeyOpensASealedValueAndNoChangedByteIsAccepted)
{
    uint8_t key[32];
    ASSERT_EQ(RAND_bytes(key, sizeof(key)), 1);
    const std::string sealed = PlatformSecretSealing::seal(key, "a value of some length");
    std::string clear;
    ASSERT_EQ(PlatformSecretSealing::open(key, sealed, clear), PlatformSecretSealing::srOk);
    EXPECT_EQ(clear, "a value of some length");

    int opened = 0;
    // If padding were the only check, about 10000 / 256, or 39, of these keys would seem to work.
    // Demanding zero therefore tests the tag.
    for (int i = 0; i < 10000; ++i)
    {
        uint8_t wrong[32];
        ASSERT_EQ(RAND_bytes(wrong, sizeof(wrong)), 1);
        opened += PlatformSecretSealing::open(wrong, sealed, clear) == PlatformSecretSealing::srOk ? 1 : 0;
    }
    EXPECT_EQ(opened, 0);

    std::vector<uint8_t> bytes;
    ASSERT_TRUE(Utils::base64Decode(sealed, bytes));
    // In the layout above, the 22-byte value seals to 16 + 32 + 32 = 80 bytes. The offsets 0, 20,
    // 47 and 79 then hit the IV, the ciphertext, its last byte and the tag's last byte, and
    // flipping one bit at each must be refused.
    for (size_t at : {size_t{0}, size_t{20}, bytes.size() - 33, bytes.size() - 1})
    {
        std::vector<uint8_t> changed = bytes;
        changed[at] ^= 0x01;
        EXPECT_EQ(PlatformSecretSealing::open(key, Utils::base64Encode(changed.data(), changed.size()), clear),
                  PlatformSecretSealing::srRefused)
            << at;
    }
    EXPECT_EQ(PlatformSecretSealing::open(key, "not base64 !", clear), PlatformSecretSealing::srBadBase64);
    // Valid base64 that is cut to 40 bytes cannot hold an IV, a block and a tag, and it is
    // reported as refused, not as bad base64.
    EXPECT_EQ(PlatformSecretSealing::open(key, Utils::base64Encode(bytes.data(), 40), clear),
              PlatformSecretSealing::srRefused);
}
