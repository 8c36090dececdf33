#pragma once

#include "configuration/base/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{
    // One element (name and value) of a certificate's subject or issuer name.
    class CertificateSubjectElement : public ConfigurationObjectBase
    {
    public:
        void clear()
        {
            name.clear();
            value.clear();
        }

        std::string name;
        std::string value;
    };

    inline void to_json(Json& j, const CertificateSubjectElement& e) { j = Json{{"name", e.name}, {"value", e.value}}; }

    // What the application is told about one X.509 certificate; written only.
    class CertificateDescriptor : public ConfigurationObjectBase
    {
    public:
        void clear()
        {
            subject.clear();
            issuer.clear();
            selfSigned = false;
            version = 0;
            notBefore.clear();
            notAfter.clear();
            serial.clear();
            fingerprint.clear();
            subjectElements.clear();
            issuerElements.clear();
            certificatePem.clear();
            publicKeyPem.clear();
        }

        std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }

        std::string subject;
        std::string issuer;
        bool selfSigned = false;
        int32_t version = 0;
        std::string notBefore;
        std::string notAfter;
        std::string serial;
        std::string fingerprint;
        std::vector<CertificateSubjectElement> subjectElements;
        std::vector<CertificateSubjectElement> issuerElements;
        std::string certificatePem;
        std::string publicKeyPem;
    };

    inline void to_json(Json& j, const CertificateDescriptor& d)
    {
        j = Json{{"subject", d.subject},
                 {"issuer", d.issuer},
                 {"selfSigned", d.selfSigned},
                 {"version", d.version},
                 {"notBefore", d.notBefore},
                 {"notAfter", d.notAfter},
                 {"serial", d.serial},
                 {"fingerprint", d.fingerprint},
                 {"subjectElements", d.subjectElements},
                 {"issuerElements", d.issuerElements},
                 {"certificatePem", d.certificatePem},
                 {"publicKeyPem", d.publicKeyPem}};
    }

    // A detached signature (hex) with the certificate that made it; written and read.
    class SecureSignature : public ConfigurationObjectBase
    {
    public:
        void clear()
        {
            certificate.clear();
            signature.clear();
        }

        std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }

        bool deserialize(const char* json)
        {
            if (json == nullptr || json[0] == '\0')
                return false;
            Json j;
            try
            {
                j = parseJson(json);
            }
            catch (...)
            {
                return false;
            }
            clear();
            getOptional("certificate", certificate, j);
            getOptional("signature", signature, j);
            return true;
        }

        std::string certificate;
        std::string signature;
    };

    inline void to_json(Json& j, const SecureSignature& s)
    {
        j = Json{{"certificate", s.certificate}, {"signature", s.signature}};
    }

    // The description of one signed WAVE file; written only.
    class RiffDescriptor : public ConfigurationObjectBase
    {
    public:
        void clear()
        {
            file.clear();
            verified = false;
            channels = 0;
            sampleCount = 0;
            meta.clear();
            certPem.clear();
            certDescriptor.clear();
            signature.clear();
        }

        std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }

        std::string file;
        bool verified = false;
        int32_t channels = 0;
        int32_t sampleCount = 0;
        std::string meta;
        std::string certPem;
        CertificateDescriptor certDescriptor;
        std::string signature;
    };

    inline void to_json(Json& j, const RiffDescriptor& r)
    {
        j = Json{{"file", r.file},
                 {"verified", r.verified},
                 {"channels", r.channels},
                 {"sampleCount", r.sampleCount},
                 {"meta", r.meta},
                 {"certPem", r.certPem},
                 {"certDescriptor", r.certDescriptor},
                 {"signature", r.signature}};
    }
}
