/*
 * Loads certificates from PEM files into an OpenSSL store, starting with OpenSSL's default
 * certificate file and going on to the caller's locations. A location may be one bundle or a
 * directory. A path that is missing or can't be opened contributes 0 and does not stop the others.
 */
#include "shared/crypto/PlatformTrustedRoots.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace
{
    int addPemBundle(X509_STORE* store, const std::string& path)
    {
        FILE* file = fopen(path.c_str(), "r");
        if (file == nullptr)
            return 0;
        int added = 0;
        while (X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr))
        {
            // The store takes a reference of its own, so ours is released right after; without the
            // free each certificate would leak.
            X509_STORE_add_cert(store, certificate);
            X509_free(certificate);
            added++;
        }
        fclose(file);
        // The loop ends at the first block that is not a certificate, which leaves an error behind.
        ERR_clear_error();
        return added;
    }

    bool hasCertificateExtension(const char* name)
    {
        const size_t length = strlen(name);
        // A bare ".pem" is no match, and the comparison is case-sensitive.
        return length > 4 && (strcmp(name + length - 4, ".pem") == 0 || strcmp(name + length - 4, ".crt") == 0);
    }

    int addLocation(X509_STORE* store, const std::string& location)
    {
        struct stat info;
        if (stat(location.c_str(), &info) != 0)
            return 0;
        // A file named directly is read whatever its extension; the extension test applies only to
        // directory entries. Subdirectories are not searched.
        if (!S_ISDIR(info.st_mode))
            return addPemBundle(store, location);

        int added = 0;
        DIR* directory = opendir(location.c_str());
        if (directory == nullptr)
            return 0;
        while (const dirent* entry = readdir(directory))
        {
            if (hasCertificateExtension(entry->d_name))
                added += addPemBundle(store, location + "/" + entry->d_name);
        }
        closedir(directory);
        return added;
    }
}

int PlatformAddTrustedRootCertificates(X509_STORE* store, std::vector<std::string>* caBundles)
{
    if (store == nullptr)
        return 0;
    int added = addPemBundle(store, X509_get_default_cert_file());
    if (caBundles != nullptr)
    {
        for (const std::string& location : *caBundles)
            added += addLocation(store, location);
    }
    return added;
}
