#include "tray/status.h"

#include "core/format.h"
#include "core/path.h"
#include "core/stop.h"
#include "core/text.h"
#include "layout/install_record.h"
#include "layout/paths.h"
#include "tray/texts.h"
#include "webstatus/webstatus.h"

namespace velmorant::tray {

namespace {

bool isEndStatus(const std::string& s) {
  return s == "idle" || s == "error" || s == "success" || s == "restarted";
}

std::string daemonVersionText(const std::string& root) {
  if (std::int64_t v = layout::readDaemonVersionInt(root); v >= 1) return formatSemVer(v);
  auto builtIn = parseDecimalInt64(trimSpace(layout::kBuiltInVersion));
  if (builtIn && *builtIn >= 1) return formatSemVer(*builtIn);
  return "неизвестно";
}

std::string pythonText(const std::string& root) {
  auto rec = layout::readInstallJSON(root);
  if (!rec) return "Python: неизвестно";
  std::string kind = trimmed(rec->PythonKind);
  std::string version = trimmed(rec->PythonVersion);
  return velmorant::format("Python (%s): %s", kind.empty() ? "system" : kind,
                           version.empty() ? "unknown" : version);
}

}  // namespace

std::string formatSemVer(std::int64_t v) {
  if (v <= 0) return "00.00.00";
  return velmorant::format("%02d.%02d.%02d", v / 10000, (v / 100) % 100, v % 100);
}

std::string trayUpdateShortStatus(const layout::trayUpdateState& st, const Error& readError) {
  if (readError) return "нет данных";
  if (!trimSpace(st.ErrorString).empty() || st.Status == "error") return "ошибка";
  if (st.Version > 0) {
    if (st.Status == "idle") return formatSemVer(st.Version);
    if (st.Status == "success" || st.Status == "restarted") {
      return "готово " + formatSemVer(st.Version);
    }
    if (st.Status == "applying") return "применение " + formatSemVer(st.Available);
    if (st.Status == "downloading") return "скачивание " + formatSemVer(st.Available);
    if (st.Status == "checking") return "проверка";
  }
  if (st.Available > 0) return "доступно " + formatSemVer(st.Available);
  if (!trimSpace(st.Status).empty()) return st.Status;
  return "ожидание";
}

void setTrayCombinedUpdateStatus(const TrayItem& updates, const layout::trayUpdateState& web,
                                 const Error& webError, const layout::trayUpdateState& daemon,
                                 const Error& daemonError) {
  if (!updates) return;
  updates.setTitle(velmorant::format("Обновления: web %s | daemon %s",
                                     trayUpdateShortStatus(web, webError),
                                     trayUpdateShortStatus(daemon, daemonError)));
}

void refreshTrayInfo(TrayHost& host, const std::string& root, const TrayItem& versions,
                     const TrayItem& webserver, const TrayItem& updates,
                     const webservercfg::Config& cfg, Duration healthTimeout,
                     const StopToken& stop) {
  const std::string daemonVersion = daemonVersionText(root);
  const std::string python = pythonText(root);
  const std::int64_t webVersionInt = layout::readWebserverVersionInt(root);
  const std::string webVersion = webVersionInt > 0 ? formatSemVer(webVersionInt) : "неизвестно";
  versions.setTitle(
      velmorant::format("Версии: daemon %s | web %s | %s", daemonVersion, webVersion, python));

  const std::string status = webstatus::localWebserverStatusString(cfg, healthTimeout, stop);
  webserver.setTitle(status == "online" ? "Вебсервер: online" : "Вебсервер: offline");

  auto [payload, payloadError] =
      layout::readTrayUpdateState(layout::runtimeFile(root, layout::kUpdateStateFile));
  auto [web, webError] =
      layout::readTrayUpdateState(layout::runtimeFile(root, layout::kWebserverStateFile));
  auto [daemon, daemonError] =
      layout::readTrayUpdateState(layout::runtimeFile(root, layout::kDaemonUpdateStateFile));
  // A web application waiting for its port says more than the updater; else
  // the updater's document speaks for the web side whenever it can be read.
  const bool waitingForPort = !webError && web.Status == "waiting-for-free-port";
  if (!waitingForPort && (!payloadError || webError)) {
    setTrayCombinedUpdateStatus(updates, payload, payloadError, daemon, daemonError);
  } else {
    setTrayCombinedUpdateStatus(updates, web, webError, daemon, daemonError);
  }

  if (webVersionInt > 0) {
    host.setTooltip(velmorant::format("Velmorant: daemon %s, web %s, %s, python %s", daemonVersion,
                                      webVersion, status, python));
  } else if (payload.Version < 1) {
    host.setTooltip(
        velmorant::format("Velmorant: daemon %s, %s, python %s", daemonVersion, status, python));
  } else {
    host.setTooltip(velmorant::format("Velmorant: daemon %s, manifest v%s, %s, python %s",
                                      daemonVersion, formatSemVer(payload.Version), status,
                                      python));
  }
}

void triggerCombinedUpdateRestart(const UpdateQueues& queues, const TrayItem& action,
                                  const TrayItem& updates, const std::string& root, Logger& log,
                                  const Context& ctx, const CombinedUpdateSettings& settings) {
  action.disable();
  action.setTitle(kCombinedBusyTitle);
  updates.setTitle("Обновления: запрос отправлен");

  auto post = [](Queue<Token>* q) { return q != nullptr && q->tryPost(Token{}); };
  const bool payloadPosted = post(queues.payloadTriggers);
  const bool daemonPosted = post(queues.daemonTriggers);
  if (post(queues.restartRequests)) {
    log.print("daemon: manual update/restart requested");
  } else {
    log.print("daemon: manual update/restart already queued");
  }
  if (!payloadPosted || !daemonPosted) updates.setTitle("Обновления: часть запросов уже в очереди");

  waitForCombinedUpdateState(root, updates, ctx, settings);
  action.setTitle(kCombinedTitle);
  action.enable();
}

void waitForCombinedUpdateState(const std::string& root, const TrayItem& updates,
                                const Context& ctx, const CombinedUpdateSettings& settings) {
  const auto deadline = Clock::now() + settings.timeout;
  while (Clock::now() < deadline) {
    auto [web, webError] =
        layout::readTrayUpdateState(layout::runtimeFile(root, layout::kUpdateStateFile));
    auto [daemon, daemonError] =
        layout::readTrayUpdateState(layout::runtimeFile(root, layout::kDaemonUpdateStateFile));
    setTrayCombinedUpdateStatus(updates, web, webError, daemon, daemonError);
    if (!webError && !daemonError && isEndStatus(web.Status) && isEndStatus(daemon.Status)) return;
    if (!ctx.sleepFor(settings.poll)) return;
  }
  updates.setTitle("Обновления: ожидание ответа - timeout");
}

}  // namespace velmorant::tray
