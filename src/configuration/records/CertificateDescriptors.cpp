/*
 * Holds and writes descriptions of certificates, detached signatures and signed WAVE files. Each
 * serialize method passes its object to serializeObject, while the to_json functions define the
 * keys and nest: a file description contains a certificate description, which in turn contains
 * lists of name elements. Only the signature record can also be read back from text.
 */
#include "configuration/records/CertificateDescriptors.h"

namespace ConfigurationObjects
{
    void CertificateSubjectElement::clear()
    {
        name.clear();
        value.clear();
    }

    void to_json(Json& j, const CertificateSubjectElement& e) { j = Json{{"name", e.name}, {"value", e.value}}; }

    // Must cover every member, since RiffDescriptor::clear relies on it to reset its nested
    // description.
    void CertificateDescriptor::clear()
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

    std::string CertificateDescriptor::serialize(int indent) const { return serializeObject(*this, indent); }

    // Both element lists become arrays of {"name", "value"} objects through the overload above,
    // and an empty list is written as [] rather than left out.
    void to_json(Json& j, const CertificateDescriptor& d)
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

    void SecureSignature::clear()
    {
        certificate.clear();
        signature.clear();
    }

    std::string SecureSignature::serialize(int indent) const { return serializeObject(*this, indent); }

    bool SecureSignature::deserialize(const char* json)
    {
        // Null and empty text are refused before the parser sees them.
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
        // The reads below name no default, so this supplies the empty value for an absent key.
        // Coming after the parse, it also leaves the old signature in place when the text is
        // refused.
        clear();
        getOptional("certificate", certificate, j);
        getOptional("signature", signature, j);
        return true;
    }

    void to_json(Json& j, const SecureSignature& s)
    {
        j = Json{{"certificate", s.certificate}, {"signature", s.signature}};
    }

    void RiffDescriptor::clear()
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

    std::string RiffDescriptor::serialize(int indent) const { return serializeObject(*this, indent); }

    // The nested description is written even when it was never filled; it then shows empty
    // strings, empty lists, selfSigned false and version 0.
    void to_json(Json& j, const RiffDescriptor& r)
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
