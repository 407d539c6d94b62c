// The daemon's small workers: the restart coordinator, the maintenance runner
// and the open-dashboard worker; and the set of worker threads that the
// daemon's shutdown waits for, within a bound.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// The daemon's long-running workers, each on a thread of its own. Every
// worker returns soon after the daemon's context is cancelled; awaitAll puts
// a bound on that, so that one worker stuck in a system call or a library
// cannot keep the daemon (and the install root's lock, which a self-update
// waits for) for ever. Start and await from one thread (the daemon's main).
class WorkerSet {
 public:
  WorkerSet() = default;
  WorkerSet(const WorkerSet&) = delete;
  WorkerSet& operator=(const WorkerSet&) = delete;
  // Joins the workers that awaitAll has not let go.
  ~WorkerSet();

  // Runs body on a new thread; `name` tells it apart in the shutdown log.
  void start(std::string name, std::function<void()> body);

  // Waits until every worker has returned or `bound` has passed, and joins
  // those that returned. Returns the names of the workers still running, in
  // start order; their threads are let go, and the caller must end the
  // process before anything they use goes away.
  std::vector<std::string> awaitAll(Duration bound);

 private:
  // Shared with the threads, so that one let go may still end safely.
  struct Progress {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<bool> done;
  };
  std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
  std::vector<std::string> names_;
  std::vector<std::thread> threads_;
};

// How long the daemon's shutdown waits for its workers once cancelled:
// VELMORANT_WORKER_STOP_SECONDS when it is a positive decimal number, else
// kDefaultWorkerStopBound. Well below the self-update helper's wait for the
// install root's lock, so that a self-update is not given up for a slow stop.
inline constexpr const char* kWorkerStopBoundVar = "VELMORANT_WORKER_STOP_SECONDS";
inline constexpr Duration kDefaultWorkerStopBound = std::chrono::seconds(20);
Duration workerStopBound();

}  // namespace velmorant::daemon
