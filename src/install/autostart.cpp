#include "install/autostart.h"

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
  if (Error e = mkdirAll(dirName(*path), kDirMode)) return e;
  // The daemon rewrites the entry at every start, maybe while the session
  // reads it: readers must see the old entry or the new one, never a part.
  if (auto w = writeFileDurably(*path, text, kFileMode)) return w.error;
  if (item.loadCommand) runIgnoringResult(item.loadCommand(*path));
  return {};
}

Error unregisterLoginItem(const platform::LoginItem& item) {
  auto path = item.path();
  if (!path) return path.error();
  if (item.unloadCommand) runIgnoringResult(item.unloadCommand(*path));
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
