#pragma once

// Values the wire and file formats leave to the implementation. Every node of a deployment
// must hold the same ones; docs/crypto-constants.md records them for other implementations.
namespace CryptoConstants
{
    // PBKDF2 salt of every key derived from a password or passphrase (36 ASCII bytes).
    inline constexpr char KEY_DERIVATION_SALT[] = "cf4daed0-9610-458b-a87f-03ce84609af9";

    // Appended to the passphrase before the deterministic byte stream is derived (36 ASCII bytes).
    inline constexpr char PASSPHRASE_STREAM_SUFFIX[] = "45157b14-0138-4405-8484-1b5a50e130ba";

    // Default key baseline of certificate-store files (64 bytes as hex). Stored files need it,
    // so it never changes; a deployment may set its own through the store's setting.
    inline constexpr char CERTSTORE_KEY_BASELINE_HEX[] =
        "F9AE12EB6820C606CCBDE8B2027AD20E68589A4A98D368558C349BD4CFCB1DE7"
        "8CC46DE9FF88D48FF7DB89650E46170A3FD3769A1837DA7BB474D48DA131246D";

    // HKDF-SHA256 labels that split a platform secret's password key into its encryption and
    // authentication keys.
    inline constexpr char SECRET_ENCRYPTION_KEY_LABEL[] = "tavric platform secret encryption";
    inline constexpr char SECRET_AUTHENTICATION_KEY_LABEL[] = "tavric platform secret authentication";

    inline constexpr int KEY_DERIVATION_ITERATIONS = 15000;
    inline constexpr int PASSPHRASE_BLOCK_ITERATIONS = 10000;
}
