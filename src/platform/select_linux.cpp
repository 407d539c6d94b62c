// The platform in effect on Linux builds.
#include "platform/platform.h"

namespace velmorant::platform {

std::string defaultInstallPath() { return gnulinux::defaultInstallPath(); }
Command openURLCommand(std::string_view url) { return gnulinux::openURLCommand(url); }
Command openInEditorCommand(std::string_view path) { return gnulinux::openInEditorCommand(path); }
const LoginItem& loginItem() { return gnulinux::loginItem(); }
std::string_view osName() { return "linux"; }
std::vector<std::string> toolSearchFallbacks() { return {}; }
// The payload is platform-neutral, so a Linux build takes the macOS set when
// the list has no Linux one.
std::vector<std::string> bootstrapEntrySets() {
  return {"linux_amd64", "darwin_amd64", "darwin_arm64"};
}

}  // namespace velmorant::platform
