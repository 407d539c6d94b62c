#include "httpsupdate/state.h"

#include <algorithm>

#include "core/files.h"
#include "core/text.h"
#include "layout/paths.h"
#include "layout/state.h"

namespace velmorant::httpsupdate {

void writeUpdateState(const std::string& path, std::string_view status, std::int64_t version,
                      std::int64_t available, std::string_view detail, std::string_view errorText,
                      Logger* logger) {
  layout::UpdateStateDocument doc{std::string(status),          version,
                                  std::max(available, version), std::string(detail),
                                  std::string(errorText),       layout::stateTimestampNow()};
  layout::writeUpdateStateDocument(path, doc, logger, "httpsupdate");
}

Error writeAppliedVersion(const std::string& path, std::int64_t version) {
  return layout::writeAppliedVersionFile(path, version);
}

std::int64_t readAppliedVersion(const std::string& path) {
  return layout::readVersionIntFromFile(path);
}

bool consumeUpdateRequest(const std::string& path, Logger* logger) {
  return layout::consumeRequestFile(path, logger,
                                    "httpsupdate: не удалось удалить update_request.json: %v",
                                    "httpsupdate: navigator requested immediate manifest check");
}

void WriteUpdateStateBaseline(const std::string& root, bool configLoaded,
                              const webservercfg::Config& cfg) {
  (void)mkdirAll(layout::runtimeDir(root), kDirMode);
  const std::string path = layout::runtimeFile(root, layout::kUpdateStateFile);
  if (!configLoaded) {
    const char* text = "webserver.json недоступен или невалиден";
    writeUpdateState(path, "error", 0, 0, text, text, nullptr);
  } else if (!cfg.Updates.Enabled) {
    writeUpdateState(path, "idle", 0, 0, "updates.enabled=false", "", nullptr);
  } else if (!trimSpace(cfg.Updates.ChannelURL).empty()) {
    writeUpdateState(path, "idle", 0, 0, "ожидание manifest по HTTPS", "", nullptr);
  } else {
    const char* text = "updates.channel_url_string пустой";
    writeUpdateState(path, "error", 0, 0, text, text, nullptr);
  }
}

}  // namespace velmorant::httpsupdate
