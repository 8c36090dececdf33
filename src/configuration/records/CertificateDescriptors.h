#pragma once

#include "configuration/base/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{
    // One element (name and value) of a certificate's subject or issuer name.
    class CertificateSubjectElement : public ConfigurationObjectBase
    {
    public:
        void clear();

        std::string name;
        std::string value;
    };

    void to_json(Json& j, const CertificateSubjectElement& e);

    // What the application is told about one X.509 certificate; written only.
    class CertificateDescriptor : public ConfigurationObjectBase
    {
    public:
        void clear();

        std::string serialize(int indent = -1) const;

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

    void to_json(Json& j, const CertificateDescriptor& d);

    // A detached signature (hex) with the certificate that made it; written and read.
    class SecureSignature : public ConfigurationObjectBase
    {
    public:
        void clear();

        std::string serialize(int indent = -1) const;

        bool deserialize(const char* json);

        std::string certificate;
        std::string signature;
    };

    void to_json(Json& j, const SecureSignature& s);

    // The description of one signed WAVE file; written only.
    class RiffDescriptor : public ConfigurationObjectBase
    {
    public:
        void clear();

        std::string serialize(int indent = -1) const;

        std::string file;
        bool verified = false;
        int32_t channels = 0;
        int32_t sampleCount = 0;
        std::string meta;
        std::string certPem;
        CertificateDescriptor certDescriptor;
        std::string signature;
    };

    void to_json(Json& j, const RiffDescriptor& r);
}
