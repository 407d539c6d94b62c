// The torrent channel manifest (runtime/<channel_file>, placed by a party
// outside this executable) and what the sync does with its file list: verify
// the downloaded content against it, then copy the listed files into the web
// application directory. For each listed path that lies inside the content
// folder the target makes the file, with the digest put in the list, so that
// well-formed lists get as far as the copy; a link "link" -> /etc waits in
// the content. Whatever the list says, the copy writes only inside the web
// application directory and makes no symbolic link.
#include "core/files.h"
#include "core/path.h"
#include "fuzz.h"
#include "torrentsync/manifest.h"
#include "write_guard.h"

using namespace velmorant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  torrentsync::ChannelManifest manifest;
  if (json::decode(fuzz::asText(data, size), manifest)) return 0;
  if (manifest.Files.size() > 64) return 0;

  const std::string& scratch = fuzz::scratchRoot();
  static const std::string content = scratch + "/content";
  static const std::string web = scratch + "/WEBSERVER";
  fuzz::emptyDirectory(scratch);
  if (Error e = mkdirAll(content)) fuzz::fail("make the content folder", e.text());
  if (Error e = mkdirAll(web)) fuzz::fail("make the web folder", e.text());
  if (::symlink("/etc", (content + "/link").c_str()) != 0) fuzz::fail("make the link");

  for (auto& file : manifest.Files) {
    std::string target = cleanPath(content + "/" + file.Path);
    if (target.rfind(content + "/", 0) != 0 || target.find("/link") != std::string::npos ||
        lstatPath(target)) {
      continue;
    }
    if (mkdirAll(dirName(target)) || writeFile(target, file.Path)) continue;
    if (auto digest = torrentsync::hashFile(target)) file.Sha256 = *digest;
  }

  (void)torrentsync::VerifyManifest(content, manifest.Files);
  {
    fuzz::WriteGuard guard(web);
    (void)torrentsync::CopyTree(content, web, manifest.Files);
  }
  fuzz::failOnSymlinks(web);
  return 0;
}
