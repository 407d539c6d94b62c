// Putting a published tree where nodes fetch it: the dependencies folder a
// first install downloads the payload from, and copies of the tree on the
// servers, made in the order that keeps every node consistent. Blocks on
// disk; one run at a time per destination, none while a publication runs
// in the tree.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace velmorant::publish {

// The payload archive of version N, placed where the installer's bootstrap
// list names it: dependencies/<sha256>/velmorant-webserver-payload.zip.
struct PlacedDependency {
  std::string file;  // relative to the tree
  std::string sha256;
  std::int64_t size = 0;
  bool kept = false;  // already there
  // The bootstrap entry naming it on the deployment's three hosts and their
  // addresses, as deploy/<name>.json holds it.
  json::Value entry;
};
Result<PlacedDependency> placeDependency(const std::string& tree, std::int64_t version);

struct MirrorReport {
  int copied = 0;
  int unchanged = 0;
};

// Copies the tree into dest (made when missing) in three rounds: every file
// that is not a manifest or a signature (the version folders, the
// dependencies), then the signatures, then the manifests; a node that reads
// the copy at any moment sees a manifest only once its signature and the file
// it announces are there. A file dest already holds with the same bytes is
// left alone; any other goes in by a rename, and a manifest or signature is
// dated at least a second after the one it replaces (writeManifestFile).
// Nothing in dest is removed: old versions stay where nodes found them.
// Names starting with "." (a publication's staging folder) are not copied; a
// symbolic link is an error. Refused while a publication runs in the tree or
// another mirror writes into dest (lockTree).
Result<MirrorReport> mirrorTree(const std::string& tree, const std::string& dest);

}  // namespace velmorant::publish
