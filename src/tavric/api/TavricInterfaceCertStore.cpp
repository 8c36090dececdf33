// The process-wide certificate store for the application: synchronous, on the caller's thread,
// under the store's own lock. Texts go out through the per-thread return text.

#include "configuration/records/CertStoreContent.h"
#include "configuration/records/CertificateDescriptors.h"
#include "shared/crypto/CertStore.h"
#include "shared/crypto/Crypto.h"
#include "tavric/Tavric.h"
#include "tavric/api/TavricInterfacePrivate.h"

#include <memory>
#include <string>

namespace
{
    // A null pointer becomes an empty string, so the entry points below accept null text
    // arguments. Any other pointer passes through uncopied and is good only while the caller's
    // buffer lives.
    const char* text(const char* value) { return value != nullptr ? value : ""; }

    // Returns a reference to the store owned by the global state, so callers must not keep it
    // beyond that object's life.
    CertStore& processStore()
    {
        // Must come first: the next line dereferences both the global pointer and the store
        // without a null check.
        ensureLibraryLoaded();
        return *g_globalVars->_certStore;
    }

    // Every failure collapses into one code, so the application cannot tell a wrong password from
    // a missing file by the result.
    int result(bool ok) { return ok ? TAVRIC_RESULT_OK : TAVRIC_RESULT_GENERAL_FAILURE; }

    // Describes the certificates of the PEM text in text order, skipping one that cannot be
    // described, until `visit` answers false; `firstOnly` stops after the first certificate
    // whatever its description gave.
    template <typename Visit>
    void describeCertificates(const char* pem, bool firstOnly, Visit visit)
    {
        // From here the collection belongs to this function and has to reach the free call at the
        // end.
        std::vector<X509*>* certificates = Crypto::certificateCollectionFromPem(text(pem));
        if (certificates == nullptr)
        {
            return;
        }
        for (X509* certificate : *certificates)
        {
            // Declared inside the loop, so nothing from one certificate's description carries over
            // into the next.
            ConfigurationObjects::CertificateDescriptor descriptor;
            // The order of evaluation matters: the visitor runs before firstOnly is tested. With
            // three certificates of which the second cannot be described, a full walk visits the
            // first and third. With firstOnly and an unreadable first certificate, the visitor is
            // never called and the caller's text stays empty.
            if ((Crypto::getCertificateDescriptor(certificate, descriptor) && !visit(descriptor)) || firstOnly)
            {
                // Leaves the loop rather than the function, so the collection is still freed.
                break;
            }
        }
        Crypto::freeX509Collection(certificates);
    }
}

extern "C" int tavricCreateCertStore(const char* fileName, const char* passwordHex)
{
    return result(processStore().create(text(fileName), text(passwordHex)));
}

extern "C" int tavricOpenCertStore(const char* fileName, const char* passwordHex)
{
    return result(processStore().load(text(fileName), text(passwordHex)));
}

extern "C" int tavricSetCertStore(const void* image, size_t length, const char* passwordHex)
{
    // Rejected before the store is touched, so its present content stays as it was.
    if (image == nullptr)
    {
        return TAVRIC_RESULT_GENERAL_FAILURE;
    }
    CertStore& store = processStore();
    if (!store.setBuffer(static_cast<const uint8_t*>(image), length, text(passwordHex)))
    {
        return TAVRIC_RESULT_GENERAL_FAILURE;
    }
    // The store keeps the file it had: a change now writes this image's content over that file.
    ConfigurationObjects::CertStoreDescriptor descriptor;
    store.getDescriptor(&descriptor, false);
    if (descriptor.fileName.empty())
    {
        TAVRIC_LOGW(kInterfaceTag, "certificate store loaded from memory has no file: changes to it will fail");
    }
    else
    {
        TAVRIC_LOGW(kInterfaceTag, "certificate store loaded from memory: changes to it will rewrite '%s'",
                    descriptor.fileName.c_str());
    }
    return TAVRIC_RESULT_OK;
}

extern "C" int tavricCloseCertStore(void)
{
    // Clearing reports no outcome, so this call succeeds even when no store was open.
    processStore().clear();
    return TAVRIC_RESULT_OK;
}

extern "C" const char* tavricGetCertStoreDescriptor(void)
{
    // The returned pointer refers to this per-thread string and holds only until the string is
    // next changed on the same thread.
    std::string& out = threadReturnText();
    out.clear();
    ConfigurationObjects::CertStoreDescriptor descriptor;
    if (!processStore().getDescriptor(&descriptor, true))
    {
        // A failed query still yields a serialized, empty descriptor, unlike
        // tavricQueryCertStoreContents, which returns an empty string on failure.
        descriptor.clear();
    }
    out = descriptor.serialize(-1);
    return out.c_str();
}

extern "C" const char* tavricQueryCertStoreContents(const char* fileName, const char* passwordHex)
{
    ensureLibraryLoaded();
    std::string& out = threadReturnText();
    out.clear();
    // A local store keeps the query apart from the process-wide one, whose content is not
    // affected. It is gone on return, but the text is already in the per-thread string.
    CertStore store;
    if (!store.load(text(fileName), text(passwordHex)))
    {
        TAVRIC_LOGE(kInterfaceTag, "cannot load certificate store '%s'", text(fileName));
        return out.c_str();
    }
    ConfigurationObjects::CertStoreDescriptor descriptor;
    if (!store.getDescriptor(&descriptor, true))
    {
        TAVRIC_LOGE(kInterfaceTag, "failed to obtain descriptor for certificate store '%s'", text(fileName));
        return out.c_str();
    }
    out = descriptor.serialize(-1);
    return out.c_str();
}

extern "C" int tavricSetCertStoreCertificatePem(const char* id, const char* certificatePem, const char* privateKeyPem,
                                                const char* tags)
{
    return result(processStore().putElementsFromPem(text(id), text(certificatePem), text(privateKeyPem), text(tags)));
}

extern "C" int tavricSetCertStoreCertificateP12(const char* id, const void* p12, size_t length, const char* password,
                                                const char* tags)
{
    if (p12 == nullptr)
    {
        return TAVRIC_RESULT_GENERAL_FAILURE;
    }
    return result(processStore().putElementsFromP12(text(id), static_cast<const uint8_t*>(p12), length, text(password),
                                                    text(tags)));
}

extern "C" int tavricSetCertStoreCertificateTags(const char* id, const char* tags)
{
    return result(processStore().putElementTags(text(id), text(tags)));
}

extern "C" int tavricDeleteCertStoreCertificate(const char* id) { return result(processStore().delCert(text(id))); }

extern "C" const char* tavricGetCertStoreCertificatePem(const char* id)
{
    std::string& out = threadReturnText();
    out.clear();
    processStore().loadCertificatePemIntoString(text(id), out);
    return out.c_str();
}

extern "C" int tavricImportCertStoreElementFromCertStore(const char* destinationId, const char* sourceId,
                                                         const char* sourceFileName, const char* sourcePasswordHex,
                                                         const char* tags)
{
    // Called directly because the local source store is used before processStore() is reached.
    ensureLibraryLoaded();
    CertStore source;
    if (!source.load(text(sourceFileName), text(sourcePasswordHex)))
    {
        return TAVRIC_RESULT_GENERAL_FAILURE;
    }
    // Null and empty tags both mean "take the source element's tags"; any other text replaces
    // them.
    std::string elementTags = text(tags);
    if (elementTags.empty())
    {
        ConfigurationObjects::CertStoreDescriptor descriptor;
        source.getDescriptor(&descriptor, false);
        for (const auto& element : descriptor.certificates)
        {
            // The first match wins. Without a match the tags stay empty and the PEM loads below
            // decide the outcome.
            if (element.id == text(sourceId))
            {
                elementTags = element.tags;
                break;
            }
        }
    }
    std::string certificatePem;
    std::string privateKeyPem;
    // Both texts must load before anything is written, so a failure here leaves the process-wide
    // store unchanged.
    if (!source.loadCertificatePemIntoString(text(sourceId), certificatePem) ||
        !source.loadPrivateKeyPemIntoString(text(sourceId), privateKeyPem))
    {
        return TAVRIC_RESULT_GENERAL_FAILURE;
    }
    return result(processStore().putElementsFromPem(text(destinationId), certificatePem.c_str(), privateKeyPem.c_str(),
                                                    elementTags.c_str()));
}

extern "C" const char* tavricGetCertificateDescriptorFromPem(const char* pem)
{
    ensureLibraryLoaded();
    std::string& out = threadReturnText();
    out.clear();
    describeCertificates(pem, true, [&out](const ConfigurationObjects::CertificateDescriptor& descriptor) {
        out = descriptor.serialize(-1);
        return false;
    });
    return out.c_str();
}

extern "C" const char* tavricGetArrayOfCertificateDescriptorsFromPem(const char* pem)
{
    ensureLibraryLoaded();
    std::string& out = threadReturnText();
    out.clear();
    describeCertificates(pem, false, [&out](const ConfigurationObjects::CertificateDescriptor& descriptor) {
        // Depends on the text being cleared beforehand, since emptiness marks the first element.
        // Descriptors A and B give "[A", then "[A,B", and the bracket is closed after the walk.
        out += out.empty() ? "[" : ",";
        out += descriptor.serialize(-1);
        return true;
    });
    // With nothing described the result is an empty string, not "[]".
    if (!out.empty())
    {
        out += "]";
    }
    return out.c_str();
}
