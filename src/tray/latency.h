// The servers line: how long each of the three gateways takes to answer its
// health path, or why it does not answer. Probes run in parallel, at most
// one run at a time; a request during a run is dropped.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/format.h"
#include "core/stop.h"
#include "tray/item.h"
#include "webservercfg/config.h"

namespace velmorant::tray {

using namespace std::chrono_literals;

struct trayLatencyTarget {
  std::string Label;
  std::string BaseURL;
};

struct trayLatencyResult {
  std::string Label;
  // From sending the request to the answer's head; 0 when the probe failed.
  Duration Latency{0};
  // "" on success, else "timeout" or "offline".
  std::string ErrorKey;
};

struct LatencyProbeSettings {
  // Covers the request and the reading of the body.
  Duration deadline = 3s;
  Duration clientLimit = 4s;
};

// EU (the product site), Jakarta, Moscow, in that order, each with the base
// URL that the configuration's gateway_endpoints_list gives for its key
// ("origin", "jakarta", "moscow001"; the last entry wins) or the built-in
// one. Pure; any thread.
std::vector<trayLatencyTarget> trayLatencyTargets(const webservercfg::Config& cfg);

// GET <base URL>/api-velmorant/health with User-Agent "Velmorant daemon tray
// probe"; 2xx is success, any other status "offline", a failure "timeout"
// (deadline passed, or the failure says so) or "offline". Reads at most 4096
// bytes of the body. Blocks up to the deadline; any thread.
trayLatencyResult probeTrayLatency(const std::string& label, const std::string& baseURL,
                                   const LatencyProbeSettings& settings = {},
                                   const StopToken& stop = {});

// One probe per target, all at once; results in the targets' order. Blocks
// until every probe has ended; any thread.
std::vector<trayLatencyResult> probeTrayLatencies(const std::vector<trayLatencyTarget>& targets,
                                                  const LatencyProbeSettings& settings = {},
                                                  StopToken stop = {});

// "Серверы: EU 45 ms | Jakarta timeout | Moscow offline"; a latency below
// one millisecond shows as 1 ms; "Серверы: нет данных" without results.
std::string formatTrayLatencyTitle(const std::vector<trayLatencyResult>& results);

// The servers line's state: its targets, its item and whether a run is under
// way. Every member is safe from any thread; destroying it cancels and waits
// for a run in progress.
class trayLatencyState {
 public:
  trayLatencyState(std::vector<trayLatencyTarget> targets, TrayItem item, const Context& ctx,
                   LatencyProbeSettings settings = {});
  ~trayLatencyState();
  trayLatencyState(const trayLatencyState&) = delete;
  trayLatencyState& operator=(const trayLatencyState&) = delete;

  // Starts a run on a worker of its own unless one is under way, and returns
  // at once. The line reads "Серверы: проверка..." until the run ends.
  void refreshAsync();

 private:
  const std::vector<trayLatencyTarget> targets_;
  const TrayItem item_;
  const LatencyProbeSettings settings_;
  Context ctx_;
  std::mutex mu_;
  bool checking_ = false;
  std::thread run_;
};

}  // namespace velmorant::tray
