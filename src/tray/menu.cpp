/*
 * Builds the tray menu, fills it and keeps it current. Menu clicks pass from the host to one
 * worker per item, so slow actions stay off the GUI thread, while a refresher thread redraws the
 * info lines, the autostart item and the latency line on two timers. ready() sets all this up in
 * order and stop() takes it down; both threads and actions work under ctx_, a child context that
 * stop() cancels first.
 */
#include "tray/menu.h"

#include "core/text.h"
#include "core/wait.h"
#include "layout/install_record.h"
#include "process/opener.h"
#include "tray/autostart_item.h"
#include "tray/embedded.h"
#include "tray/texts.h"

namespace velmorant::tray {

// One clickable item's worker: a click starts the item's action on a thread
// of its own unless the previous click is still being handled, in which case
// it is lost (not queued). Clicks arrive on the host's GUI thread and return
// at once.
class DaemonTray::ClickWorker {
 public:
  explicit ClickWorker(std::function<void()> action) : action_(std::move(action)) {}
  ~ClickWorker() { close(); }
  ClickWorker(const ClickWorker&) = delete;
  ClickWorker& operator=(const ClickWorker&) = delete;

  void click() {
    std::lock_guard lock(mu_);
    // Tested under the same lock that close() takes, so no thread can start once close() has moved
    // the last one out.
    if (busy_ || closed_) return;
    busy_ = true;
    // The previous thread has finished its action; this only reaps it.
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([this] {
      action_();
      // Taking mu_ is the thread's last step. A click that finds busy_ false while holding mu_
      // therefore joins a thread that no longer needs the lock.
      std::lock_guard done(mu_);
      busy_ = false;
    });
  }

  // No more clicks; waits for the one being handled.
  void close() {
    std::thread last;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // Moved out so the join happens without mu_, which the running action's thread still needs
      // to finish. A second close() finds an empty thread and does nothing.
      last = std::move(thread_);
    }
    if (last.joinable()) last.join();
  }

 private:
  const std::function<void()> action_;
  std::mutex mu_;
  bool busy_ = false;
  bool closed_ = false;
  std::thread thread_;
};

DaemonTray::DaemonTray(TrayHost& host, TrayReadyArgs args, Logger& log, const Context& ctx,
                       TraySettings settings)
    : host_(host),
      args_(std::move(args)),
      log_(log),
      settings_(settings),
      ctx_(ctx.child()) {}

DaemonTray::~DaemonTray() { stop(); }

void DaemonTray::ready() {
  buildMenu();
  // Needs the finished menu, as it takes a copy of the servers item; the ping action and the
  // refresher below rely on it being set.
  latency_ = std::make_unique<trayLatencyState>(trayLatencyTargets(args_.config), items_.servers,
                                                ctx_, settings_.latency);
  refreshInfo();
  refreshTrayAutostartMenu(args_.installRoot, items_.autostart);
  latency_->refreshAsync();

  // Clicks are handled only from here on, so the menu is filled first.
  const std::string root = args_.installRoot;
  // The info lines are redrawn afterwards so that they show the outcome without waiting for the
  // next tick.
  onClick(items_.combined, [this, root] {
    triggerCombinedUpdateRestart(args_.queues, items_.combined, items_.updates, root, log_, ctx_,
                                 settings_.combined);
    refreshInfo();
  });
  onClick(items_.ping, [this] { latency_->refreshAsync(); });
  onClick(items_.autostart, [this, root] { toggleTrayAutostart(root, items_.autostart, log_); });
  onClick(items_.dashboard,
          [root] { process::openURLInBrowser(layout::dashboardURLFromInstall(root)); });
  onClick(items_.sendReport, [this] { sendReport(); });
  onClick(items_.openReports, [] { process::openURLInBrowser(reportsPageURL()); });
  onClick(items_.openLog, [this] { process::openLogInEditor(args_.daemonLogPath); });
  // Only asks the host to end its loop. stop() must not be called here: it joins this very worker.
  onClick(items_.quit, [this] { host_.requestQuit(); });
  // Started last, since it uses both the items and latency_.
  refresher_ = std::thread([this] { refresher(); });
}

void DaemonTray::stop() {
  // Cancelled before any join, so that the refresher leaves its loop and a sleeping report action
  // wakes up.
  ctx_.cancel();
  // The workers are closed but not destroyed, because the host's click handlers still point at
  // them; a late click is simply ignored.
  for (auto& w : workers_) w->close();
  if (refresher_.joinable()) refresher_.join();
  // Reset only after the workers and the refresher have ended, as both call into it. The
  // destructor runs stop() again, which then finds nothing left to join.
  latency_.reset();
}

void DaemonTray::buildMenu() {
  // Never without a picture: a tray icon without one shows nothing to click,
  // and with it go the menu and "Выход".
  host_.setIcon(trayIconImage(trayIconICO(), trayLogoPNG()));
  host_.setTitle(std::string(kIconTitle));
  host_.setTooltip(std::string(kIconTooltip));
  const std::string root = args_.installRoot;
  host_.onPrimaryClick(
      [root] { process::openURLInBrowser(layout::dashboardURLFromInstall(root)); });

  auto item = [&](std::string_view title, std::string_view tooltip) {
    return TrayItem(host_, host_.addItem(std::string(title), std::string(tooltip)));
  };
  auto subItem = [&](const TrayItem& parent, std::string_view title, std::string_view tooltip) {
    return TrayItem(host_, host_.addSubItem(parent.id(), std::string(title), std::string(tooltip)));
  };
  // The reports page without its scheme: the product site's host and "/reports".
  std::string reportsPage = reportsPageURL();
  if (auto scheme = reportsPage.find("://"); scheme != std::string::npos) {
    reportsPage.erase(0, scheme + 3);
  }

  // The order of these calls is the order on screen; three separators divide the menu into status
  // lines, actions, tools and quit.
  items_.versions = item(kVersionsTitle, kVersionsTooltip);
  items_.webserver = item(kWebserverTitle, kWebserverTooltip);
  items_.updates = item(kUpdatesTitle, kUpdatesTooltip);
  items_.servers = item(kServersTitle, kServersTooltip);
  host_.addSeparator();
  items_.combined = item(kCombinedTitle, kCombinedTooltip);
  items_.ping = item(kPingTitle, kPingTooltip);
  // Added unchecked; ready() sets the real mark from the stored preference before clicks are
  // handled.
  items_.autostart = TrayItem(host_, host_.addCheckbox(std::string(kAutostartTitle),
                                                       std::string(kAutostartTooltip), false));
  host_.addSeparator();
  items_.dashboard = item(kDashboardTitle, "");
  // Gets no click action of its own: it only opens the submenu that the next three items create.
  items_.diagnostics = item(kDiagnosticsTitle, kDiagnosticsTooltip);
  items_.sendReport = subItem(items_.diagnostics, kSendReportTitle,
                              std::string(kSendReportTooltipPrefix) + reportsPage);
  items_.openReports = subItem(items_.diagnostics, kOpenReportsTitle,
                               std::string(kOpenReportsTooltipPrefix) + reportsPage);
  items_.openLog = subItem(items_.diagnostics, kOpenLogTitle, "");
  host_.addSeparator();
  items_.quit = item(kQuitTitle, "");

  // These four lines only display text and have no handler, so they are greyed out.
  for (const TrayItem* line :
       {&items_.versions, &items_.webserver, &items_.updates, &items_.servers}) {
    line->disable();
  }
}

void DaemonTray::onClick(const TrayItem& item, std::function<void()> action) {
  // Held by unique_ptr so that the worker's address stays the same when the vector grows; the
  // host's handler keeps the raw pointer.
  workers_.push_back(std::make_unique<ClickWorker>(std::move(action)));
  ClickWorker* worker = workers_.back().get();
  host_.onItemClick(item.id(), [worker] { worker->click(); });
}

// Called from ready(), from the refresher and from click workers, so two calls may overlap.
void DaemonTray::refreshInfo() {
  refreshTrayInfo(host_, args_.installRoot, items_.versions, items_.webserver, items_.updates,
                  args_.config, settings_.healthTimeout, ctx_.token());
}

void DaemonTray::refresher() {
  // The periods are independent. A latency tick only starts a run and returns, while an info tick
  // does its work on this thread and holds up the loop until it is done.
  Ticker info(settings_.refreshPeriod);
  Ticker latency(settings_.latencyPeriod);
  bool stopped = false;
  Select sel;
  sel.onCancel(ctx_, [&] { stopped = true; })
      .onTick(info,
              [&] {
                refreshInfo();
                refreshTrayAutostartMenu(args_.installRoot, items_.autostart);
              })
      .onTick(latency, [&] { latency_->refreshAsync(); });
  while (!stopped) sel.wait();
}

// Runs on the item's click worker, so it may block for the upload and the pause without freezing
// the menu.
void DaemonTray::sendReport() {
  const TrayItem& item = items_.sendReport;
  item.disable();
  item.setTitle("Отправка отчета...");
  auto id = sendDaemonReport(args_.installRoot, args_.daemonLogPath, args_.config, settings_.report,
                             ctx_.token());
  if (!id) {
    log_.printf("daemon: send report failed: %v", id.error());
    item.setTitle("Отчет: ошибка отправки");
  } else {
    log_.printf("daemon: report sent: %s", *id);
    item.setTitle("Отчет отправлен: " + *id);
  }
  // Keeps the result readable in the title for a while before the normal text returns. Sleeping
  // through ctx_ lets stop() cut the pause short.
  ctx_.sleepFor(settings_.reportTitleHold);
  item.setTitle(kSendReportTitle);
  item.enable();
  refreshInfo();
}

}  // namespace velmorant::tray
