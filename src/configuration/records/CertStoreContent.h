#pragma once

#include <openssl/types.h>

#include <memory>

#include "configuration/base/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{
    // One stored element: a certificate, optionally its private key, and its tags.
    class CertStoreCertificate : public ConfigurationObjectBase
    {
    public:
        void clear();

        std::string id;
        std::string certificatePem;
        std::string privateKeyPem;
        // The store's parsed copy; never written or read. Copies share it, the last one frees it.
        std::shared_ptr<X509> certificate;
        std::string tags;
    };

    void to_json(Json& j, const CertStoreCertificate& c);
    void from_json(const Json& j, CertStoreCertificate& c);

    class KvPair : public ConfigurationObjectBase
    {
    public:
        void clear();

        std::string key;
        std::string value;
    };

    void to_json(Json& j, const KvPair& p);
    void from_json(const Json& j, KvPair& p);

    // The content document that the certificate store encrypts into its file body.
    class CertStore : public ConfigurationObjectBase
    {
    public:
        void clear();

        std::string serialize(int indent = -1) const;

        // Any well-formed JSON is read; a list with one bad element reads as an empty list.
        bool deserialize(const char* text);

        std::string id;
        std::vector<CertStoreCertificate> certificates;
        std::vector<KvPair> kvp;
    };

    // One element as a store description shows it: never the private key.
    class CertStoreCertificateElement : public ConfigurationObjectBase
    {
    public:
        void clear();

        std::string id;
        bool hasPrivateKey = false;
        std::string certificatePem;
        std::string tags;
    };

    void to_json(Json& j, const CertStoreCertificateElement& e);

    class CertStoreDescriptor : public ConfigurationObjectBase
    {
    public:
        void clear();

        std::string serialize(int indent = -1) const;

        std::string id;
        std::string fileName;
        int32_t version = 0;
        int32_t flags = 0;
        std::vector<CertStoreCertificateElement> certificates;
        std::vector<KvPair> kvp;
    };
}
