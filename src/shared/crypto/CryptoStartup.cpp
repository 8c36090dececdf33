// Start and end of the crypto layer, the switch to a FIPS provider, and TLS contexts.

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "shared/base/Logger.h"
#include "shared/crypto/Crypto.h"

namespace
{
    constexpr const char* DEFAULT_FIPS_CURVES = "secp521r1:secp384r1:secp256r1";
    constexpr const char* DEFAULT_FIPS_CIPHERS = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";
}

namespace Crypto
{
    // Process-wide state of the layer, written only while no other thread uses it.
    bool _initCalled = false;
    // Kept apart from _initCalled, so that a failed switch to FIPS leaves the layer initialized
    // but not ok: a repeated initialize() then returns false and does not start over.
    bool _initOk = false;
    // Set by the first setFipsEngine() call that finds the layer ok, and left set by
    // deinitialize(), so a provider can be chosen once per process even if that one try fails.
    bool _hasSetProviderBeenCalled = false;
    bool _isCryptoProviderFips = false;
    // Null until initialize() makes an empty list, and null again after deinitialize().
    std::unique_ptr<std::vector<std::string>> _systemCaBundles;
    std::string _fipsCryptoProviderPath;
    std::string _fipsCurves = DEFAULT_FIPS_CURVES;
    std::string _fipsCiphers = DEFAULT_FIPS_CIPHERS;
    // Shared by the threads that trace; hold _osslTraceBufferLock from the copy into it until the
    // line has been logged.
    char _osslTraceBuffer[1024];
    std::mutex _osslTraceBufferLock;
}

namespace
{
    constexpr const char* TAG = "Crypto";
    constexpr const char* FIPS_MODULE_FILE = "/zqv-fips.so";
    // Written by `openssl fipsinstall` next to the module; holds the module's "module-mac".
    constexpr const char* FIPS_MODULE_CONFIG_FILE = "/fipsmodule.cnf";

    // Environment variables through which OpenSSL would take configuration, modules, engines,
    // certificate locations or CPU settings from outside. initialize() removes them before its
    // first OpenSSL call, because a value that OpenSSL has already read stays in effect.
    constexpr const char* REMOVED_VARIABLES[] = {
        "OPENSSL_CONF", "OPENSSL_CONF_INCLUDE", "OPENSSL_MODULES", "OPENSSL_ENGINES", "SSL_CERT_FILE",
        "SSL_CERT_DIR", "OPENSSL_ia32cap",      "RANDFILE",        "QLOGDIR",         "OSSL_QFILTER"};

    // Builds the configuration in memory as a chain: openssl_conf names the init section, that
    // names the provider section, and that names the section which activates the module and gives
    // its path and MAC. The provider checks its own file against module-mac while loading, so both
    // values must belong to the same build of the module.
    std::string fipsConfiguration(const std::string& modulePath, const std::string& moduleMac)
    {
        std::string module = "module = @ZQV_FIPS_MODULE@";
        // The placeholder must stay in the text above: if find() returned npos, replace() would
        // throw std::out_of_range.
        module.replace(module.find("@ZQV_FIPS_MODULE@"), strlen("@ZQV_FIPS_MODULE@"), modulePath);
        return "openssl_conf = openssl_init\n"
               "config_diagnostics = 1\n"
               "[openssl_init]\n"
               "providers = provider_sect\n"
               "[provider_sect]\n"
               "fips = fips_sect\n"
               "[fips_sect]\n"
               "activate = 1\n"
               "conditional-errors = 1\n"
               "security-checks = 1\n" +
               module + "\n" + "module-mac = " + moduleMac + "\n";
    }

    // Returns the first module-mac value in the install file, whatever section it stands in, or an
    // empty string when the file cannot be opened or has no such line. setFipsEngine() treats the
    // empty string as a reason not to switch.
    std::string moduleMacFromInstallFile(const std::string& directory)
    {
        std::ifstream file(directory + FIPS_MODULE_CONFIG_FILE);
        std::string line;
        while (std::getline(file, line))
        {
            // Section headers and blank lines have no equals sign and are passed over.
            const size_t equals = line.find('=');
            if (equals == std::string::npos)
                continue;
            std::string name = line.substr(0, equals);
            // A name of blanks only is safe to trim: npos as the count erases everything, and npos
            // + 1 wraps to 0 in the next line.
            name.erase(0, name.find_first_not_of(" \t"));
            name.erase(name.find_last_not_of(" \t") + 1);
            if (name != "module-mac")
                continue;
            std::string value = line.substr(equals + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            // The carriage return is trimmed as well, so a file with CRLF line ends works:
            // "module-mac = AB:CD\r" gives "AB:CD".
            value.erase(value.find_last_not_of(" \t\r") + 1);
            return value;
        }
        return std::string();
    }

    // Parses the text and runs its modules in the given library context, where null means the
    // process's default one. A parse error and a module that fails to start both give false.
    bool loadConfiguration(OSSL_LIB_CTX* libraryContext, const std::string& configuration)
    {
        BIO* bio = BIO_new_mem_buf(configuration.data(), static_cast<int>(configuration.size()));
        // The CONF object carries the library context, and that is how CONF_modules_load() knows
        // where to activate the providers.
        CONF* conf = bio != nullptr ? NCONF_new_ex(libraryContext, nullptr) : nullptr;
        long errorLine = 0;
        bool ok = conf != nullptr && NCONF_load_bio(conf, bio, &errorLine) > 0;
        if (conf != nullptr && !ok)
            TAVRIC_LOGE(TAG, "NCONF_load_bio failed at line %ld of the FIPS configuration", errorLine);
        if (ok && CONF_modules_load(conf, nullptr, 0) <= 0)
        {
            TAVRIC_LOGF(TAG, "CONF_modules_load failed");
            ok = false;
        }
        // Both calls accept null, so every outcome above can leave through this one path.
        NCONF_free(conf);
        BIO_free(bio);
        return ok;
    }

    // Tries the module in a private library context, so a module that cannot load leaves the
    // process's own provider set untouched.
    bool fipsModuleLoadsPrivately(const std::string& configuration)
    {
        OSSL_LIB_CTX* probe = OSSL_LIB_CTX_new();
        if (probe == nullptr)
            return false;
        bool ok = loadConfiguration(probe, configuration);
        // The configuration has already activated the provider, so this load by name shows that it
        // is really present and returns a handle to release.
        OSSL_PROVIDER* fips = ok ? OSSL_PROVIDER_load(probe, "fips") : nullptr;
        ok = fips != nullptr;
        // The handle has to go before its library context does; null is accepted when the load
        // failed.
        OSSL_PROVIDER_unload(fips);
        OSSL_LIB_CTX_free(probe);
        return ok;
    }

    // Turns the process's default context over to the FIPS provider. A failure halfway is not
    // rolled back, so the caller has to stop using the layer when this returns false.
    bool switchDefaultContextToFips(const std::string& configuration)
    {
        // From here on OpenSSL no longer loads its default provider by itself.
        OSSL_PROVIDER_load(nullptr, "null");
        if (!loadConfiguration(nullptr, configuration))
            return false;
        if (OSSL_PROVIDER_load(nullptr, "fips") == nullptr)
        {
            TAVRIC_LOGF(TAG, "OSSL_PROVIDER_load (fips) failed");
            return false;
        }
        // The FIPS provider holds no encoders or decoders; the base provider supplies them, and
        // without it keys could not be read from PEM or DER.
        if (OSSL_PROVIDER_load(nullptr, "base") == nullptr)
        {
            TAVRIC_LOGF(TAG, "OSSL_PROVIDER_load (base) failed");
            return false;
        }
        // Makes fips=yes part of every default algorithm fetch, so a fetch that names no
        // properties cannot pick an implementation without that mark.
        if (EVP_default_properties_enable_fips(nullptr, 1) != 1)
        {
            TAVRIC_LOGF(TAG, "EVP_default_properties_enable_fips failed");
            return false;
        }
        return true;
    }

    // The context takes its own references to the certificate and the key, so the caller still
    // frees both. On failure, error names the call that failed.
    bool addCertificateAndKey(SSL_CTX* context, X509* certificate, EVP_PKEY* privateKey, std::string& error)
    {
        if (SSL_CTX_use_certificate(context, certificate) != 1)
        {
            error = "SSL_CTX_use_certificate() failed";
            return false;
        }
        // A certificate without a key is accepted and counts as success.
        if (privateKey == nullptr)
            return true;
        if (SSL_CTX_use_PrivateKey(context, privateKey) != 1)
        {
            error = "SSL_CTX_use_PrivateKey() failed";
            return false;
        }
        // Compares the key with the certificate just set, so a mismatched pair fails here and not
        // in a later handshake.
        if (SSL_CTX_check_private_key(context) != 1)
        {
            error = "SSL_CTX_check_private_key() failed";
            return false;
        }
        return true;
    }
}

namespace Crypto
{
    // The list stays owned by the layer, so the pointer is good only until deinitialize(); outside
    // the initialized span it is null.
    std::vector<std::string>* systemCaBundles() { return Crypto::_systemCaBundles.get(); }

    // Does its work once until deinitialize() is called. A repeated call returns the present state
    // and ignores the loaders it is given.
    bool initialize(void* certificateLoader, void* privateKeyLoader)
    {
        if (Crypto::_initCalled)
            return Crypto::_initOk;
        Crypto::_initCalled = true;

        for (const char* name : REMOVED_VARIABLES)
            unsetenv(name);
        // Has to be the first OpenSSL call: the library initializes itself once, and a call that
        // does so without this flag would read the system's openssl.cnf.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);

        Crypto::_isCryptoProviderFips = false;
        resetCachedCaCertificates();
        Crypto::_systemCaBundles = std::make_unique<std::vector<std::string>>();
        // The cast checks nothing, so both pointers must really be functions of type
        // CertStoreLoader_t.
        _ext_certStoreLoadCertificatePemIntoString = reinterpret_cast<CertStoreLoader_t>(certificateLoader);
        _ext_certStoreLoadPrivateKeyPemIntoString = reinterpret_cast<CertStoreLoader_t>(privateKeyLoader);
        Crypto::_initOk = true;
        return Crypto::_initOk;
    }

    // Clears _initCalled so that a later initialize() runs in full again. Pointers obtained from
    // systemCaBundles() dangle after this.
    void deinitialize()
    {
        Crypto::_initCalled = false;
        Crypto::_initOk = false;
        Crypto::_isCryptoProviderFips = false;
        Crypto::_systemCaBundles.reset();
        resetCachedCaCertificates();
    }

    bool isOk() { return Crypto::_initOk; }

    // Copies the list, so the caller keeps its own; null leaves an empty list. Before initialize()
    // the call has no effect.
    void setCaBundles(std::vector<std::string>* bundles)
    {
        if (Crypto::_systemCaBundles == nullptr)
            return;
        Crypto::_systemCaBundles->clear();
        if (bundles != nullptr)
            *Crypto::_systemCaBundles = *bundles;
    }

    std::string getCryptoEngineVersion()
    {
        const char* version = OpenSSL_version(OPENSSL_VERSION);
        return version != nullptr && version[0] != 0 ? version : "unknown";
    }

    // Checks the module in steps and switches the default context only when all of them pass. A
    // call before initialize(), or a second call, returns false and changes nothing.
    bool setFipsEngine(const char* providerDirectory, bool /*debug*/, const char* curves, const char* ciphers,
                       const char* moduleMac)
    {
        if (!Crypto::_initOk || Crypto::_hasSetProviderBeenCalled)
            return false;
        Crypto::_hasSetProviderBeenCalled = true;
        Crypto::_fipsCryptoProviderPath =
            std::string(providerDirectory != nullptr ? providerDirectory : "").substr(0, 1024);
        // Null and the empty string both select the default, for the curves here and for the
        // ciphers below.
        Crypto::_fipsCurves = curves != nullptr && curves[0] != 0 ? curves : DEFAULT_FIPS_CURVES;
        Crypto::_fipsCiphers = ciphers != nullptr && ciphers[0] != 0 ? ciphers : DEFAULT_FIPS_CIPHERS;
        Crypto::_isCryptoProviderFips = false;

        std::string directory = Crypto::_fipsCryptoProviderPath;
        // Backslashes become slashes, so "lib\\fips" in source form leads to the module path
        // "lib/fips/zqv-fips.so".
        for (char& c : directory)
            if (c == '\\')
                c = '/';
        const std::string modulePath = directory + FIPS_MODULE_FILE;
        // A MAC given by the caller wins; the install file is read only when that is null or
        // empty.
        const std::string mac =
            moduleMac != nullptr && moduleMac[0] != 0 ? moduleMac : moduleMacFromInstallFile(directory);
        const std::string configuration = fipsConfiguration(modulePath, mac);
        TAVRIC_LOGI(TAG, "loading fips module '%s'\n%s", modulePath.c_str(), configuration.c_str());

        // The private trial comes before the switch because the switch cannot be taken back: once
        // the null provider is loaded, a module that fails would leave the process without
        // algorithms.
        bool switched = false;
        if (access(modulePath.c_str(), R_OK) != 0)
            TAVRIC_LOGF(TAG, "FIPS module '%s' cannot be read", modulePath.c_str());
        else if (mac.empty())
            TAVRIC_LOGF(TAG, "no module-mac for the FIPS module: give it or install '%s%s'", directory.c_str(),
                        FIPS_MODULE_CONFIG_FILE);
        else if (!fipsModuleLoadsPrivately(configuration))
            TAVRIC_LOGF(TAG, "FIPS module '%s' does not load", modulePath.c_str());
        else
            switched = switchDefaultContextToFips(configuration);

        // Crypto requested in FIPS mode must not run in any other: the layer reports itself failed.
        if (!switched)
            Crypto::_initOk = false;
        // createSslCtx() reads this flag to choose between its two sets of rules, so it is true
        // only after a complete switch.
        Crypto::_isCryptoProviderFips = switched;
        return Crypto::_isCryptoProviderFips;
    }

    bool isFips140Validated() { return Crypto::_isCryptoProviderFips; }

    // Returns a context for the caller to free with SSL_CTX_free(), or null when any setting is
    // refused, so no context with partial limits gets out.
    SSL_CTX* createSslCtx(const SSL_METHOD* method)
    {
        SSL_CTX* context = SSL_CTX_new(method);
        if (context == nullptr)
            return nullptr;
        if (!Crypto::_isCryptoProviderFips)
        {
            // Config loading is off, so no system-wide minimum applies: peers speak 1.2 and 1.3.
            if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1)
            {
                TAVRIC_LOGE(TAG, "SSL_CTX_set_min_proto_version failed");
                SSL_CTX_free(context);
                return nullptr;
            }
            return context;
        }

        // The checks stop at the first failure. With 1.3 as the minimum, the ciphersuites call is
        // enough, since it governs TLS 1.3 and the older cipher list is not used.
        const char* failure = nullptr;
        if (SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) != 1)
            failure = "SSL_CTX_set_min_proto_version failed";
        else if (SSL_CTX_set1_curves_list(context, Crypto::_fipsCurves.c_str()) != 1)
            failure = "SSL_CTX_set1_curves_list failed";
        else if (SSL_CTX_set_ciphersuites(context, Crypto::_fipsCiphers.c_str()) != 1)
            failure = "SSL_CTX_set_ciphersuites failed";
        if (failure != nullptr)
        {
            TAVRIC_LOGE(TAG, "%s", failure);
            SSL_CTX_free(context);
            return nullptr;
        }
        return context;
    }

    // Installs the first certificate of the PEM text with its key, then the remaining ones as the
    // chain sent to peers.
    bool loadTlsCtxCertificateFromBuffers(SSL_CTX* context, const char* certificatePem, const char* privateKeyPem,
                                          std::string& error)
    {
        X509* certificate = nullptr;
        EVP_PKEY* privateKey = nullptr;
        if (!loadCertificateAndKeysFromBuffers(certificatePem, privateKeyPem, &certificate, nullptr, &privateKey,
                                               error))
            return false;

        bool ok = addCertificateAndKey(context, certificate, privateKey, error);
        // A null collection is not an error; the context then has its certificate without extra
        // chain entries.
        std::vector<X509*>* collection = ok ? certificateCollectionFromPem(certificatePem) : nullptr;
        if (collection != nullptr)
        {
            // Entry 0 is taken to be the certificate installed above, so a text with three
            // certificates adds entries 1 and 2.
            for (size_t i = 1; ok && i < collection->size(); i++)
            {
                X509* chain = (*collection)[i];
                // SSL_CTX_add_extra_chain_cert() takes over the caller's reference without adding
                // one. The extra reference is for the context, and freeX509Collection() releases
                // the collection's own; when the call fails, the extra one is given back here.
                X509_up_ref(chain);
                if (SSL_CTX_add_extra_chain_cert(context, chain) != 1)
                {
                    X509_free(chain);
                    error = "SSL_CTX_add_extra_chain_cert() failed";
                    ok = false;
                }
            }
            freeX509Collection(collection);
        }
        freeX509(certificate);
        freeKey(privateKey);
        return ok;
    }

    // Installs the bundle's certificate and private key; no further certificates from the bundle
    // are added as a chain.
    bool loadTlsCtxCertificateP12FromByteArray(SSL_CTX* context, ByteArray* bundle, const char* password,
                                               std::string& error)
    {
        X509* certificate = nullptr;
        EVP_PKEY* privateKey = nullptr;
        if (!loadCertificateAndPrivateKeyP12FromByteArray(bundle, password, &certificate, &privateKey, error))
            return false;
        const bool ok = addCertificateAndKey(context, certificate, privateKey, error);
        freeX509(certificate);
        freeKey(privateKey);
        return ok;
    }

    // Returns count even for calls it does not log, since a smaller number would tell OpenSSL that
    // part of the text was not written.
    size_t myOSSL_trace_cb(const char* text, size_t count, int category, int command, void* /*data*/)
    {
        if (command != 1 || count == 0 || text == nullptr)
            return count;
        std::lock_guard<std::mutex> guard(Crypto::_osslTraceBufferLock);
        // The text need not end in a zero byte, so the length is bounded by count. The cap of 1022
        // leaves room for the terminator in the 1024-byte buffer, and longer text is cut.
        const size_t length = strnlen(text, std::min<size_t>(count, 1022));
        memcpy(Crypto::_osslTraceBuffer, text, length);
        Crypto::_osslTraceBuffer[length] = 0;
        // The logger gets the line without its newline: "abc\n" has length 4 and is logged as
        // "abc".
        if (length > 0 && Crypto::_osslTraceBuffer[length - 1] == '\n')
            Crypto::_osslTraceBuffer[length - 1] = 0;
        char tag[16];
        // Category 5 gives the tag "OSSL-05".
        snprintf(tag, sizeof(tag), "OSSL-%02d", category);
        TAVRIC_LOGD(tag, "%s", Crypto::_osslTraceBuffer);
        return count;
    }
}

namespace zqv_platform_str
{
    // Returns the length written, or -1 when the text did not fit; the buffer then still holds the
    // cut, terminated text. With size 4 and the text "1234", vsnprintf() returns 4, the result is
    // -1 and the buffer holds "123".
    int sprintf_s(char* buffer, size_t size, const char* format, ...)
    {
        if (buffer == nullptr || size == 0)
            return -1;
        va_list args;
        va_start(args, format);
        const int written = vsnprintf(buffer, size, format, args);
        va_end(args);
        if (written < 0 || static_cast<size_t>(written) >= size)
            return -1;
        return written;
    }
}
