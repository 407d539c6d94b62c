// install.json as the daemon and the tray read it: the record, the installer
// version taken as the daemon's version, and the record written back.
#include "core/files.h"
#include "fuzz.h"
#include "layout/install_record.h"
#include "layout/paths.h"
#include "layout/state.h"

using namespace velmorant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string root = fuzz::scratchRoot() + "/root";
  static const bool made = [] { return !mkdirAll(layout::runtimeDir(root)); }();
  if (!made) fuzz::fail("make the runtime directory");
  (void)removePath(layout::runtimeFile(root, "applied_daemon_version"));

  fuzz::writeFileOrFail(layout::installJSONPath(root), fuzz::asText(data, size));
  (void)layout::readDaemonVersionInt(root);
  auto rec = layout::readInstallJSON(root);
  if (!rec) return 0;
  layout::ensureAppliedDaemonVersionFromInstallRecord(root, *rec);
  (void)layout::readDaemonVersionInt(root);

  if (Error e =
          layout::writeInstallJSON(root, rec->InstallRoot, rec->InstallerVersion, rec->PythonKind,
                                   rec->PythonVersion, rec->AutostartEnabled)) {
    fuzz::fail("write install.json", e.text());
  }
  auto again = layout::readInstallJSON(root);
  if (!again) fuzz::fail("read back install.json", again.error().text());
  if (again->InstallRoot != rec->InstallRoot || again->InstallerVersion != rec->InstallerVersion ||
      again->PythonKind != rec->PythonKind || again->PythonVersion != rec->PythonVersion ||
      again->AutostartEnabled != rec->AutostartEnabled) {
    fuzz::fail("install.json reads back different");
  }
  return 0;
}
