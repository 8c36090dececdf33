// A platform secret's file as the file form reads it back, then opened as a sealed value. The
// first input byte chooses what the rest is: 0 the file's text; 1 a value the target seals and
// stores first; 2 IV and ciphertext that the target tags correctly, so the decryption behind the
// tag is reached. A read gives the file's text up to its first zero byte; a value opens only when
// its tag is right, and a stored value reads back and opens as itself.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "shared/crypto/CryptoConstants.h"
#include "shared/crypto/PlatformSecrets.h"
#include "shared/util/UtilsHttp.h"

namespace
{
    const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

    // The file form works in the working directory: a private one below the temporary directory,
    // made once and removed when the run ends. Each input enters it and leaves it again, since
    // libFuzzer reads its corpus and writes its finds by paths relative to where it started.
    class PrivateDirectory
    {
    public:
        PrivateDirectory() : _previous(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
        {
            const std::string& directory = path();
            FUZZ_CHECK(_previous >= 0 && !directory.empty() && chdir(directory.c_str()) == 0);
        }
        ~PrivateDirectory()
        {
            FUZZ_CHECK(fchdir(_previous) == 0);
            close(_previous);
        }
        PrivateDirectory(const PrivateDirectory&) = delete;
        PrivateDirectory& operator=(const PrivateDirectory&) = delete;

    private:
        class Scratch
        {
        public:
            Scratch()
            {
                std::error_code error;
                std::string made = (std::filesystem::temp_directory_path(error) / "tavric-fuzz-secret-XXXXXX").string();
                if (!error && mkdtemp(made.data()) != nullptr)
                    path = made;
            }
            ~Scratch()
            {
                std::error_code ignored;
                if (!path.empty())
                    std::filesystem::remove_all(path, ignored);
            }
            Scratch(const Scratch&) = delete;
            Scratch& operator=(const Scratch&) = delete;

            std::string path;
        };

        static const std::string& path()
        {
            static const Scratch scratch;
            return scratch.path;
        }

        const int _previous;
    };

    std::string readBack(const std::string& fileText)
    {
        {
            std::ofstream file("tavric_fuzz.secret", std::ios::binary | std::ios::trunc);
            file.write(fileText.data(), static_cast<std::streamsize>(fileText.size()));
        }
        char* value = nullptr;
        const bool read = PlatformGetSecret_File("fuzz", &value);
        FUZZ_CHECK(read == (!fileText.empty()));
        std::string text = read ? value : "";
        free(value);
        FUZZ_CHECK(text == fileText.substr(0, fileText.find('\0')));
        return text;
    }

    std::string tagged(const uint8_t* data, size_t size)
    {
        uint8_t authentication[32];
        size_t length = sizeof(authentication);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
        const char* label = CryptoConstants::SECRET_AUTHENTICATION_KEY_LABEL;
        FUZZ_CHECK(ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                   EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
                   EVP_PKEY_CTX_set1_hkdf_key(ctx, kKey, sizeof(kKey)) == 1 &&
                   EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(label),
                                               static_cast<int>(strlen(label))) == 1 &&
                   EVP_PKEY_derive(ctx, authentication, &length) == 1);
        EVP_PKEY_CTX_free(ctx);
        std::vector<uint8_t> sealed(data, data + size);
        sealed.resize(size + 32);
        unsigned int tagLength = 0;
        FUZZ_CHECK(HMAC(EVP_sha256(), authentication, sizeof(authentication), data, size, sealed.data() + size,
                        &tagLength) != nullptr);
        return Utils::base64Encode(sealed.data(), sealed.size());
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    const PrivateDirectory inPrivateDirectory;
    Fuzz::InputReader input(data, size);
    const uint8_t mode = input.byte() % 3;
    const std::string rest(reinterpret_cast<const char*>(input.rest()), input.restSize());
    std::string clear;
    if (mode == 0)
    {
        const std::string text = readBack(rest);
        if (PlatformSecretSealing::open(kKey, text, clear) == PlatformSecretSealing::srOk)
            FUZZ_CHECK(!clear.empty());
    }
    else if (mode == 1)
    {
        const std::string sealed = PlatformSecretSealing::seal(kKey, rest);
        FUZZ_CHECK(!sealed.empty());
        FUZZ_CHECK(readBack(sealed) == sealed);
        const bool opened = PlatformSecretSealing::open(kKey, sealed, clear) == PlatformSecretSealing::srOk;
        FUZZ_CHECK(opened == !rest.empty());
        FUZZ_CHECK(clear == rest);
    }
    else
    {
        const PlatformSecretSealing::Result_t result =
            PlatformSecretSealing::open(kKey, tagged(input.rest(), input.restSize()), clear);
        FUZZ_CHECK(result != PlatformSecretSealing::srBadBase64);
        FUZZ_CHECK(clear.size() + 16 <= input.restSize() || clear.empty());
    }
    return 0;
}
