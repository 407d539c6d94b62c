// A directory tree as comparable text, for "nothing changed" and "exactly
// this arrived" checks.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "core/files.h"
#include "core/path.h"

namespace velmorant::test {

// Every path under dir, relative, mapped to "dir MODE", "file MODE BYTES" or
// "link TARGET" (links are not followed). Top-level names in skip are left out.
inline std::map<std::string, std::string> treeSnapshot(const std::string& dir,
                                                       const std::set<std::string>& skip = {},
                                                       const std::string& rel = "") {
  std::map<std::string, std::string> out;
  for (const auto& name : listDirectory(joinPath(dir, rel)).valueOr({})) {
    if (rel.empty() && skip.count(name)) continue;
    std::string r = rel.empty() ? name : rel + "/" + name;
    std::string full = joinPath(dir, r);
    auto st = lstatPath(full);
    mode_t m = st ? st->st_mode : 0;
    std::string perm = std::to_string(m & 07777);
    if (S_ISLNK(m)) {
      char target[4096];
      ssize_t n = ::readlink(full.c_str(), target, sizeof target);
      out[r] = "link " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    } else if (S_ISDIR(m)) {
      out[r] = "dir " + perm;
      auto sub = treeSnapshot(dir, {}, r);
      out.insert(sub.begin(), sub.end());
    } else {
      out[r] = "file " + perm + " " + readFile(full).valueOr("<unreadable>");
    }
  }
  return out;
}

}  // namespace velmorant::test
