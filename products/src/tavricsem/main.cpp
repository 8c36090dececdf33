#include <memory>

#include "shared/logging/ConsoleLogger.h"
#include "tavricsem/ServiceDaemon.h"

int main(int argc, char** argv)
{
    // Logs the command line and configuration until the engine library, loaded by the first
    // engine call, installs the process logger.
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
        // The engine library replaces it with its own logger on load and frees that at exit.
        if (g_logger == fallbackLogger.get())
        {
            g_logger = nullptr;
        }
    }
    return status;
}
