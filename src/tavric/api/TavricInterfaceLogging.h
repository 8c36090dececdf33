#pragma once

// The log lines waiting on "apiNotificationQ" for the application's log hook.

#include "shared/runtime/TaskExecutor.h"

// At a stop: the log lines that wait on `queue` for the application's hook and that it has not
// taken within LogHookBacklog::kStopGraceMs are dropped, and one line behind them says how many,
// if any.
void dropLogLinesWaitingForTheHook(TaskExecutor& queue);
