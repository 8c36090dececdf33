// The application's control over the process-wide logger, and its log hook on "apiNotificationQ".

#include "tavric/api/TavricInterfaceLogging.h"

#include "shared/logging/ConsoleLogger.h"
#include "tavric/Tavric.h"
#include "tavric/api/LogHookBacklog.h"
#include "tavric/api/LogHookSlot.h"
#include "tavric/api/TavricInterfacePrivate.h"

#include <memory>
#include <mutex>
#include <string>

namespace
{
    LogHookSlot& hookSlot()
    {
        static auto* const slot = new LogHookSlot;
        return *slot;
    }

    void callHook(ILogger::Level level, const std::string& tag, const std::string& message)
    {
        hookSlot().call(level, tag.c_str(), message.c_str());
    }

    // Never destroyed: a line logged while the process exits may still reach it.
    LogHookBacklog& hookLines()
    {
        static auto* const lines = new LogHookBacklog(&callHook, kInterfaceTag);
        return *lines;
    }

    // The logger calls this, under its output lock, in place of writing the line.
    void internalLoggingHook(ILogger::Level level, const char* tag, const char* message)
    {
        const std::shared_ptr<TaskExecutor> queue = notificationQueue();
        hookLines().post(queue.get(), level, tag != nullptr ? tag : "", message != nullptr ? message : "");
    }

    ConsoleLogger* consoleLogger() { return dynamic_cast<ConsoleLogger*>(g_logger.load()); }

    // Makes each change of the hook whole: the application's hook and the logger's override
    // always agree, whichever of several callers comes last.
    std::mutex g_hookChangeLock;
}

void flushQueuedLogMessages()
{
    if (std::shared_ptr<TaskExecutor> queue = notificationQueue(); queue != nullptr)
    {
        hookLines().replayHeldBack(*queue);
    }
}

void discardQueuedLogMessages() { hookLines().discardHeldBack(); }

void dropLogLinesWaitingForTheHook(TaskExecutor& queue) { hookLines().stop(queue); }

extern "C" int tavricSetLoggingOutputOverride(TavricLoggingHook_t hook)
{
    ensureLibraryLoaded();
    ConsoleLogger* logger = consoleLogger();
    if (logger == nullptr)
    {
        return TAVRIC_RESULT_OK;
    }
    uint64_t ticket = 0;
    size_t dropped = 0;
    {
        std::lock_guard<std::mutex> guard(g_hookChangeLock);
        ticket = hookSlot().set(hook);
        if (hook != nullptr)
        {
            logger->setOutputOverrideHook(&internalLoggingHook);
        }
        else
        {
            logger->setOutputOverrideHook(nullptr);
            // Nobody is left to take them; the logger writes lines itself again from here on.
            const std::shared_ptr<TaskExecutor> queue = notificationQueue();
            dropped = hookLines().dropAll(queue.get());
        }
    }
    if (dropped > 0)
    {
        TAVRIC_LOGW(kInterfaceTag, "%zu log lines that waited for the removed log hook were dropped", dropped);
    }
    // The application may free what the old hook uses once this returns, unless the hook is stuck:
    // then it holds this call no longer than it would hold a stop.
    if (!hookSlot().waitForCallsBefore(ticket, ConsoleLogger::kShutdownWriteMs))
    {
        TAVRIC_LOGW(kInterfaceTag, "the log hook being replaced has not returned within %lld ms - not waiting for it",
                    static_cast<long long>(ConsoleLogger::kShutdownWriteMs));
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
