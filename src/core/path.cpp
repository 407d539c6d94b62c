/*
 * Works on slash-separated paths purely as text: the file system is not consulted, so symbolic
 * links are not resolved.
 */
#include "core/path.h"

#include <vector>

namespace velmorant {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  // Number of leading ".." elements of a relative path; they cannot be removed.
  std::size_t fixed = 0;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    std::string_view elem = path.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only an ordinary element can be cancelled. "a/../../b" drops a, keeps the second ".." and
      // gives "../b"; in a rooted path the surplus ".." vanishes, so "/../a" gives "/a".
      if (parts.size() > fixed) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++fixed;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPathList(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  // With nothing to join the result is empty, not the "." that cleanPath would return.
  if (!any) return "";
  return cleanPath(joined);
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now: "a/b/" yields "b", and "///" has shrunk to "/".
  if (path == "/") return "/";
  auto pos = path.rfind('/');
  if (pos != std::string_view::npos) path.remove_prefix(pos + 1);
  return path.empty() ? "/" : std::string(path);
}

std::string dirName(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  // Keeping the slash makes "/a" yield "/" instead of "."; "a/b/" yields "a/b".
  return cleanPath(path.substr(0, pos + 1));
}

bool isAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

}  // namespace velmorant
