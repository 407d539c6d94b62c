// runtime/download_mirrors.json as a download finds it (damaged, huge, from
// an older version) and appends to it. Input: the candidate on the first
// line, the error text on the second, the file's content after them.
#include "core/files.h"
#include "download/ranking.h"
#include "fuzz.h"

using namespace velmorant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = fuzz::scratchRoot() + "/download_mirrors.json";
  std::string_view text = fuzz::asText(data, size);
  std::string fields[2];
  for (auto& field : fields) {
    auto nl = text.find('\n');
    field = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  fuzz::writeFileOrFail(path, text);

  download::recordDownloadMirrorStat(path, "payload", fields[0], fields[1].empty(),
                                     std::chrono::milliseconds(1234), 5678, fields[1]);
  auto written = readFile(path);
  if (!written) fuzz::fail("statistics file gone", written.error().text());
  download::downloadMirrorStatsFile doc;
  if (Error e = json::decode(*written, doc)) fuzz::fail("statistics file unreadable", e.text());
  if (doc.Entries.empty() || doc.Entries.size() > download::kMirrorStatsCap) {
    fuzz::fail("statistics entry count out of bounds");
  }
  const auto& last = doc.Entries.back();
  if (last.DependencyKey != "payload" || last.DurationMS != 1234 || last.Bytes != 5678) {
    fuzz::fail("the new entry is not last");
  }
  return 0;
}
