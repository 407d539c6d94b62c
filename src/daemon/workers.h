// The daemon's small workers: the restart coordinator, the maintenance runner
// and the open-dashboard worker.
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "core/log.h"
#include "core/queue.h"
#include "daemon/webserver.h"

namespace velmorant::daemon {

using RestartRequestQueue = Queue<Token>;

// Turns restart requests into at most one pending restart signal: each request
// is posted into the signal without waiting, and dropped with the log line
// "daemon: restart signal skipped (already pending)" while one is pending.
// Runs on its own worker until ctx is cancelled. A null logger means the
// process logger.
void restartCoordinator(const Context& ctx, RestartRequestQueue& requests, RestartSignal& signal,
                        Logger* logger);

// Runs an action while the web application is stopped: hands it to the
// supervisor and waits for the result. Blocks the caller; any worker thread.
using MaintenanceRunner = std::function<Error(std::function<Error()> action)>;
MaintenanceRunner makeMaintenanceRunner(const Context& ctx, MaintenanceQueue& queue);

// Waits `delay` (1.2 s), then opens the dashboard of the install root in the
// browser. Runs on its own short-lived thread.
void openDashboardAfterStart(const Context& ctx, const std::string& root,
                             Duration delay = std::chrono::milliseconds(1200));

}  // namespace velmorant::daemon
