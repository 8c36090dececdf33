/*
 * Tests the JSON text of the certificate records: descriptors, signatures and certificate stores.
 * Objects are filled by hand, written with serialize(-1) and compared with exact text, and stores
 * are also read back. Text that does not parse leaves the object as it was, while any well-formed
 * JSON is accepted and replaces its contents. The X509 handle in a store element lives only in
 * memory and has no key in the text.
 */
#include <gtest/gtest.h>

#include "configuration/records/CertStoreContent.h"
#include "configuration/records/CertificateDescriptors.h"

using namespace ConfigurationObjects;

TEST(CertificateDescriptorJson, DefaultIsTwelveSortedKeysOnOneLine)
{
    CertificateDescriptor d;
    EXPECT_EQ("{\"certificatePem\":\"\",\"fingerprint\":\"\",\"issuer\":\"\",\"issuerElements\":[],\"notAfter\":\"\","
              "\"notBefore\":\"\",\"publicKeyPem\":\"\",\"selfSigned\":false,\"serial\":\"\",\"subject\":\"\","
              "\"subjectElements\":[],\"version\":0}",
              d.serialize(-1));

    d.subjectElements.push_back(CertificateSubjectElement());
    d.subjectElements[0].name = "CN";
    d.subjectElements[0].value = "n\xC3\xA9";
    EXPECT_NE(std::string::npos,
              d.serialize(-1).find("\"subjectElements\":[{\"name\":\"CN\",\"value\":\"n\xC3\xA9\"}]"));
    // 0xFF cannot occur in UTF-8, so the whole descriptor is written as an empty object, not just
    // without its subject.
    d.subject = "\xFF\xFE";
    EXPECT_EQ("{}", d.serialize(-1));
}

TEST(CertificateDescriptorJson, RiffDescriptorNestsTheDefaultDescriptor)
{
    RiffDescriptor r;
    const std::string text = r.serialize(-1);
    // The nested part is built from the descriptor's own serializer, so a new descriptor key needs
    // no change here. Position 0 means the text starts with the expected string.
    EXPECT_EQ(0u, text.find("{\"certDescriptor\":" + CertificateDescriptor().serialize(-1) +
                            ",\"certPem\":\"\",\"channels\":0,\"file\":\"\",\"meta\":\"\",\"sampleCount\":0,"
                            "\"signature\":\"\",\"verified\":false}"));
}

TEST(SecureSignatureJson, ReadsAnyWellFormedJson)
{
    SecureSignature s;
    // Marker values reveal a refused read that assigns anything; the trailing // note is refused
    // like broken JSON.
    s.certificate = "keep";
    s.signature = "keep";
    EXPECT_FALSE(s.deserialize(nullptr));
    EXPECT_FALSE(s.deserialize(""));
    EXPECT_FALSE(s.deserialize("{not json"));
    EXPECT_FALSE(s.deserialize("{\"certificate\":\"a\"} // note"));
    EXPECT_EQ("keep", s.certificate);
    EXPECT_EQ("keep", s.signature);

    EXPECT_TRUE(s.deserialize("{}"));
    EXPECT_EQ("", s.certificate);
    // The number 12 is not turned into a string: signature falls back to empty and the read still
    // succeeds.
    EXPECT_TRUE(s.deserialize("{\"certificate\":\"PEM\",\"signature\":12}"));
    EXPECT_EQ("PEM", s.certificate);
    EXPECT_EQ("", s.signature);
    EXPECT_TRUE(s.deserialize("[1,2]"));

    s.certificate = "c";
    s.signature = "AB";
    EXPECT_EQ("{\"certificate\":\"c\",\"signature\":\"AB\"}", s.serialize(-1));
}

TEST(CertStoreJson, RoundTripLeavesHandlesEmpty)
{
    CertStore content;
    content.id = "{id}";
    CertStoreCertificate element;
    element.id = "e1";
    element.certificatePem = "PEM";
    element.tags = "a,b";
    // The address of a static int gives the element a non-null handle without building a
    // certificate. It must not be used as a real X509, and the deleter does nothing because static
    // storage cannot be freed.
    static int parsed = 0;
    element.certificate = std::shared_ptr<X509>(reinterpret_cast<X509*>(&parsed), [](X509*) {});
    content.certificates.push_back(element);
    KvPair pair;
    pair.key = "k";
    pair.value = "v";
    content.kvp.push_back(pair);

    const std::string text = content.serialize(-1);
    EXPECT_EQ("{\"certificates\":[{\"certificatePem\":\"PEM\",\"id\":\"e1\",\"privateKeyPem\":\"\",\"tags\":\"a,b\"}],"
              "\"id\":\"{id}\",\"kvp\":[{\"key\":\"k\",\"value\":\"v\"}]}",
              text);
    // Copies share the handle; the last one frees it.
    EXPECT_EQ(2, content.certificates[0].certificate.use_count());

    CertStore read;
    ASSERT_TRUE(read.deserialize(text.c_str()));
    EXPECT_EQ("{id}", read.id);
    ASSERT_EQ(1u, read.certificates.size());
    EXPECT_EQ("a,b", read.certificates[0].tags);
    // A store that was read has the PEM text but no handle, so code that needs one cannot rely on
    // deserialize for it.
    EXPECT_EQ(nullptr, read.certificates[0].certificate);
    ASSERT_EQ(1u, read.kvp.size());
    EXPECT_EQ("v", read.kvp[0].value);
}

TEST(CertStoreJson, OneBadElementEmptiesTheList)
{
    CertStore content;
    // The second certificate lacks certificatePem, which discards the valid first one as well. The
    // list of pairs is more lenient: an entry without a value is kept, and the failure in one list
    // does not affect the other.
    ASSERT_TRUE(content.deserialize("{\"certificates\":[{\"id\":\"a\",\"certificatePem\":\"p\"},{\"id\":\"b\"}],"
                                    "\"kvp\":[{\"key\":\"k\"}]}"));
    EXPECT_TRUE(content.certificates.empty());
    ASSERT_EQ(1u, content.kvp.size());
    EXPECT_EQ("k", content.kvp[0].key);

    EXPECT_TRUE(content.deserialize("{}"));
    EXPECT_TRUE(content.deserialize("[]"));
    // The successful reads above cleared the id, so it is set again before the refused ones.
    content.id = "kept";
    EXPECT_FALSE(content.deserialize(""));
    EXPECT_FALSE(content.deserialize("nope"));
    EXPECT_EQ("kept", content.id);
}

TEST(CertStoreDescriptorJson, ElementsWriteThePemOnlyWhenPresent)
{
    CertStoreDescriptor d;
    EXPECT_EQ("{\"certificates\":[],\"fileName\":\"\",\"flags\":0,\"id\":\"\",\"kvp\":[],\"version\":0}",
              d.serialize(-1));
    CertStoreCertificateElement element;
    element.id = "x";
    d.certificates.push_back(element);
    // push_back stored a copy, so changing the element now leaves the first entry without a PEM.
    // That entry omits the certificatePem key entirely instead of writing an empty string.
    element.certificatePem = "PEM";
    element.hasPrivateKey = true;
    d.certificates.push_back(element);
    d.version = 1;
    d.flags = 255;
    EXPECT_EQ("{\"certificates\":[{\"hasPrivateKey\":false,\"id\":\"x\",\"tags\":\"\"},"
              "{\"certificatePem\":\"PEM\",\"hasPrivateKey\":true,\"id\":\"x\",\"tags\":\"\"}],"
              "\"fileName\":\"\",\"flags\":255,\"id\":\"\",\"kvp\":[],\"version\":1}",
              d.serialize(-1));
}
