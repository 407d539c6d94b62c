#include "layout/state.h"

#include <chrono>

#include "core/files.h"
#include "core/format.h"
#include "core/text.h"
#include "layout/paths.h"

namespace velmorant::layout {

namespace {

// Encoding a record cannot fail here, so only the two file steps can. A
// document that already holds this text is left alone: the supervisor
// restates its state every 10 seconds, and a flush each time would only wear
// the disk. The cheaper ordered write is enough: a power loss may cost the
// latest state, which its writer states again, but never tears a document.
void writeDocument(const std::string& path, const std::string& text, Logger* logger,
                   std::string_view writeFmt, std::string_view renameFmt,
                   std::source_location loc) {
  if (auto current = readFile(path); current && *current == text) return;
  auto res = writeFileDurably(path, text, kFileMode, Durability::Ordered);
  if (!res || !logger) return;
  logger->print(velmorant::format(res.stage == DurableWriteStage::WriteTemp ? writeFmt : renameFmt,
                                  res.error),
                loc);
}

}  // namespace

std::string stateTimestampNow() { return formatRFC3339UTC(std::chrono::system_clock::now()); }

void writeUpdateStateDocument(const std::string& path, const UpdateStateDocument& doc,
                              Logger* logger, std::string_view logPrefix) {
  std::string prefix(logPrefix);
  writeDocument(path, json::encode(doc), logger, prefix + ": write state tmp: %v",
                prefix + ": rename state: %v", std::source_location::current());
}

void writeWebserverState(const std::string& path, std::string_view status, std::int64_t version,
                         std::string_view detail, std::string_view errorText, Logger* logger) {
  trayUpdateState doc{std::string(status), version, 0, std::string(detail), std::string(errorText)};
  writeDocument(path, json::encode(doc), logger, "daemon: write webserver state tmp: %v",
                "daemon: rename webserver state: %v", std::source_location::current());
}

void writeSyncStateDocument(const std::string& path, const syncStateDoc& doc) {
  writeDocument(path, json::encode(doc), nullptr, "", "", std::source_location::current());
}

std::pair<trayUpdateState, Error> readTrayUpdateState(const std::string& path) {
  trayUpdateState st;
  auto data = readFile(path);
  if (!data) return {st, data.error()};
  Error e = json::decode(*data, st);
  return {st, e};
}

Error writeAppliedVersionFile(const std::string& path, std::int64_t version) {
  // Replaced whole: a reader that saw an empty file would take 0 and could
  // then accept an older version.
  return writeFileDurably(path, std::to_string(version) + "\n", kFileMode).error;
}

Error writeDaemonAppliedVersion(const std::string& path, std::int64_t version) {
  return writeAppliedVersionFile(path, version);
}

std::int64_t readVersionIntFromFile(const std::string& path) {
  auto data = readFile(path);
  if (!data) return 0;
  return parseDecimalInt64(trimSpace(*data)).value_or(0);
}

std::int64_t readWebserverVersionInt(const std::string& root) {
  return readVersionIntFromFile(runtimeFile(root, kAppliedHTTPSUpdateVersionFile));
}

std::int64_t readDaemonVersionInt(const std::string& root) {
  std::int64_t applied = readVersionIntFromFile(runtimeFile(root, kAppliedDaemonVersionFile));
  if (applied > 0) return applied;
  auto rec = readInstallJSON(root);
  if (!rec) return 0;
  return parseDecimalInt64(trimSpace(rec->InstallerVersion)).value_or(0);
}

void ensureAppliedDaemonVersionFromInstallRecord(const std::string& root,
                                                 const installRecord& rec) {
  auto v = parseDecimalInt64(trimSpace(rec.InstallerVersion));
  if (!v || *v < 1) return;
  (void)mkdirAll(runtimeDir(root), kDirMode);
  (void)writeDaemonAppliedVersion(runtimeFile(root, kAppliedDaemonVersionFile), *v);
}

void finishDaemonRollback(const std::string& root, installRecord& rec) {
  const std::string note = runtimeFile(root, kDaemonRollbackVersionFile);
  const std::int64_t version = readVersionIntFromFile(note);
  if (version > 0 && rec.InstallerVersion != std::to_string(version)) {
    rec.InstallerVersion = std::to_string(version);
    if (writeInstallJSON(root, rec.InstallRoot, rec.InstallerVersion, rec.PythonKind,
                         rec.PythonVersion, rec.AutostartEnabled)) {
      return;  // the note stays for the next start
    }
  }
  (void)removePath(note);
}

bool consumeRequestFile(const std::string& path, Logger* logger, FmtLoc deleteFailedFmt,
                        FmtLoc takenMessage) {
  if (trimSpace(path).empty()) return false;
  if (!statPath(path)) return false;
  // A request may be a file or, by mistake, a directory; either is taken.
  if (Error e = removePath(path); e && logger) {
    logger->print(velmorant::format(deleteFailedFmt.fmt, e), deleteFailedFmt.loc);
  }
  if (logger) logger->print(takenMessage.fmt, takenMessage.loc);
  return true;
}

}  // namespace velmorant::layout
