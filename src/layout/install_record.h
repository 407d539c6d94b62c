// The install record install.json, the copy of the running executable into
// the install root, and the dashboard address derived from webserver.json.
// Functions may block on file I/O; any thread.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "core/error.h"
#include "core/json.h"

namespace velmorant::layout {

struct installRecord {
  std::string InstallRoot;
  std::string InstallerVersion;
  std::string PythonKind;
  std::string PythonVersion;
  // Left out while unset; absent means autostart on.
  std::optional<bool> AutostartEnabled;

  static constexpr auto jsonFields() {
    using R = installRecord;
    return std::make_tuple(
        json::field("install_root", &R::InstallRoot),
        json::field("installer_version", &R::InstallerVersion),
        json::field("python_kind", &R::PythonKind),
        json::field("python_version", &R::PythonVersion),
        json::field("autostart_enabled_bool", &R::AutostartEnabled, json::OmitEmpty));
  }
};

// Replaces install.json in the directory whole (created 0644, an existing
// file keeps its mode); unknown keys of an earlier file are not kept.
Error writeInstallJSON(const std::string& dir, const std::string& installRoot,
                       const std::string& installerVersion, const std::string& pythonKind,
                       const std::string& pythonVersion, std::optional<bool> autostart);

Result<installRecord> readInstallJSON(const std::string& dir);

// Copies a file (the running executable) to the target through a temporary
// file beside it and a rename (writeFileDurably), so a running copy at the
// target is never written in place. A new target gets 0755; an existing one
// keeps its mode.
Error copyExecutableTo(const std::string& source, const std::string& target);

// http://HOST:PORT/PATH from webserver.json as stored, or the fixed
// "http://127.0.0.1:7332/webserver/" when the file does not give a port.
std::string dashboardURLFromInstall(const std::string& root);

}  // namespace velmorant::layout
