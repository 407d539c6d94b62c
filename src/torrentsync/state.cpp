/*
 * Stamps each sync status with the current time and hands it to the layout helpers, which also
 * store the applied version; the baseline derives the first status from the configuration alone.
 */
#include "torrentsync/state.h"

#include "core/files.h"
#include "layout/paths.h"
#include "layout/state.h"

namespace velmorant::torrentsync {

void writeSyncState(const std::string& path, std::string_view status, std::int64_t version,
                    std::string_view errorText, std::string_view detail) {
  // The document takes detail before the error text, the reverse of the parameters here; both are
  // strings, so a swap would compile unnoticed.
  layout::syncStateDoc doc{std::string(status), version, std::string(detail),
                           std::string(errorText), layout::stateTimestampNow()};
  layout::writeSyncStateDocument(path, doc);
}

Error writeAppliedVersion(const std::string& path, std::int64_t version) {
  return layout::writeAppliedVersionFile(path, version);
}

// tick skips a manifest not above this number: with 7 applied, 7 is skipped and 8 is fetched.
std::int64_t readAppliedVersion(const std::string& path) {
  return layout::readVersionIntFromFile(path);
}

void WriteSyncStateBaseline(const std::string& root, bool configLoaded,
                            const webservercfg::Config& cfg) {
  (void)mkdirAll(layout::runtimeDir(root), kDirMode);
  const std::string path = layout::runtimeFile(root, layout::kSyncStateFile);
  // Tested first, so cfg is not consulted when loading failed. Seed counts only with Enabled: Seed
  // alone gives "idle".
  if (!configLoaded) {
    const char* text = "webserver.json недоступен или невалиден";
    writeSyncState(path, "error", 0, text, text);
  } else if (cfg.Torrent.Enabled && cfg.Torrent.Seed) {
    writeSyncState(path, "seeding", 0, "", "режим сида (torrent.seed=true), ожидание личеров");
  } else if (cfg.Torrent.Enabled) {
    writeSyncState(path, "watching", 0, "", "ожидание файла runtime/" + cfg.Torrent.ChannelFile);
  } else {
    writeSyncState(path, "idle", 0, "", "torrent.enabled=false — торрент-синхронизация выключена");
  }
}

}  // namespace velmorant::torrentsync
