// The transport-impairment table as another process may leave it: the input becomes the mapped
// file's bytes, then transports look up their values and an overlay is written and read back.
// An effective value is never below zero nor below the transport's own setting.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "shared/net/TransportImpairmentRuntime.h"

namespace
{
    namespace Impair = TransportImpairmentRuntime;
    constexpr size_t kTableSize = 5136;

    // A table of this process's own in a private folder, attached once.
    const std::string& tablePath()
    {
        static const std::string path = [] {
            char folder[] = "/tmp/fuzz-impair-XXXXXX";
            FUZZ_CHECK(mkdtemp(folder) != nullptr);
            const std::string file = std::string(folder) + "/table";
            setenv("ZQV_IMPAIR_PATH", file.c_str(), 1);
            FUZZ_CHECK(Impair::ensureAttached());
            FUZZ_CHECK(file == Impair::tablePath());
            std::atexit([] {
                const std::string attached = Impair::tablePath();
                unlink(attached.c_str());
                rmdir(attached.substr(0, attached.rfind('/')).c_str());
            });
            return file;
        }();
        return path;
    }

    void writeTable(const uint8_t* data, size_t size)
    {
        std::vector<uint8_t> bytes(kTableSize, 0);
        std::copy_n(data, std::min(size, kTableSize), bytes.begin());
        const int fd = open(tablePath().c_str(), O_WRONLY | O_CLOEXEC);
        FUZZ_CHECK(fd >= 0);
        FUZZ_CHECK(pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
        close(fd);
    }

    void checkLookups(const char* name, int configured)
    {
        for (Impair::Dir dir : {Impair::Receive, Impair::Transmit})
        {
            const int loss = Impair::effectiveLossPercentage(configured, dir, name);
            FUZZ_CHECK(loss >= 0 && loss >= configured);
            FUZZ_CHECK(Impair::effectiveLossPercentage(configured, dir, name, "group:other") >= loss);
            FUZZ_CHECK(Impair::effectiveJitterMs(configured, dir, name) >= std::max(configured, 0));
            FUZZ_CHECK(Impair::effectiveErrorPercentage(configured, dir, name) >= std::max(configured, 0));
            FUZZ_CHECK(!Impair::shouldDropForRoll(configured, dir, name, 0));
            FUZZ_CHECK(Impair::shouldDropForRoll(configured, dir, name, 1) == (loss != 0));
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    writeTable(data, size);

    // A name and settings from past the table's end, when the input runs that far.
    Fuzz::InputReader extra(data + std::min(size, kTableSize), size - std::min(size, kTableSize));
    const int configured = static_cast<int8_t>(extra.byte());
    const int rxLoss = static_cast<int8_t>(extra.byte());
    const int txJitter = static_cast<int16_t>(extra.u32());
    const std::string name(reinterpret_cast<const char*>(extra.rest()),
                           strnlen(reinterpret_cast<const char*>(extra.rest()), extra.restSize()));

    for (const char* known : {"group:fuzz", "*", "", name.c_str()})
        checkLookups(known, configured);

    // A name the table can hold reads back what was written.
    if (!name.empty() && name.size() <= 47 && Impair::setOverlay(name.c_str(), rxLoss, -1, -1, txJitter, -1, -1))
    {
        if (rxLoss >= 0)
            FUZZ_CHECK(Impair::effectiveLossPercentage(0, Impair::Receive, name.c_str()) >= std::min(rxLoss, 100));
        if (txJitter >= 0)
            FUZZ_CHECK(Impair::effectiveJitterMs(0, Impair::Transmit, name.c_str()) >= txJitter);
        FUZZ_CHECK(Impair::clearOverlay(name.c_str()));
    }
    return 0;
}
