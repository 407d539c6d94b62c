// WEBSERVER/webserver.json as the daemon and the installer read it: the
// load with its completion rules, the dashboard address taken from it, and
// the save of what was loaded, which must load back to the same record.
#include "core/files.h"
#include "fuzz.h"
#include "layout/install_record.h"
#include "layout/paths.h"
#include "webservercfg/config.h"

using namespace velmorant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string root = fuzz::scratchRoot() + "/root";
  static const std::string webDir = layout::webserverDir(root);
  static const bool made = [] { return !mkdirAll(webDir); }();
  if (!made) fuzz::fail("make the web application directory");

  fuzz::writeFileOrFail(layout::webserverConfigPath(root), fuzz::asText(data, size));
  std::string dashboard = layout::dashboardURLFromInstall(root);
  if (dashboard.rfind("http://", 0) != 0) fuzz::fail("dashboard address", dashboard);

  auto cfg = webservercfg::Load(webDir);
  if (!cfg) return 0;
  const std::string saved = fuzz::scratchRoot() + "/saved/webserver.json";
  static const bool madeSaved = [] { return !mkdirAll(fuzz::scratchRoot() + "/saved"); }();
  if (!madeSaved) fuzz::fail("make the save directory");
  if (Error e = webservercfg::Save(saved, *cfg)) fuzz::fail("save", e.text());
  auto again = webservercfg::Load(fuzz::scratchRoot() + "/saved");
  if (!again) fuzz::fail("load what was saved", again.error().text());
  if (!(*again == *cfg)) fuzz::fail("saved configuration loads back different");
  return 0;
}
