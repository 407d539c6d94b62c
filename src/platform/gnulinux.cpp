#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/path.h"
#include "platform/platform.h"

namespace velmorant::platform::gnulinux {

namespace {

std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  // The reentrant lookup, safe whichever thread asks.
  passwd entry{};
  passwd* pw = nullptr;
  std::vector<char> buf(std::size_t{16} * 1024);
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &pw) == 0 && pw && pw->pw_dir &&
      *pw->pw_dir) {
    return pw->pw_dir;
  }
  return {};
}

}  // namespace

std::string defaultInstallPath() {
  // Per the XDG base directories: a relative XDG_DATA_HOME is to be ignored.
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data == '/') return joinPath(data, "Velmorant");
  std::string home = homeDirectory();
  if (home.empty()) return "/opt/Velmorant";
  return joinPath(home, ".local", "share", "Velmorant");
}

Command openURLCommand(std::string_view url) { return {"xdg-open", {std::string(url)}}; }

Command openInEditorCommand(std::string_view path) { return {"xdg-open", {std::string(path)}}; }

}  // namespace velmorant::platform::gnulinux
