// The interface as the engine's owner: the process-wide state the engine reads and writes, the
// argument logging it asks for, and the end of its stop.

#include "configuration/base/JsonTextSafety.h"
#include "shared/base/Logger.h"
#include "tavric/api/NotificationAdapters.h"
#include "tavric/api/TavricInterfacePrivate.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace
{
    class InterfaceEngineHost : public IEngineHost
    {
    public:
        // The engine exists only between library load and exit, as the process-wide state does.
        DiscoveryProcessState& discoveryState() override { return g_globalVars->_discovery; }

        void setAppNetworkOnline(bool online) override
        {
            if (g_globalVars != nullptr)
            {
                g_globalVars->_appNetworkOnline = online;
            }
        }

        void logArguments(const char* function, const char* cls, const char* configurationJson) override
        {
            ::logArguments(function, cls, configurationJson);
        }

        void engineHasStopped() override
        {
            reopenEventsForTheApplication();
            closeEventsOfTheStop();
            g_en.onEngineStopped(nullptr);
            if (currentRunState() != rsStopped)
            {
                setRunState(rsStopped);
            }
        }
    };
}

IEngineHost& interfaceEngineHost()
{
    static InterfaceEngineHost host;
    return host;
}

bool shouldLogArgumentsForClass(const char* cls)
{
    if (g_globalVars == nullptr || g_globalVars->_logArgsClasses.empty())
    {
        return false;
    }
    const std::string& classes = g_globalVars->_logArgsClasses;
    if (classes == "[*]")
    {
        return true;
    }
    std::string wanted = "[" + std::string(cls != nullptr ? cls : "") + "]";
    std::transform(wanted.begin(), wanted.end(), wanted.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return classes.find(wanted) != std::string::npos;
}

void logArguments(const char* func, const char* cls, const char* cfg)
{
    if (!logLevelOn(ILogger::debug) || !shouldLogArgumentsForClass(cls))
    {
        return;
    }
    // Policies and group configurations carry private keys and group passwords.
    const std::string safeCfg = cfg != nullptr ? ConfigurationObjects::redactSecrets(cfg) : std::string("null");
    TAVRIC_LOGD("LogArg", "func[%s], cls[%s], cfg[%s]", func != nullptr ? func : "null", cls != nullptr ? cls : "null",
                safeCfg.c_str());
}
