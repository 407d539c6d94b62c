// The payload channel as the payload updater reads it: the manifest (the
// first JSON value of a body) with its signature (the first line taken as
// one) and expiry, and the archive entry names of an update,
// one per line after the first line, which must come out clean, relative,
// and under one of the two payload roots.
#include "core/path.h"
#include "fuzz.h"
#include "httpsupdate/apply.h"
#include "httpsupdate/updater.h"
#include "sign/manifest.h"

using namespace velmorant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> lines = fuzz::splitLines(fuzz::asText(data, size));

  httpsupdate::HTTPSManifest manifest;
  (void)json::decodeFirst(fuzz::asText(data, size), manifest);
  static const std::vector<std::string> keys{"w/YM+0m2kRvs9ATpUKIMAg/dKfv4gb2HDqXoExwC9gg="};
  const auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 60);
  if (!sign::verifySignature(fuzz::asText(data, size), lines.empty() ? "" : lines[0], keys)) {
    fuzz::fail("a signature by the test key out of nowhere");
  }
  (void)sign::checkExpiry(fuzz::asText(data, size), now);

  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto name = httpsupdate::sanitizePayloadEntryName(lines[i]);
    if (!name || name->empty()) continue;
    const std::string& n = *name;
    if (cleanPath(n) != n || isAbsPath(n) || n == ".." || n.rfind("../", 0) == 0 ||
        n.find("/../") != std::string::npos) {
      fuzz::fail("entry name not clean and relative", n);
    }
    if (n.rfind("WEBSERVER/", 0) != 0 && n != "WEBSERVER" &&
        n.rfind("browser_extension_submitter/", 0) != 0 && n != "browser_extension_submitter") {
      fuzz::fail("entry name outside the payload roots", n);
    }
  }
  return 0;
}
