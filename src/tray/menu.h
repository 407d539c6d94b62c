// The daemon's tray menu: four information lines, the update, latency and
// autostart actions, the dashboard, a diagnostics submenu and "Выход",
// built on a TrayHost, with one worker per clickable item (a click that
// comes while that item's worker is busy is lost), a 10-second refresher of
// the information lines and a 60-second latency refresher.
//
// Threading: construct and stop() on the main thread; ready() runs once, in
// the host's ready thread; the workers run on threads of their own and end
// in stop(), which cancels what they wait for.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "tray/host.h"
#include "tray/item.h"
#include "tray/latency.h"
#include "tray/report.h"
#include "tray/status.h"
#include "webservercfg/config.h"

namespace velmorant::tray {

using namespace std::chrono_literals;

// What the daemon hands to the tray.
struct TrayReadyArgs {
  std::string installRoot;
  webservercfg::Config config;
  UpdateQueues queues;
  std::string daemonLogPath;
};

// The fixed timings (tests shorten them).
struct TraySettings {
  Duration refreshPeriod = 10s;
  Duration latencyPeriod = 60s;
  Duration healthTimeout = 2s;
  // How long "Отчет отправлен: ..." or the error stays before the item's title
  // comes back.
  Duration reportTitleHold = 4s;
  CombinedUpdateSettings combined;
  LatencyProbeSettings latency;
  ReportSettings report;
};

// The menu's items, for tests and the host.
struct TrayMenuItems {
  TrayItem versions, webserver, updates, servers;
  TrayItem combined, ping, autostart;
  TrayItem dashboard, diagnostics, sendReport, openReports, openLog;
  TrayItem quit;
};

class DaemonTray {
 public:
  // The tray's workers end when ctx (the daemon's) is cancelled or stop()
  // is called.
  DaemonTray(TrayHost& host, TrayReadyArgs args, Logger& log, const Context& ctx,
             TraySettings settings = {});
  ~DaemonTray();
  DaemonTray(const DaemonTray&) = delete;
  DaemonTray& operator=(const DaemonTray&) = delete;

  // The ready handler: icon, menu, first refresh of every line, then the
  // click workers and the refreshers.
  void ready();
  // Cancels every wait of the tray's workers and waits for them; idempotent.
  void stop();

  // Valid once ready() has returned.
  const TrayMenuItems& items() const { return items_; }

 private:
  class ClickWorker;

  void buildMenu();
  void onClick(const TrayItem& item, std::function<void()> action);
  void refreshInfo();
  void refresher();
  void sendReport();

  TrayHost& host_;
  const TrayReadyArgs args_;
  Logger& log_;
  const TraySettings settings_;
  Context ctx_;
  TrayMenuItems items_;
  std::unique_ptr<trayLatencyState> latency_;
  std::vector<std::unique_ptr<ClickWorker>> workers_;
  std::thread refresher_;
};

}  // namespace velmorant::tray
