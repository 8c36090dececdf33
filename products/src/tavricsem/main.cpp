#include <memory>

#include "shared/ConsoleLogger.h"
#include "tavricsem/ServiceDaemon.h"

int main(int argc, char** argv)
{
    // The engine library installs the process logger when it loads; this one stands in when
    // it has not.
    std::unique_ptr<ConsoleLogger> fallbackLogger;
    if (g_logger == nullptr)
    {
        fallbackLogger = std::make_unique<ConsoleLogger>("tavricsemd");
        g_logger = fallbackLogger.get();
    }
    const int status = TavricSemDaemon::runTavricSemDaemon(argc, argv, libtavricEngineApi());
    if (fallbackLogger)
    {
        fallbackLogger->shutdown();
        g_logger = nullptr;
    }
    return status;
}
