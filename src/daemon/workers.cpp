#include "daemon/workers.h"

#include <algorithm>
#include <cstdlib>

#include "core/text.h"
#include "core/wait.h"
#include "layout/install_record.h"
#include "platform/thread_name.h"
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
    // The supervisor takes requests whether or not the web application runs
    // (it may be waiting for its port, pausing after an exit, or unable to
    // start), so an update that would repair it is never held up; this waits
    // only for the action the supervisor is running now, if any.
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

WorkerSet::~WorkerSet() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerSet::start(std::string name, std::function<void()> body) {
  std::size_t index;
  {
    std::lock_guard lock(progress_->mu);
    index = progress_->done.size();
    progress_->done.push_back(false);
  }
  names_.push_back(std::move(name));
  threads_.emplace_back([progress = progress_, index, name = names_.back(), body = std::move(body)] {
    platform::nameCurrentThread(name);
    body();
    std::lock_guard lock(progress->mu);
    progress->done[index] = true;
    progress->changed.notify_all();
  });
}

std::vector<std::string> WorkerSet::awaitAll(Duration bound) {
  std::vector<bool> done;
  {
    std::unique_lock lock(progress_->mu);
    progress_->changed.wait_for(lock, bound, [&] {
      return std::find(progress_->done.begin(), progress_->done.end(), false) ==
             progress_->done.end();
    });
    done = progress_->done;
  }
  std::vector<std::string> running;
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    if (!threads_[i].joinable()) continue;
    if (done[i]) {
      threads_[i].join();
    } else {
      running.push_back(names_[i]);
      threads_[i].detach();
    }
  }
  return running;
}

Duration workerStopBound() {
  const char* value = std::getenv(kWorkerStopBoundVar);
  if (!value) return kDefaultWorkerStopBound;
  auto n = parseDecimalInt64(trimSpace(value));
  // Capped at a day: a bound past that would overflow the clock's arithmetic.
  if (!n || *n <= 0 || *n > 86400) return kDefaultWorkerStopBound;
  return std::chrono::seconds(*n);
}

}  // namespace velmorant::daemon
