// Checking a publisher's tree the way nodes will read it, before (or after)
// it goes to the origin: every manifest parses, its signature verifies by
// one of the given keys and it has not expired, the file it announces is in
// the tree with its digest and size, no channel announces a version below a
// version folder the tree holds (a replayed old manifest), and the torrent
// manifest matches its metainfo. Blocks on disk; any thread.
#pragma once

#include <string>
#include <vector>

namespace velmorant::publish {

struct VerifyOptions {
  // Base64 public keys; empty: signatures are not checked (expiries are).
  std::vector<std::string> publicKeys;
  // When set, every announced URL must be this base URL and the file's place.
  std::string baseURL;
  // Accepts a manifest below the tree's highest version folder.
  bool allowDowngrade = false;
};

struct VerifyReport {
  std::vector<std::string> faults;  // one clear sentence each
  std::vector<std::string> good;    // what was checked and passed
};

VerifyReport verifyTree(const std::string& tree, const VerifyOptions& options);

}  // namespace velmorant::publish
