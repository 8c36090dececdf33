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
        void clear()
        {
            id.clear();
            certificatePem.clear();
            privateKeyPem.clear();
            certificate.reset();
            tags.clear();
        }

        std::string id;
        std::string certificatePem;
        std::string privateKeyPem;
        // The store's parsed copy; never written or read. Copies share it, the last one frees it.
        std::shared_ptr<X509> certificate;
        std::string tags;
    };

    inline void to_json(Json& j, const CertStoreCertificate& c)
    {
        j = Json{
            {"id", c.id}, {"certificatePem", c.certificatePem}, {"privateKeyPem", c.privateKeyPem}, {"tags", c.tags}};
    }

    inline void from_json(const Json& j, CertStoreCertificate& c)
    {
        c.clear();
        getRequired("id", c.id, j);
        getRequired("certificatePem", c.certificatePem, j);
        getOptional("privateKeyPem", c.privateKeyPem, j, EMPTY_STRING);
        getOptional("tags", c.tags, j, EMPTY_STRING);
    }

    class KvPair : public ConfigurationObjectBase
    {
    public:
        void clear()
        {
            key.clear();
            value.clear();
        }

        std::string key;
        std::string value;
    };

    inline void to_json(Json& j, const KvPair& p) { j = Json{{"key", p.key}, {"value", p.value}}; }

    inline void from_json(const Json& j, KvPair& p)
    {
        p.clear();
        getOptional("key", p.key, j, EMPTY_STRING);
        getOptional("value", p.value, j, EMPTY_STRING);
    }

    // The content document that the certificate store encrypts into its file body.
    class CertStore : public ConfigurationObjectBase
    {
    public:
        void clear()
        {
            id.clear();
            certificates.clear();
            kvp.clear();
        }

        std::string serialize(int indent = -1) const
        {
            try
            {
                const Json j{{"id", id}, {"certificates", certificates}, {"kvp", kvp}};
                return j.dump(indent, ' ', false, Json::error_handler_t::strict);
            }
            catch (...)
            {
                return "{}";
            }
        }

        // Any well-formed JSON is read; a list with one bad element reads as an empty list.
        bool deserialize(const char* text)
        {
            if (text == nullptr || text[0] == '\0')
                return false;
            Json j;
            try
            {
                j = parseJson(text);
            }
            catch (...)
            {
                return false;
            }
            clear();
            getOptional("id", id, j, EMPTY_STRING);
            getOptional("certificates", certificates, j);
            getOptional("kvp", kvp, j);
            return true;
        }

        std::string id;
        std::vector<CertStoreCertificate> certificates;
        std::vector<KvPair> kvp;
    };

    // One element as a store description shows it: never the private key.
    class CertStoreCertificateElement : public ConfigurationObjectBase
    {
    public:
        void clear()
        {
            id.clear();
            hasPrivateKey = false;
            certificatePem.clear();
            tags.clear();
        }

        std::string id;
        bool hasPrivateKey = false;
        std::string certificatePem;
        std::string tags;
    };

    inline void to_json(Json& j, const CertStoreCertificateElement& e)
    {
        j = Json{{"hasPrivateKey", e.hasPrivateKey}, {"id", e.id}, {"tags", e.tags}};
        if (!e.certificatePem.empty())
            j["certificatePem"] = e.certificatePem;
    }

    class CertStoreDescriptor : public ConfigurationObjectBase
    {
    public:
        void clear()
        {
            id.clear();
            fileName.clear();
            version = 0;
            flags = 0;
            certificates.clear();
            kvp.clear();
        }

        std::string serialize(int indent = -1) const
        {
            try
            {
                const Json j{{"id", id},       {"fileName", fileName},         {"version", version},
                             {"flags", flags}, {"certificates", certificates}, {"kvp", kvp}};
                return j.dump(indent, ' ', false, Json::error_handler_t::strict);
            }
            catch (...)
            {
                return "{}";
            }
        }

        std::string id;
        std::string fileName;
        int32_t version = 0;
        int32_t flags = 0;
        std::vector<CertStoreCertificateElement> certificates;
        std::vector<KvPair> kvp;
    };
}
