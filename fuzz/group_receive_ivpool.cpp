// The receive path of a group with lbCrypto: the IV field is a 2-byte index into a pool derived
// from the key and a certificate.

#include "GroupReceiveTarget.h"
#include "shared/CryptoTestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    static GroupEncryption encryption;
    static const bool ready = [] {
        CryptoTest::Issued issued;
        CryptoTest::issue(issued, CryptoTest::makeEcKey(), "/CN=fuzz", nullptr, false);
        const std::string certificate = CryptoTest::pemOf(issued.certificate);
        const std::string key = CryptoTest::pemOfKey(issued.key);
        return encryption.setup("0123456789ABCDEF0123456789ABCDEF", true, certificate.c_str(), key.c_str());
    }();
    FUZZ_CHECK(ready);
    FUZZ_CHECK(encryption.ivPoolSize() > 0);
    Fuzz::onEngineQueue([&] { Fuzz::runGroupReceive(data, size, encryption); });
    return 0;
}
