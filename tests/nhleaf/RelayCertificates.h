#pragma once

// Certificates made at test time for relay tests: a CA, relay certificates naming 127.0.0.1 and
// localhost (or another name), and client certificates from the CA or from a stranger.

#include <string>

#include "shared/CryptoTestSupport.h"

namespace RelayTest
{

    // A certificate signed by the issuer (self when null) with the given subjectAltName entries.
    inline void issueWithNames(CryptoTest::Issued& out, const char* commonName, const CryptoTest::Issued* issuer,
                               bool ca, const char* altNames)
    {
        EVP_PKEY* key = CryptoTest::makeEcKey();
        out.key = key;
        X509* certificate = X509_new();
        X509_set_version(certificate, 2);
        static long serial = 100;
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), ++serial);
        X509_time_adj_ex(X509_getm_notBefore(certificate), -1, 0, nullptr);
        X509_time_adj_ex(X509_getm_notAfter(certificate), 2, 0, nullptr);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_NAME_new();
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                   0);
        X509_set_subject_name(certificate, name);
        X509_set_issuer_name(certificate, issuer != nullptr ? X509_get_subject_name(issuer->certificate) : name);
        X509_NAME_free(name);
        X509* signer = issuer != nullptr ? issuer->certificate : certificate;
        CryptoTest::addExtension(certificate, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
        if (ca)
        {
            CryptoTest::addExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        }
        if (altNames != nullptr)
        {
            CryptoTest::addExtension(certificate, signer, NID_subject_alt_name, altNames);
        }
        X509_sign(certificate, issuer != nullptr ? issuer->key : key, EVP_sha256());
        out.certificate = certificate;
        out.certificatePem = CryptoTest::pemOf(certificate);
        out.keyPem = CryptoTest::pemOfKey(key);
    }

    struct Certificates
    {
        CryptoTest::Issued ca;
        CryptoTest::Issued relay;          // names 127.0.0.1 and localhost
        CryptoTest::Issued relayElsewhere; // names only other.example
        CryptoTest::Issued client;         // from the CA
        CryptoTest::Issued strangerCa;
        CryptoTest::Issued strangerClient; // from a CA the relay does not know

        Certificates()
        {
            issueWithNames(ca, "relay test CA", nullptr, true, nullptr);
            issueWithNames(relay, "relay", &ca, false, "IP:127.0.0.1,DNS:localhost");
            issueWithNames(relayElsewhere, "elsewhere", &ca, false, "DNS:other.example");
            issueWithNames(client, "leaf", &ca, false, nullptr);
            issueWithNames(strangerCa, "stranger CA", nullptr, true, nullptr);
            issueWithNames(strangerClient, "stranger", &strangerCa, false, nullptr);
        }

        // Made once per test program: key generation is the slow part of a relay test.
        static const Certificates& shared()
        {
            static const Certificates certificates;
            return certificates;
        }
    };

}
