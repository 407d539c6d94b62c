/*
 * Writes the daemon updater's state document, reads version numbers and consumes the request file,
 * each through a layout helper. The baseline writer builds on the first two and picks a state from
 * the configuration alone, without contacting the channel. The updater's checks report to that
 * same state file.
 */
#include "daemonupdate/state.h"

#include "core/files.h"
#include "core/text.h"
#include "layout/paths.h"
#include "layout/state.h"

namespace velmorant::daemonupdate {

void writeUpdateState(const std::string& path, std::string_view status, std::int64_t version,
                      std::int64_t available, std::string_view detail, std::string_view errorText,
                      Logger* logger) {
  layout::UpdateStateDocument doc{
      std::string(status),        version, available, std::string(detail), std::string(errorText),
      layout::stateTimestampNow()};
  layout::writeUpdateStateDocument(path, doc, logger, "daemonupdate");
}

std::int64_t readAppliedVersion(const std::string& path) {
  return layout::readVersionIntFromFile(path);
}

bool consumeUpdateRequest(const std::string& path, Logger* logger) {
  return layout::consumeRequestFile(
      path, logger, "daemonupdate: не удалось удалить daemon_update_request.json: %v",
      "daemonupdate: navigator requested immediate daemon manifest check");
}

void WriteUpdateStateBaseline(const std::string& root, bool configLoaded,
                              const webservercfg::Config& cfg) {
  (void)mkdirAll(layout::runtimeDir(root), kDirMode);
  const std::string path = layout::runtimeFile(root, layout::kDaemonUpdateStateFile);
  // cfg is not looked at on this path, and both versions go out as 0 because the applied version
  // file has not been read yet.
  if (!configLoaded) {
    const char* text = "daemon_updates disabled: webserver.json недоступен или невалиден";
    writeUpdateState(path, "error", 0, 0, text, text, nullptr);
    return;
  }
  std::int64_t applied =
      readAppliedVersion(layout::runtimeFile(root, layout::kAppliedDaemonVersionFile));
  // Disabled is tested before the URL: a disabled updater with a blank URL is idle, while an
  // enabled one with a blank URL is an error.
  if (!cfg.DaemonUpdates.Enabled) {
    writeUpdateState(path, "idle", applied, 0, "daemon_updates.enabled=false", "", nullptr);
  } else if (!trimSpace(cfg.DaemonUpdates.ChannelURL).empty()) {
    writeUpdateState(path, "idle", applied, 0, "ожидание manifest daemon", "", nullptr);
  } else {
    const char* text = "daemon_updates.channel_url_string пустой";
    writeUpdateState(path, "error", applied, 0, text, text, nullptr);
  }
}

}  // namespace velmorant::daemonupdate
