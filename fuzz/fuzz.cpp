#include "fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/files.h"

namespace velmorant::fuzz {

void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz: %.*s", static_cast<int>(what.size()), what.data());
  if (!detail.empty())
    std::fprintf(stderr, ": %.*s", static_cast<int>(detail.size()), detail.data());
  std::fprintf(stderr, "\n");
  std::abort();
}

namespace {

std::string& scratchPath() {
  static std::string path;
  return path;
}

void removeScratch() {
  if (!scratchPath().empty()) (void)removeAll(scratchPath());
}

}  // namespace

const std::string& scratchRoot() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto dir = makeTempDir(tempDirectory(), "velmorant-fuzz-");
    if (!dir) fail("scratch directory", dir.error().text());
    // Resolved, so paths the code under test builds compare as written.
    auto real = resolveSymlinks(*dir);
    scratchPath() = real ? *real : *dir;
    std::atexit(removeScratch);
  });
  return scratchPath();
}

void writeFileOrFail(const std::string& path, std::string_view data) {
  if (Error e = writeFile(path, data)) fail("write input", e.text());
}

void emptyDirectory(const std::string& dir) {
  auto names = listDirectory(dir);
  if (!names) return;
  for (const auto& name : *names) {
    if (Error e = removeAll(dir + "/" + name)) fail("empty scratch", e.text());
  }
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  for (;;) {
    auto nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace velmorant::fuzz
