#include <cstdlib>

#include "core/path.h"
#include "platform/platform.h"

namespace velmorant::platform::darwin {

std::string defaultInstallPath() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return "/Applications/Velmorant";
  return joinPath(home, "Library", "Application Support", "Velmorant");
}

Command openURLCommand(std::string_view url) { return {"open", {std::string(url)}}; }

Command openInEditorCommand(std::string_view path) { return {"open", {"-e", std::string(path)}}; }

std::vector<std::string> toolSearchFallbacks() { return {"/opt/homebrew/bin", "/usr/local/bin"}; }

}  // namespace velmorant::platform::darwin
