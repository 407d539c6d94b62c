#include "daemon/workers.h"

#include "core/wait.h"
#include "layout/install_record.h"
#include "process/opener.h"

namespace velmorant::daemon {

void restartCoordinator(const Context& ctx, RestartRequestQueue& requests, RestartSignal& signal,
                        Logger* logger) {
  Logger& log = logger ? *logger : processLogger();
  while (requests.take(ctx)) {
    if (!signal.tryPost(Token{})) log.print("daemon: restart signal skipped (already pending)");
  }
}

MaintenanceRunner makeMaintenanceRunner(const Context& ctx, MaintenanceQueue& queue) {
  return [ctx, &queue](std::function<Error()> action) -> Error {
    if (!action) return {};
    auto result = std::make_shared<Queue<Error>>(1);
    // The supervisor takes requests only while the web application runs, so
    // this may wait for as long as it cannot be started.
    if (Error e = queue.post(ctx, webserverMaintenanceRequest{std::move(action), result})) return e;
    auto outcome = result->take(ctx);
    if (!outcome) return ctx.err();
    return *outcome;
  };
}

void openDashboardAfterStart(const Context& ctx, const std::string& root, Duration delay) {
  if (!ctx.sleepFor(delay)) return;
  process::openURLInBrowser(layout::dashboardURLFromInstall(root));
}

}  // namespace velmorant::daemon
