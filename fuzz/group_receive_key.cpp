// The receive path of a group with a crypto password: every datagram whole under AES-256-CBC
// with its IV in front.

#include "GroupReceiveTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    static GroupEncryption encryption;
    static const bool ready =
        encryption.setup("8E4E1B5F10A5C9F14AA6F0D1C2B3A4958E4E1B5F10A5C9F14AA6F0D1C2B3A495", false, nullptr, nullptr);
    FUZZ_CHECK(ready);
    Fuzz::onEngineQueue([&] { Fuzz::runGroupReceive(data, size, encryption); });
    return 0;
}
