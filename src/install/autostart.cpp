#include "install/autostart.h"

#include <sys/stat.h>

#include "core/files.h"
#include "core/path.h"
#include "layout/install_record.h"
#include "layout/paths.h"
#include "process/process.h"

namespace velmorant::install {

namespace {

// The login item's command is a courtesy to the system: a missing or failing
// launchctl must not fail the registration.
void runIgnoringResult(const platform::Command& c) {
  process::Command cmd;
  cmd.program = c.program;
  cmd.args = c.args;
  (void)process::run(std::move(cmd));
}

}  // namespace

AutostartPreference readAutostartPreference(const std::string& root) {
  auto rec = layout::readInstallJSON(root);
  if (!rec) return {true, rec.error()};
  return {rec->AutostartEnabled.value_or(true), {}};
}

Error setAutostartPreference(const std::string& root, bool enabled) {
  auto rec = layout::readInstallJSON(root);
  if (!rec) return rec.error();
  return layout::writeInstallJSON(root, root, rec->InstallerVersion, rec->PythonKind,
                                  rec->PythonVersion, enabled);
}

std::vector<std::string> autostartDaemonArgs(const std::string& root) {
  return {"-daemon", cleanPath(root)};
}

Error applyAutostartPreference(const std::string& root, const platform::LoginItem& item) {
  AutostartPreference pref = readAutostartPreference(root);
  if (pref.error) return pref.error;
  if (!pref.enabled) return unregisterLoginItem(item);
  return registerLoginItem(item, layout::daemonExePath(root), autostartDaemonArgs(root));
}

Error registerLoginItem(const platform::LoginItem& item, const std::string& program,
                        const std::vector<std::string>& args) {
  std::string text = item.text(program, args);
  auto path = item.path();
  if (!path) return path.error();
  // The daemon registers at every start: an item already in place as it
  // would be written stays untouched (macOS announces every new or changed
  // login item to the user as a background item added).
  auto current = readFile(*path);
  auto st = lstatPath(*path);
  if (!current || *current != text || !st || !S_ISREG(st->st_mode)) {
    if (Error e = mkdirAll(dirName(*path), kDirMode)) return e;
    // Maybe while the session reads it: readers must see the old item or
    // the new one, never a part.
    if (auto w = writeFileDurably(*path, text, kFileMode)) return w.error;
  }
  if (item.enableCommand) runIgnoringResult(item.enableCommand());
  return {};
}

Error unregisterLoginItem(const platform::LoginItem& item) {
  auto path = item.path();
  if (!path) return path.error();
  if (item.disableCommand) runIgnoringResult(item.disableCommand());
  (void)removePath(*path);
  return {};
}

Error registerAutostart(const std::string& program, const std::vector<std::string>& args) {
  return registerLoginItem(platform::loginItem(), program, args);
}

Error unregisterAutostart() { return unregisterLoginItem(platform::loginItem()); }

Error registerAutostartDarwinPlist(const std::string& program,
                                   const std::vector<std::string>& args) {
  return registerLoginItem(platform::darwin::loginItem(), program, args);
}

AutostartRegistration readAutostartRegistration(const std::string& root,
                                                const platform::LoginItem& item) {
  if (!item.recordedCommand) {
    AutostartPreference pref = readAutostartPreference(root);
    return {pref.error ? false : pref.enabled, "", pref.error};
  }
  auto path = item.path();
  if (!path) return {false, "", path.error()};
  auto text = readFile(*path);
  if (!text) {
    if (text.error().isNotExist()) return {false, "", {}};
    return {false, "", text.error()};
  }
  return {true, item.recordedCommand(*text).value_or(""), {}};
}

}  // namespace velmorant::install
