// The daemon channel as the daemon updater reads it: the manifest (the first
// JSON value of a body), and the download its version names, which must stay
// one file directly inside the daemon download folder whatever the number.
#include "core/path.h"
#include "daemonupdate/updater.h"
#include "fuzz.h"

using namespace velmorant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  daemonupdate::Manifest manifest;
  if (json::decodeFirst(fuzz::asText(data, size), manifest)) return 0;
  if (manifest.Version <= 0) return 0;
  static const daemonupdate::UpdatePaths paths = daemonupdate::UpdatePaths::forRoot("/fuzz-root");
  const std::string target = paths.executable(manifest.Version);
  if (dirName(target) != paths.downloads ||
      baseName(target) != "daemon-v" + std::to_string(manifest.Version) + ".exe") {
    fuzz::fail("download path outside the daemon download folder", target);
  }
  return 0;
}
