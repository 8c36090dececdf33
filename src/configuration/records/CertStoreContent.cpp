/*
 * Maps the certificate store's content, and the description of a store, to and from JSON.
 * CertStore is both read and written, and its lists are converted through the to_json and
 * from_json functions of their element types. The descriptor is only written, and its elements
 * carry a flag in place of the private key.
 */
#include "configuration/records/CertStoreContent.h"

namespace ConfigurationObjects
{
    void CertStoreCertificate::clear()
    {
        id.clear();
        certificatePem.clear();
        privateKeyPem.clear();
        // Gives up only this object's share; the parsed certificate lives on while another copy
        // holds it.
        certificate.reset();
        tags.clear();
    }

    // Writes the private key itself, unlike the overload for CertStoreCertificateElement, and
    // leaves out the parsed certificate.
    void to_json(Json& j, const CertStoreCertificate& c)
    {
        j = Json{
            {"id", c.id}, {"certificatePem", c.certificatePem}, {"privateKeyPem", c.privateKeyPem}, {"tags", c.tags}};
    }

    void from_json(const Json& j, CertStoreCertificate& c)
    {
        // Dropping the parsed certificate too keeps it from outliving the PEM text it belonged to.
        c.clear();
        // An element without "id" or "certificatePem" is a bad one, and that costs the whole list.
        getRequired("id", c.id, j);
        getRequired("certificatePem", c.certificatePem, j);
        getOptional("privateKeyPem", c.privateKeyPem, j, EMPTY_STRING);
        getOptional("tags", c.tags, j, EMPTY_STRING);
    }

    void KvPair::clear()
    {
        key.clear();
        value.clear();
    }

    void to_json(Json& j, const KvPair& p) { j = Json{{"key", p.key}, {"value", p.value}}; }

    // Neither key is required, so a pair lacking one reads with an empty string there.
    void from_json(const Json& j, KvPair& p)
    {
        p.clear();
        getOptional("key", p.key, j, EMPTY_STRING);
        getOptional("value", p.value, j, EMPTY_STRING);
    }

    void CertStore::clear()
    {
        id.clear();
        certificates.clear();
        kvp.clear();
    }

    std::string CertStore::serialize(int indent) const
    {
        try
        {
            const Json j{{"id", id}, {"certificates", certificates}, {"kvp", kvp}};
            // The strict handler throws on text that is not UTF-8, and the catch below turns that
            // into "{}".
            return j.dump(indent, ' ', false, Json::error_handler_t::strict);
        }
        catch (...)
        {
            return "{}";
        }
    }

    bool CertStore::deserialize(const char* text)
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
        // Read separately from the certificates, so a bad certificate does not cost the pairs.
        getOptional("kvp", kvp, j);
        return true;
    }

    void CertStoreCertificateElement::clear()
    {
        id.clear();
        hasPrivateKey = false;
        certificatePem.clear();
        tags.clear();
    }

    void to_json(Json& j, const CertStoreCertificateElement& e)
    {
        j = Json{{"hasPrivateKey", e.hasPrivateKey}, {"id", e.id}, {"tags", e.tags}};
        // The key is left out altogether when there is no PEM text, so readers must treat it as
        // optional.
        if (!e.certificatePem.empty())
            j["certificatePem"] = e.certificatePem;
    }

    void CertStoreDescriptor::clear()
    {
        id.clear();
        fileName.clear();
        version = 0;
        flags = 0;
        certificates.clear();
        kvp.clear();
    }

    std::string CertStoreDescriptor::serialize(int indent) const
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
}
