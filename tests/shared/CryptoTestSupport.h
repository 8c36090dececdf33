/*
 * Builds keys and X.509 certificates in memory with OpenSSL, damages them in chosen ways, and
 * supplies the fixtures around them: a recording logger, a self-removing directory, and file, hex
 * and shell helpers. A key from one of the makers goes into issue(), which signs a certificate for
 * it and leaves both, with their PEM text, in an Issued. That Issued can then sign the next one,
 * which is how Chain grows from root to leaf. The damaging helpers return altered PEM text and
 * leave their argument as it was. State lives in each object, except that LoggerScope swaps the
 * global g_logger.
 */
#pragma once

// Throwaway keys and certificates made at test time, a logger that keeps its lines, and a
// private temporary directory.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "shared/base/Logger.h"

// A macro and not a function because va_start has to run inside the variadic method itself, naming
// its last fixed parameter. It expects _lock and _lines in scope. Formatting happens before the
// lock is taken, and text beyond 8191 characters is cut off.
#define CRYPTO_TEST_LOG_INTO(tag, format)                                                                              \
    do                                                                                                                 \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, format);                                                                                        \
        char line[8192];                                                                                               \
        vsnprintf(line, sizeof(line), format, args);                                                                   \
        va_end(args);                                                                                                  \
        std::lock_guard<std::mutex> guard(_lock);                                                                      \
        _lines.push_back(std::string(tag) + ": " + line);                                                              \
    } while (0)

namespace CryptoTest
{
    // The level is not recorded: all five methods store the same "tag: message" form, so a test
    // can tell lines apart by tag and text only.
    class CapturingLogger : public ILogger
    {
    public:
        void d(const char* tag, const char* format, ...) override { CRYPTO_TEST_LOG_INTO(tag, format); }
        void i(const char* tag, const char* format, ...) override { CRYPTO_TEST_LOG_INTO(tag, format); }
        void w(const char* tag, const char* format, ...) override { CRYPTO_TEST_LOG_INTO(tag, format); }
        void e(const char* tag, const char* format, ...) override { CRYPTO_TEST_LOG_INTO(tag, format); }
        void f(const char* tag, const char* format, ...) override { CRYPTO_TEST_LOG_INTO(tag, format); }

        // Plain substring search over the stored form, so the tag can be part of the text:
        // d("tls", "code %d", 5) is found by "code 5" and by "tls: code". An empty text matches as
        // soon as one line exists.
        bool saw(const std::string& text)
        {
            std::lock_guard<std::mutex> guard(_lock);
            for (const auto& line : _lines)
                if (line.find(text) != std::string::npos)
                    return true;
            return false;
        }

        // Counts matching lines, not occurrences: a line holding the text twice adds one.
        int count(const std::string& text)
        {
            std::lock_guard<std::mutex> guard(_lock);
            int n = 0;
            for (const auto& line : _lines)
                n += line.find(text) != std::string::npos ? 1 : 0;
            return n;
        }

        void reset()
        {
            std::lock_guard<std::mutex> guard(_lock);
            _lines.clear();
        }

    private:
        // Guards _lines against threads logging while the test reads. It is not recursive, so a
        // method holding it must not call another one that locks.
        std::mutex _lock;
        std::vector<std::string> _lines;
    };

    // Installs a capturing logger for the scope of a test.
    class LoggerScope
    {
    public:
        // The body runs after both members are built, so g_logger is never pointed at an
        // unconstructed logger.
        LoggerScope() : _previous(g_logger) { g_logger = &logger; }
        // Runs before the logger member is destroyed, so g_logger stops pointing at it in time.
        // Nested scopes must end in reverse order for the right logger to come back.
        ~LoggerScope() { g_logger = _previous; }
        CapturingLogger logger;

    private:
        ILogger* _previous;
    };

    // The caller owns the result; passing it to issue() hands that ownership to the Issued.
    inline EVP_PKEY* makeEcKey() { return EVP_EC_gen("P-256"); }

    inline EVP_PKEY* makeRsaKey() { return EVP_RSA_gen(2048); }

    // An RSA key of 2048 bits made of three primes.
    inline EVP_PKEY* makeThreePrimeRsaKey()
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY* key = nullptr;
        // The calls depend on each other in this order, and the first failure skips the rest, so
        // key stays null and is returned that way.
        if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) == 1 &&
            EVP_PKEY_CTX_set_rsa_keygen_primes(ctx, 3) == 1)
            EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
        return key;
    }

    inline void addExtension(X509* certificate, X509* issuer, int nid, const char* value)
    {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        // X509_add_ext stores a copy, at the end because of the -1, so the extension made here
        // still has to be freed.
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }

    // Owns both pointers and frees them once, so it is passed by reference and not copied. An
    // Issued that was never filled is fine to destroy, as both frees accept null.
    struct Issued
    {
        X509* certificate = nullptr;
        EVP_PKEY* key = nullptr;
        std::string certificatePem;
        std::string keyPem;
        ~Issued()
        {
            X509_free(certificate);
            EVP_PKEY_free(key);
        }
    };

    inline std::string pemOf(X509* certificate)
    {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, certificate);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        // The data belongs to the BIO, so it is copied out before BIO_free.
        std::string text(data, static_cast<size_t>(length));
        BIO_free(bio);
        return text;
    }

    inline std::string pemOfKey(EVP_PKEY* key)
    {
        BIO* bio = BIO_new(BIO_s_mem());
        // With no cipher, password or callback given, the key is written unencrypted.
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        std::string text(data, static_cast<size_t>(length));
        BIO_free(bio);
        return text;
    }

    // The PEM text of `key` with one bit of its private part changed (an EC key's scalar, an RSA
    // key's private exponent, or the part named) and its public part kept, as one changed
    // character of its text leaves it: its certificate still matches it.
    inline std::string pemWithChangedPrivatePart(EVP_PKEY* key, const char* part = nullptr)
    {
        if (part == nullptr)
            part = EVP_PKEY_is_a(key, "RSA") ? OSSL_PKEY_PARAM_RSA_D : OSSL_PKEY_PARAM_PRIV_KEY;
        OSSL_PARAM* params = nullptr;
        BIGNUM* value = nullptr;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, EVP_PKEY_get0_type_name(key), nullptr);
        EVP_PKEY* changed = nullptr;
        // Exports the key's parts, flips bit 1 of the chosen one, writes it back into the same
        // buffer and rebuilds a key from the result. Bit 0 is left alone so that an odd number, as
        // an RSA exponent is, stays odd: 5 (101) becomes 7 (111), and 7 becomes 5.
        if (EVP_PKEY_todata(key, EVP_PKEY_KEYPAIR, &params) == 1 &&
            OSSL_PARAM_get_BN(OSSL_PARAM_locate(params, part), &value) == 1 &&
            (BN_is_bit_set(value, 1) ? BN_clear_bit(value, 1) : BN_set_bit(value, 1)) == 1 &&
            OSSL_PARAM_set_BN(OSSL_PARAM_locate(params, part), value) == 1 && EVP_PKEY_fromdata_init(ctx) == 1)
        {
            EVP_PKEY_fromdata(ctx, &changed, EVP_PKEY_KEYPAIR, params);
        }
        // An empty string tells the caller that one of the steps failed.
        const std::string pem = changed != nullptr ? pemOfKey(changed) : std::string();
        EVP_PKEY_free(changed);
        EVP_PKEY_CTX_free(ctx);
        BN_clear_free(value);
        OSSL_PARAM_free(params);
        return pem;
    }

    // The PEM text of an EC certificate whose public point has the last byte of its y changed, so
    // that it lies off its curve; the rest of the certificate reads as before.
    inline std::string certificatePemWithPointOffItsCurve(X509* certificate)
    {
        // Room for an uncompressed point, one format byte and then x and y: 1 + 32 + 32 = 65 bytes
        // for P-256, and up to 66 bytes per coordinate in general.
        unsigned char point[133];
        size_t pointLength = 0;
        unsigned char* der = nullptr;
        const int derLength = i2d_X509(certificate, &der);
        std::string bytes(reinterpret_cast<const char*>(der), derLength > 0 ? static_cast<size_t>(derLength) : 0);
        OPENSSL_free(der);
        if (EVP_PKEY_get_octet_string_param(X509_get0_pubkey(certificate), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                            sizeof(point), &pointLength) != 1)
            return std::string();
        // The certificate's DER carries the encoded point byte for byte, so a search finds it
        // without parsing.
        const size_t at = bytes.find(std::string(reinterpret_cast<const char*>(point), pointLength));
        if (at == std::string::npos)
            return std::string();
        // Only one bit changes and no length does, so the DER still parses. The signature is not
        // made again and no longer covers these bytes.
        bytes[at + pointLength - 1] ^= 1;
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio(bio, "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<long>(bytes.size()));
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        std::string text(data, static_cast<size_t>(length));
        BIO_free(bio);
        return text;
    }

    // A certificate for `key` with the subject given as /K=V/K=V, signed by the issuer (self when null),
    // with the subject alternative names given ("IP:127.0.0.1,DNS:device"), if any.
    inline void issue(Issued& out, EVP_PKEY* key, const char* subject, const Issued* issuer, bool ca,
                      long notBeforeDays = -1, long notAfterDays = 2, long serial = 1,
                      const char* subjectAltNames = nullptr)
    {
        // out takes over the key and frees it in its destructor, so one key must not be given to
        // two Issued objects without an extra reference.
        out.key = key;
        X509* certificate = X509_new();
        // The field counts from zero, so 2 means version 3, the one that allows extensions.
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
        // Days are counted from now, as the time argument is null. The defaults run from yesterday
        // to the day after tomorrow; a negative notAfterDays gives an expired certificate.
        X509_time_adj_ex(X509_getm_notBefore(certificate), static_cast<int>(notBeforeDays), 0, nullptr);
        X509_time_adj_ex(X509_getm_notAfter(certificate), static_cast<int>(notAfterDays), 0, nullptr);
        X509_set_pubkey(certificate, key);

        X509_NAME* name = X509_NAME_new();
        // Skips the leading slash, which the subject must have: "/C=US/CN=node" yields "C=US" and
        // "CN=node". A value cannot contain a slash itself.
        std::stringstream parts(subject + 1);
        std::string part;
        while (std::getline(parts, part, '/'))
        {
            // Splits at the first equals sign, so the value may contain more of them.
            const size_t equals = part.find('=');
            X509_NAME_add_entry_by_txt(name, part.substr(0, equals).c_str(), MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(part.c_str() + equals + 1), -1, -1, 0);
        }
        X509_set_subject_name(certificate, name);
        X509_set_issuer_name(certificate, issuer != nullptr ? X509_get_subject_name(issuer->certificate) : name);
        X509_NAME_free(name);
        X509* issuerCertificate = issuer != nullptr ? issuer->certificate : certificate;
        addExtension(certificate, issuerCertificate, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
        if (ca)
            addExtension(certificate, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
        if (subjectAltNames != nullptr)
            addExtension(certificate, issuerCertificate, NID_subject_alt_name, subjectAltNames);
        // Has to follow every change to the certificate's fields, since the signature covers them
        // all.
        X509_sign(certificate, issuer != nullptr ? issuer->key : key, EVP_sha256());
        out.certificate = certificate;
        out.certificatePem = pemOf(certificate);
        out.keyPem = pemOfKey(key);
    }

    // Root, intermediate and leaf; the leaf's text with its chain is leaf + intermediate + root.
    struct Chain
    {
        Issued root, intermediate, leaf;
        Chain()
        {
            // Each certificate needs its issuer already filled in, so the order is root,
            // intermediate, leaf.
            issue(root, makeEcKey(), "/CN=test root", nullptr, true);
            issue(intermediate, makeEcKey(), "/CN=test intermediate", &root, true);
            issue(leaf, makeEcKey(), "/C=US/CN=node", &intermediate, false);
        }
        std::string leafWithChain() const
        {
            return leaf.certificatePem + intermediate.certificatePem + root.certificatePem;
        }
    };

    class TempDir
    {
    public:
        TempDir()
        {
            char pattern[] = "/tmp/tavric-crypto-XXXXXX";
            // mkdtemp replaces the X characters in place, which is why the pattern is a writable
            // array and not a literal pointer.
            _path = mkdtemp(pattern);
        }
        ~TempDir() { std::filesystem::remove_all(_path); }
        const std::string& path() const { return _path; }
        std::string file(const std::string& name) const { return _path + "/" + name; }

        std::string write(const std::string& name, const std::string& content) const
        {
            // The temporary stream closes at the end of this statement, so the content is flushed
            // before the path is returned.
            std::ofstream(file(name), std::ios::binary) << content;
            return file(name);
        }

    private:
        std::string _path;
    };

    // A file that cannot be opened gives an empty vector, the same as an empty file.
    inline std::vector<uint8_t> readFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    inline std::vector<uint8_t> fromHex(const std::string& hex)
    {
        std::vector<uint8_t> bytes;
        // Takes two digits at a time and drops an odd last one: "0aff1" gives 0x0a and 0xff. A
        // pair that does not start with a hex digit makes std::stoul throw.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        return bytes;
    }

    // Runs a shell command line and returns its standard output (tests build the line themselves).
    inline std::string run(const std::string& command, int* status = nullptr)
    {
        FILE* pipe = popen(command.c_str(), "r");
        std::string output;
        char buffer[4096];
        size_t n = 0;
        // Reads to the end before pclose, so a command with much output neither blocks on a full
        // pipe nor loses its reader.
        while (pipe != nullptr && (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            output.append(buffer, n);
        // This is the raw wait status and not the exit code: on Linux, exit 3 arrives as 768, to
        // be read with WEXITSTATUS. It is -1 when the pipe could not be opened.
        const int rc = pipe != nullptr ? pclose(pipe) : -1;
        if (status != nullptr)
            *status = rc;
        return output;
    }
}
