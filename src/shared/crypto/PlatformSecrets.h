#pragma once

// Small named secrets of the engine, kept by the platform. A secret lives in the user's private
// secrets directory or, with file secrets on (TAVRIC_PLATFORM_USE_FILE_SECRETS), in the file
// "tavric_<name>.secret" of the working directory. With a hex password the value is stored
// sealed: AES-256-CBC with an HMAC-SHA256 tag that is checked before anything is decrypted, all
// base64 encoded (docs/crypto-constants.md). Files are written 0600 through a temporary file and
// a rename, and no link is followed when they are written, read or removed.

#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/base/LibraryIdentity.h"

// Empty values are refused: neither the file form nor a sealed value could give them back.
bool PlatformStoreSecret(const char* name, const char* value, const char* passwordHex);
// On success *value is a new text the caller frees with free(); on failure it is null.
bool PlatformGetSecret(const char* name, char** value, const char* passwordHex);
bool PlatformDeleteSecret(const char* name);

// The working-directory file form. A name holding "/" is refused; deleting a missing secret is true.
bool PlatformStoreSecret_File(const char* name, const char* value);
bool PlatformGetSecret_File(const char* name, char** value);
bool PlatformDeleteSecret_File(const char* name);

// The private-directory form: $XDG_DATA_HOME (else $HOME/.local/share) / kTavricReverseDomainId
// / "secrets", mode 0700 and owned by the effective user, one file per secret named by the SHA-256
// of the secret's name. Names of 1 to 512 bytes, values up to 4096; deleting a missing secret is true.
bool PlatformSecrets_DispatchStore(const char* name, const char* value);
bool PlatformSecrets_DispatchGet(const char* name, char** value);
bool PlatformSecrets_DispatchDelete(const char* name);

inline constexpr size_t kPlatformSecretMaxNameBytes = 512;
inline constexpr size_t kPlatformSecretMaxValueBytes = 4096;

// The sealed form under a 32-byte key derived from the password; exposed for tests and fuzzing.
namespace PlatformSecretSealing
{
    enum Result_t
    {
        srOk,
        srBadBase64,
        srRefused // too short, misshapen, wrong tag or bad padding
    };

    // Base64 of IV || ciphertext || tag; "" when encryption fails.
    std::string seal(const uint8_t* key, const std::string& clear);
    Result_t open(const uint8_t* key, const std::string& stored, std::string& clear);
}
