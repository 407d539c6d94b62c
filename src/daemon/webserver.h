// The web application as the daemon sees it: its addresses, its health check,
// its Python requirements step, and the supervisor that keeps it running.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "webservercfg/config.h"

namespace velmorant::daemon {

using namespace std::chrono_literals;

// Work that needs the web application stopped, and where its result goes.
struct webserverMaintenanceRequest {
  std::function<Error()> action;
  // Capacity 1; absent when nobody waits for the result.
  std::shared_ptr<Queue<Error>> result;
};

using RestartSignal = Queue<Token>;
using MaintenanceQueue = Queue<webserverMaintenanceRequest>;

// True when a TCP listening socket cannot be opened on host:port. Any thread.
bool isAddressInUse(const std::string& host, std::int64_t port);

// The log line for an exit of the web application ("" for no error).
std::string describeWebserverExit(const Error& exitError);

// The web application's PATH: the tools directory, then the daemon's PATH.
std::string toolsPathEnv(const std::string& root);

// Runs the venv's pip on WEBSERVER/requirements.txt, logging its output.
// Blocks until pip ends; start-up thread.
Error ensureWebserverPythonRequirements(const std::string& root);

// The supervisor's fixed timings (tests shorten them), and an observer of
// every state it writes (for tests; called on the supervisor's thread).
struct SupervisorSettings {
  Duration tick = 10s;
  // Ticks this soon after a start are ignored.
  Duration healthGrace = 20s;
  int failureLimit = 3;
  Duration pauseAfterExit = 2s;
  Duration missingFileRetry = 3s;
  Duration portRetry = 3s;
  Duration portLogEvery = 15s;
  Duration healthTimeout = 2s;
  // An orderly stop: SIGTERM to the web application's process group, this
  // long for it to end, then SIGKILL to the group.
  Duration stopGrace = 5s;
  std::function<void(std::string_view status, std::string_view detail, std::string_view error)>
      onState;
};

// Keeps the web application running until ctx is cancelled: ends a process
// group that an earlier daemon's web application left behind, waits for its
// port, starts it with its standard output and error on outputFd (the daemon
// log's relay), checks its health, restarts it
// after an exit, three failed checks or a restart signal, stops it for
// maintenance requests, and reports each step in runtime/webserver_state.json.
// Maintenance is also taken while no child runs (waiting for a file or the
// port, pausing after an exit), so an update can repair an application that
// does not start. Each stop ends the application's whole process group in order. With a
// listen address that cannot work it reports that once and waits for ctx.
// Runs on its own worker thread and blocks it (the child's parent-death signal
// is tied to that thread).
void superviseWeb(const Context& ctx, const std::string& root, int outputFd,
                  RestartSignal& restartSignal, MaintenanceQueue& maintenance,
                  webservercfg::Config cfg, const SupervisorSettings& settings = {});

}  // namespace velmorant::daemon
