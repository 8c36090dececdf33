#include "tavric/Tavric.h"
#include "tavricsem/ServiceDaemon.h"

int main(int argc, char** argv)
{
    // The engine library installs the process logger at its first use. Done first, so that the log
    // options configure the logger that writes every line from here to the exit.
    tavricGetLoggerNative();
    return TavricSemDaemon::runTavricSemDaemon(argc, argv, libtavricEngineApi());
}
