// A mutated ZIP archive unpacked the ways the system unpacks downloads: the
// payload archive into an install root, a tool package into a tools
// directory, and an update's payload into a staging folder. Whatever the archive holds, nothing may
// be created, written, renamed or removed outside the folder each is given, no symbolic link may
// appear, and the payload's scratch directory never survives.
#include "core/files.h"
#include "core/path.h"
#include "fuzz.h"
#include "httpsupdate/apply.h"
#include "install/payload_archive.h"
#include "install/required_tools.h"
#include "layout/paths.h"
#include "write_guard.h"

using namespace velmorant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& scratch = fuzz::scratchRoot();
  static const std::string archive = scratch + "/archive.zip";
  static const std::string root = scratch + "/root";
  static const std::string tools = scratch + "/tools";
  static const std::string staging = scratch + "/staging";
  fuzz::emptyDirectory(scratch);
  fuzz::writeFileOrFail(archive, fuzz::asText(data, size));
  if (Error e = mkdirAll(layout::runtimeDir(root)))
    fuzz::fail("make the runtime directory", e.text());
  if (Error e = mkdirAll(tools)) fuzz::fail("make the tools directory", e.text());
  if (Error e = mkdirAll(staging)) fuzz::fail("make the staging directory", e.text());

  {
    fuzz::WriteGuard guard(root);
    (void)install::installPayloadArchive(archive, root, layout::webserverDir(root),
                                         layout::extensionDir(root),
                                         layout::developerExtensionDir(root));
  }
  fuzz::failOnSymlinks(scratch);
  if (auto left = listDirectory(layout::runtimeDir(root)); !left || !left->empty()) {
    fuzz::fail("the payload's scratch directory survived");
  }

  {
    fuzz::WriteGuard guard(tools);
    install::toolDependency tool;
    tool.ArchiveExecutableSuffix = "bin/ffmpeg";
    tool.ArchiveSupportDirSuffix = "lib/";
    tool.InstalledName = "ffmpeg";
    (void)install::extractToolPackage(archive, tools, tool);
  }
  fuzz::failOnSymlinks(scratch);

  {
    fuzz::WriteGuard guard(staging);
    (void)httpsupdate::extractPayload(archive, staging);
  }
  fuzz::failOnSymlinks(scratch);

  auto top = listDirectory(scratch);
  if (!top || *top != std::vector<std::string>{"archive.zip", "root", "staging", "tools"}) {
    fuzz::fail("something appeared beside the folders given");
  }
  return 0;
}
