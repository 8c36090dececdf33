// The receive path of a group without encryption.

#include "GroupReceiveTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    static GroupEncryption none;
    Fuzz::onEngineQueue([&] { Fuzz::runGroupReceive(data, size, none); });
    return 0;
}
