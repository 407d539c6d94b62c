// What differs between macOS and Linux, behind one header. Each platform's
// logic lives in its own namespace and is compiled everywhere it can be (so
// the macOS file writing and command running is tested on Linux too); the
// unqualified functions are the platform this executable was built for,
// chosen by the build file. Any thread unless a function says otherwise.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmorant::platform {

// A program and its arguments, for the system's opener.
struct Command {
  std::string program;
  std::vector<std::string> args;
};

namespace darwin {
// ~/Library/Application Support/Velmorant, or /Applications/Velmorant without HOME.
std::string defaultInstallPath();
Command openURLCommand(std::string_view url);
Command openInEditorCommand(std::string_view path);
}  // namespace darwin

namespace gnulinux {
// $XDG_DATA_HOME/Velmorant, by default ~/.local/share/Velmorant.
std::string defaultInstallPath();
Command openURLCommand(std::string_view url);
Command openInEditorCommand(std::string_view path);
}  // namespace gnulinux

// ---- the platform in effect ----
std::string defaultInstallPath();
Command openURLCommand(std::string_view url);
Command openInEditorCommand(std::string_view path);
// "darwin" / "linux" and "amd64": what reports and messages call this machine.
std::string_view osName();
std::string_view archName();
// Bootstrap entry sets to try, in order; the first that has entries is used.
std::vector<std::string> bootstrapEntrySets();

}  // namespace velmorant::platform
