#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "shared/CryptoTestSupport.h"
#include "shared/base/Platform.h"
#include "shared/crypto/Crypto.h"
#include "shared/crypto/PlatformSecrets.h"
#include "shared/util/UtilsHttp.h"

namespace
{
    constexpr const char* kPassword = "0A1B2C3D4E5F";

    // One back end at a time: the working directory of a private folder, or a private data home.
    class PlatformSecrets : public ::testing::TestWithParam<bool>
    {
    protected:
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
            ASSERT_EQ(chdir(_previousDirectory), 0);
        }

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
        return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
    }
}

TEST_P(PlatformSecrets, RoundTripsWithAndWithoutPasswordAndOnlyWithTheSamePassword)
{
    ASSERT_TRUE(PlatformStoreSecret("plain", "value one", nullptr));
    EXPECT_EQ(get("plain", ""), "value one");
    ASSERT_TRUE(PlatformStoreSecret("plain", "replaced", ""));
    EXPECT_EQ(get("plain", nullptr), "replaced");

    ASSERT_TRUE(PlatformStoreSecret("sealed", "the secret", kPassword));
    EXPECT_EQ(get("sealed", kPassword), "the secret");
    // Stored sealed: the clear value is nowhere in the stored text.
    EXPECT_EQ(get("sealed", nullptr).find("secret"), std::string::npos);
    EXPECT_EQ(get("sealed", "0A1B2C3D4E5E"), "<failed>");
    EXPECT_TRUE(log.logger.saw("decrypt: transform failed"));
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
    EXPECT_TRUE(PlatformDeleteSecret("never stored"));
}

TEST_P(PlatformSecrets, FilesArePrivateAndNamesCannotLeaveTheDirectory)
{
    const mode_t previousMask = umask(0);
    ASSERT_TRUE(PlatformStoreSecret("abc", "value", nullptr));
    umask(previousMask);
    const std::string file =
        GetParam() ? dir.file("tavric_abc.secret")
                   : privateDirectory() + "/" + "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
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
    EXPECT_TRUE(S_ISREG(modeOf(file)));
    EXPECT_EQ(get("abc", nullptr), "new value");
    EXPECT_EQ(CryptoTest::readFile(target), std::vector<uint8_t>({'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd'}));

    // In the file form a name is part of a path; elsewhere it is only hashed.
    EXPECT_EQ(PlatformStoreSecret("a/b", "v", nullptr), !GetParam());
    EXPECT_EQ(PlatformStoreSecret("../a", "v", nullptr), !GetParam());
    EXPECT_EQ(get("a/b", nullptr), GetParam() ? "<failed>" : "v");
}

// The private form alone has limits and a directory of its own.
class PrivateSecretDirectory : public PlatformSecrets
{};

TEST_P(PrivateSecretDirectory, KeepsItsLimitsAndRefusesADirectoryOthersCanRead)
{
    const std::string longest(512, 'n');
    EXPECT_TRUE(PlatformStoreSecret(longest.c_str(), "v", nullptr));
    EXPECT_FALSE(PlatformStoreSecret((longest + "n").c_str(), "v", nullptr));
    EXPECT_FALSE(PlatformDeleteSecret((longest + "n").c_str()));
    EXPECT_FALSE(PlatformStoreSecret("", "v", nullptr));
    const std::string largest(4096, 'v');
    EXPECT_TRUE(PlatformStoreSecret("large", largest.c_str(), nullptr));
    EXPECT_EQ(get("large", nullptr), largest);
    EXPECT_FALSE(PlatformStoreSecret("large", (largest + "v").c_str(), nullptr));

    ASSERT_EQ(chmod(privateDirectory().c_str(), 0750), 0);
    EXPECT_EQ(get("large", nullptr), "<failed>");
    EXPECT_FALSE(PlatformStoreSecret("large", "v", nullptr));
}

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
    for (int i = 0; i < 10000; ++i)
    {
        uint8_t wrong[32];
        ASSERT_EQ(RAND_bytes(wrong, sizeof(wrong)), 1);
        opened += PlatformSecretSealing::open(wrong, sealed, clear) == PlatformSecretSealing::srOk ? 1 : 0;
    }
    EXPECT_EQ(opened, 0);

    std::vector<uint8_t> bytes;
    ASSERT_TRUE(Utils::base64Decode(sealed, bytes));
    for (size_t at : {size_t{0}, size_t{20}, bytes.size() - 33, bytes.size() - 1})
    {
        std::vector<uint8_t> changed = bytes;
        changed[at] ^= 0x01;
        EXPECT_EQ(PlatformSecretSealing::open(key, Utils::base64Encode(changed.data(), changed.size()), clear),
                  PlatformSecretSealing::srRefused)
            << at;
    }
    EXPECT_EQ(PlatformSecretSealing::open(key, "not base64 !", clear), PlatformSecretSealing::srBadBase64);
    EXPECT_EQ(PlatformSecretSealing::open(key, Utils::base64Encode(bytes.data(), 40), clear),
              PlatformSecretSealing::srRefused);
}
