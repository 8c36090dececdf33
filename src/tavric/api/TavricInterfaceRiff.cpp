// Signed WAVE files for the application: verification and description, without an engine.

#include "configuration/records/CertificateDescriptors.h"
#include "shared/crypto/Crypto.h"
#include "shared/crypto/SignatureInterfaces.h"
#include "shared/util/RiffUtils.h"
#include "tavric/Tavric.h"
#include "tavric/api/TavricInterfacePrivate.h"

#include <memory>
#include <string>

namespace
{
    // Checks a file's signature against the certificate the file carries. The certificate is file
    // content: PEM only, never a reference that would make the check read another file.
    class MyVerifier : public IVerifier
    {
    public:
        // Closes on destruction too, so the verifier is released even when deinit() was not
        // called.
        ~MyVerifier() override { _verifier.close(); }

        bool init(const char* certificate) override { return _verifier.open(certificate); }
        void deinit() override { _verifier.close(); }
        void addData(const uint8_t* data, size_t length) override
        {
            // The first failed add latches the error: later chunks are skipped and verify()
            // refuses at once, since only part of the data was taken in.
            if (!_errorEncountered && !_verifier.add(data, length))
                _errorEncountered = true;
        }
        bool verify(const uint8_t* signature, size_t length) override
        {
            if (_errorEncountered)
                return false;
            const bool verified = _verifier.verify(signature, length);
            // A mismatch latches as well, so a second verify() on the same object cannot turn a
            // failure into a success.
            _errorEncountered = !verified;
            return verified;
        }
        bool getErrorEncountered() override { return _errorEncountered; }

    private:
        bool _errorEncountered = false;
        Crypto::Verifier _verifier;
    };

    // Passes null for the outputs, so the read serves only to drive the verifier; the reader's
    // return value is the verdict.
    bool internal_verifyRiff(const char* fileName)
    {
        MyVerifier verifier;
        return RiffUtils::readPcm16BitWaveFile(fileName, nullptr, nullptr, nullptr, nullptr, nullptr, &verifier, false,
                                               nullptr, nullptr);
    }

    // Texts the WAVE reader hands out, freed with array delete.
    struct ReaderText
    {
        // Filled by the reader through its address. It stays null when nothing is handed out,
        // which delete[] accepts and value() turns into an empty string.
        char* text = nullptr;
        ~ReaderText() { delete[] text; }
        std::string value() const { return text != nullptr ? text : ""; }
    };
}

extern "C" int tavricVerifyRiff(const char* fileName)
{
    ensureLibraryLoaded();
    const char* name = fileName != nullptr ? fileName : "";
    TAVRIC_LOGD(kInterfaceTag, "tavricVerifyRiff(%s)", name);
    return internal_verifyRiff(name) ? TAVRIC_RESULT_OK : TAVRIC_RESULT_GENERAL_FAILURE;
}

// Reads the file once for its format and texts, then again through internal_verifyRiff() for the
// verdict. The result points into the text from threadReturnText(), which other calls clear and
// refill, so the caller has to copy it before the next such call.
extern "C" const char* tavricGetRiffDescriptor(const char* fileName)
{
    ensureLibraryLoaded();
    TAVRIC_LOGD(kInterfaceTag, "tavricGetRiffDescriptor()");
    const char* name = fileName != nullptr ? fileName : "";
    std::string& out = threadReturnText();
    out.clear();

    int channels = 0;
    size_t sampleCount = 0;
    ReaderText meta;
    ReaderText certificate;
    ReaderText signature;
    const bool read = RiffUtils::readPcm16BitWaveFile(name, &channels, nullptr, nullptr, &sampleCount, &meta.text,
                                                      nullptr, true, &certificate.text, &signature.text);

    ConfigurationObjects::RiffDescriptor descriptor;
    descriptor.file = name;
    // A file that could not be read is not read a second time; it still gets a descriptor, with
    // verified false.
    descriptor.verified = read && internal_verifyRiff(name);
    descriptor.channels = channels;
    descriptor.sampleCount = static_cast<int32_t>(sampleCount);
    descriptor.meta = meta.value();
    descriptor.certPem = certificate.value();
    descriptor.signature = signature.value();
    if (certificate.text != nullptr)
    {
        // Parsed apart from the signature check, so the certificate is described even when
        // verification failed.
        std::unique_ptr<X509, decltype(&Crypto::freeX509)> parsed(Crypto::certificateFromPeerPem(certificate.text),
                                                                  &Crypto::freeX509);
        // Clearing drops entries a failed extraction may have left; certPem keeps the certificate
        // text regardless.
        if (!parsed || !Crypto::getCertificateDescriptor(parsed.get(), descriptor.certDescriptor))
            descriptor.certDescriptor.clear();
    }
    out = descriptor.serialize(-1);
    return out.c_str();
}
