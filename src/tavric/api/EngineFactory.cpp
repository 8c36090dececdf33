/*
 * Makes the engine for the interface: from the factory set for testing when there is one, else
 * with createEngine. Both entry points reach the stored factory under one lock, and it is copied
 * out so that it runs with the lock free.
 */
#include "tavric/engine/EngineOperations.h"

#include <mutex>
#include <utility>

namespace
{
    std::mutex& factoryLock()
    {
        static std::mutex lock;
        return lock;
    }

    EngineFactory_t& testFactory()
    {
        static EngineFactory_t factory;
        return factory;
    }
}

void setEngineFactoryForTesting(EngineFactory_t factory)
{
    std::lock_guard<std::mutex> guard(factoryLock());
    testFactory() = std::move(factory);
}

std::unique_ptr<IEngineOperations> makeEngineForInterface(IEngineHost& host)
{
    EngineFactory_t factory;
    {
        std::lock_guard<std::mutex> guard(factoryLock());
        factory = testFactory();
    }
    return factory ? factory(host) : createEngine(host);
}
