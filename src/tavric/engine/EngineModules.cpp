/*
 * Brings the policy's external codec modules into the process and takes them out again, on the
 * main queue. Each entry is loaded, initialized, described and registered, and joins `_modules`
 * only when all four steps succeed. The first failure ends the pass and leaves the earlier modules
 * in `_modules`, where unloadModules() finds them. On the way out the payload manager forgets a
 * module first, then the module is deinitialized and unloaded.
 */
#include "tavric/engine/Engine.h"

#include "shared/base/Logger.h"

namespace
{
    constexpr const char* TAG = "Engine";

    // A module that initialized may have started threads of its own: it is told to end them
    // before its code is unmapped.
    void deinitializeAndUnload(LoadableModule& module)
    {
        // The entry point is optional: when it is not found, the module is simply unloaded.
        if (const auto deinitialize =
                module.entry<LoadableModule::DeinitializeModule>(LoadableModule::eoDeinitializeModule))
            deinitialize();
        module.unload();
    }
}

bool Engine::loadModules()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    for (const ConfigurationObjects::ExternalModule& entry : _policy.externalCodecs)
    {
        const char* const file = entry.file.c_str();
        auto module = std::make_unique<LoadableModule>();
        module->setConfiguration(entry);
        if (!module->load())
        {
            TAVRIC_LOGF(TAG, "cannot load module '%s'", file);
            return false;
        }
        // A null configuration would dump as the text `null`, so it is passed as an empty object
        // instead.
        const std::string configuration = entry.configuration.is_null() ? "{}" : entry.configuration.dump();
        const auto initialize = module->entry<LoadableModule::InitializeModule>(LoadableModule::eoInitializeModule);
        if (initialize(configuration.c_str()) != 0)
        {
            TAVRIC_LOGF(TAG, "initializeModule() failed for module '%s'", file);
            return false;
        }
        auto descriptor = std::make_unique<ConfigurationObjects::ExternalCodecDescriptor>();
        const auto describe = module->entry<LoadableModule::GetModuleDescriptor>(LoadableModule::eoGetModuleDescriptor);
        const char* const text = describe();
        if (text == nullptr || !descriptor->deserialize(text) || !descriptor->isValid())
        {
            TAVRIC_LOGF(TAG, "getModuleDescriptor() failed for module '%s'", file);
            deinitializeAndUnload(*module);
            return false;
        }
        // Read before the move below, which leaves `descriptor` null.
        const auto payloadType = static_cast<uint16_t>(descriptor->rtpPayloadType);
        module->attachCodecDescriptor(std::move(descriptor));
        if (!_payloadManager.registerExternalCodec(module.get(), entry.name.c_str(), payloadType))
        {
            TAVRIC_LOGF(TAG, "failed to register external codec module '%s'", file);
            _payloadManager.forgetModule(module.get());
            deinitializeAndUnload(*module);
            return false;
        }
        TAVRIC_LOGI(TAG, "loaded module '%s'", file);
        _modules.push_back(std::move(module));
    }
    return true;
}

void Engine::unloadModules()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    for (const std::unique_ptr<LoadableModule>& module : _modules)
    {
        // Forgotten before its code goes, so that the payload manager does not keep using a module
        // that is no longer mapped.
        _payloadManager.forgetModule(module.get());
        deinitializeAndUnload(*module);
    }
    _modules.clear();
}
