// Blob info texts, as applications hand them to a send and as receivers raise them: a text that
// reads writes and reads back to the same text, and the one-pass reader agrees with the document
// reader on every text it takes.

#include <string>

#include "FuzzSupport.h"
#include "configuration/records/BlobInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    const std::string text(reinterpret_cast<const char*>(data), size);

    // A text the one-pass reader takes reads as the document reader reads it.
    if (ConfigurationObjects::PlainBlobInfo::read(text.c_str()))
    {
        ConfigurationObjects::BlobInfo plain, document;
        FUZZ_CHECK(plain.deserialize(text.c_str()));
        FUZZ_CHECK(document.deserializeDocument(text.c_str()));
        FUZZ_CHECK(plain.serialize() == document.serialize());
    }

    ConfigurationObjects::BlobInfo info;
    if (info.deserialize(text.c_str()))
    {
        const std::string written = info.serialize();
        ConfigurationObjects::BlobInfo again;
        FUZZ_CHECK(again.deserialize(written.c_str()));
        FUZZ_CHECK(again.serialize() == written);
    }

    ConfigurationObjects::RtpHeader header;
    if (header.deserialize(text.c_str()))
    {
        const std::string written = header.serialize();
        ConfigurationObjects::RtpHeader again;
        FUZZ_CHECK(again.deserialize(written.c_str()));
        FUZZ_CHECK(again.serialize() == written);
    }
    return 0;
}
