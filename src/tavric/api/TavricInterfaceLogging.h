#pragma once

// The log lines waiting on "apiNotificationQ" for the application's log hook.

#include "shared/runtime/TaskExecutor.h"

// At a stop: drops the log lines that still wait on `queue` for the application's hook, and queues
// there one line that says how many it lost.
void dropLogLinesWaitingForTheHook(TaskExecutor& queue);
