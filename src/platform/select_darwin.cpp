// The platform in effect on macOS builds.
#include "platform/platform.h"

namespace velmorant::platform {

std::string defaultInstallPath() { return darwin::defaultInstallPath(); }
Command openURLCommand(std::string_view url) { return darwin::openURLCommand(url); }
Command openInEditorCommand(std::string_view path) { return darwin::openInEditorCommand(path); }
const LoginItem& loginItem() { return darwin::loginItem(); }
std::string_view osName() { return "darwin"; }
std::vector<std::string> toolSearchFallbacks() { return darwin::toolSearchFallbacks(); }
std::vector<std::string> bootstrapEntrySets() { return {"darwin_amd64", "darwin_arm64"}; }

}  // namespace velmorant::platform
