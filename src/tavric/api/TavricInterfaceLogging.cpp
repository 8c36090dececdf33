// The application's control over the process-wide logger, and its log hook on "apiNotificationQ".

#include "shared/logging/ConsoleLogger.h"
#include "tavric/Tavric.h"
#include "tavric/api/TavricInterfacePrivate.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace
{
    struct _QueuedLoggingEntry_t
    {
        ILogger::Level level;
        std::string tag;
        std::string message;
    };

    // Guards the hook and the held-back lines; taken inside the logger's own output lock, and by
    // the replay, which must not interleave with new lines.
    std::mutex g_hookLock;
    TavricLoggingHook_t g_loggingHook = nullptr;
    std::vector<_QueuedLoggingEntry_t> g_queuedLogMessages;

    void queueHookCall(TaskExecutor& queue, ILogger::Level level, std::string tag, std::string message)
    {
        queue.submit("internalLoggingHook", [level, tag = std::move(tag), message = std::move(message)] {
            TavricLoggingHook_t hook = nullptr;
            {
                std::lock_guard<std::mutex> guard(g_hookLock);
                hook = g_loggingHook;
            }
            if (hook != nullptr)
            {
                hook(level, tag.c_str(), message.c_str());
            }
        });
    }

    // The logger calls this, under its output lock, in place of writing the line.
    void internalLoggingHook(ILogger::Level level, const char* tag, const char* message)
    {
        std::lock_guard<std::mutex> guard(g_hookLock);
        std::string tagCopy = tag != nullptr ? tag : "";
        std::string messageCopy = message != nullptr ? message : "";
        if (std::shared_ptr<TaskExecutor> queue = notificationQueue(); queue != nullptr)
        {
            queueHookCall(*queue, level, std::move(tagCopy), std::move(messageCopy));
        }
        else
        {
            g_queuedLogMessages.push_back(_QueuedLoggingEntry_t{level, std::move(tagCopy), std::move(messageCopy)});
        }
    }

    ConsoleLogger* consoleLogger() { return dynamic_cast<ConsoleLogger*>(g_logger.load()); }
}

void flushQueuedLogMessages()
{
    std::lock_guard<std::mutex> guard(g_hookLock);
    std::shared_ptr<TaskExecutor> queue = notificationQueue();
    if (queue == nullptr || g_queuedLogMessages.empty())
    {
        return;
    }
    for (_QueuedLoggingEntry_t& entry : g_queuedLogMessages)
    {
        queueHookCall(*queue, entry.level, std::move(entry.tag), std::move(entry.message));
    }
    g_queuedLogMessages.clear();
}

void discardQueuedLogMessages()
{
    std::lock_guard<std::mutex> guard(g_hookLock);
    g_queuedLogMessages.clear();
}

extern "C" int tavricSetLoggingOutputOverride(TavricLoggingHook_t hook)
{
    ensureLibraryLoaded();
    ConsoleLogger* logger = consoleLogger();
    if (logger == nullptr)
    {
        return TAVRIC_RESULT_OK;
    }
    if (hook != nullptr)
    {
        {
            std::lock_guard<std::mutex> guard(g_hookLock);
            g_loggingHook = hook;
        }
        logger->setOutputOverrideHook(&internalLoggingHook);
    }
    else
    {
        logger->setOutputOverrideHook(nullptr);
    }
    return TAVRIC_RESULT_OK;
}

extern "C" int tavricSetLogLevel(int level)
{
    ensureLibraryLoaded();
    if (static_cast<unsigned>(level) > ILogger::debug)
    {
        return TAVRIC_RESULT_INVALID_PARAMETERS;
    }
    if (ILogger* const logger = g_logger.load())
    {
        logger->setMaxLevel(static_cast<ILogger::Level>(level));
    }
    return TAVRIC_RESULT_OK;
}

extern "C" int tavricSetLogTagExtension(const char* extension)
{
    ensureLibraryLoaded();
    if (ILogger* const logger = g_logger.load())
    {
        // The logger swaps its extension under its own lock, so lines being formatted stay whole.
        logger->setTagExtension(extension != nullptr ? extension : "");
    }
    return TAVRIC_RESULT_OK;
}

extern "C" int tavricEnableSyslog(int enable)
{
    ensureLibraryLoaded();
    if (ILogger* const logger = g_logger.load())
    {
        logger->setSyslogEnabled(enable == 1);
    }
    return TAVRIC_RESULT_OK;
}

extern "C" int tavricLogMsg(int level, const char* tag, const char* message)
{
    InterfaceQueues queues;
    if (const int gate = passInitializedGate("tavricLogMsg", queues); gate != TAVRIC_RESULT_OK)
    {
        return gate;
    }
    if (g_logger == nullptr)
    {
        return TAVRIC_RESULT_OK;
    }
    const char* safeTag = tag != nullptr ? tag : "";
    const char* text = message != nullptr ? message : "";
    switch (level)
    {
    case ILogger::fatal: TAVRIC_LOGF(safeTag, "%s", text); break;
    case ILogger::error: TAVRIC_LOGE(safeTag, "%s", text); break;
    case ILogger::warning: TAVRIC_LOGW(safeTag, "%s", text); break;
    case ILogger::info: TAVRIC_LOGI(safeTag, "%s", text); break;
    case ILogger::debug: TAVRIC_LOGD(safeTag, "%s", text); break;
    default: TAVRIC_LOGF(safeTag, "*UNSUPPORTED LOG LEVEL %d FOR MESSAGE '%s'", level, text); break;
    }
    return TAVRIC_RESULT_OK;
}

extern "C" void* tavricGetLoggerNative(void)
{
    ensureLibraryLoaded();
    return g_logger;
}
