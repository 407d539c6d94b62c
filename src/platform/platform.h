// What differs between macOS and Linux, behind one header. Each platform's
// logic lives in its own namespace and is compiled everywhere it can be (so
// the macOS file writing and command running is tested on Linux too); the
// unqualified functions are the platform this executable was built for,
// chosen by the build file. Any thread unless a function says otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmorant::platform {

// A program and its arguments, for the system's opener.
struct Command {
  std::string program;
  std::vector<std::string> args;
};

// The per-user login item that starts the daemon, described: its file, the
// file's text, and the commands that tell the system about it. Writing the
// file and running the commands is left to the caller (install/autostart).
struct LoginItem {
  // The item's file; an error when the home directory is not set.
  Result<std::string> (*path)();
  // The file's text for a program started with its arguments.
  std::string (*text)(std::string_view program, const std::vector<std::string>& args);
  // Run after the file is written / before it is deleted; null: nothing to
  // run. Neither starts nor stops a process: the item takes effect at the
  // next login, and the daemon running now (maybe the item's own process,
  // maybe the caller) keeps running.
  Command (*enableCommand)();
  Command (*disableCommand)();
  // The command line recorded in an item's text; null when the platform's
  // registration is not inspected (the stored preference answers instead).
  std::optional<std::string> (*recordedCommand)(std::string_view text);
  // What the item is called in messages to the user ("LaunchAgent
  // online.velmorant.daemon").
  std::string_view displayName = {};
};

namespace darwin {
// ~/Library/Application Support/Velmorant, or /Applications/Velmorant without HOME.
std::string defaultInstallPath();
Command openURLCommand(std::string_view url);
Command openInEditorCommand(std::string_view path);

// The LaunchAgent: $HOME/Library/LaunchAgents/online.velmorant.daemon.plist,
// switched on and off with "launchctl enable" / "launchctl disable" of
// gui/<uid>/online.velmorant.daemon. Never "load", "bootstrap", "unload" or
// "bootout": with RunAtLoad a load starts a second daemon beside the running
// one, and an unload sends SIGTERM to the job's process, which at login is
// the daemon that asked.
const LoginItem& loginItem();
// The property list path; "$HOME is not defined" when HOME is unset or empty.
Result<std::string> darwinPlistPath();
// "&", "<" and ">" as entities, in that order; nothing else changes.
std::string xmlEscape(std::string_view s);
// The property list that starts program with args at login.
std::string launchAgentPlist(std::string_view program, const std::vector<std::string>& args);
}  // namespace darwin

// `path` (a PATH value) with each folder of `extra` appended that it does not
// list yet; the inherited folders keep their order and come first.
std::string appendSearchPath(std::string_view path, const std::vector<std::string>& extra);

// Where the daemon and the installer look for the programs they run
// (ffmpeg, exiftool, python3): this process's PATH, then the platform's
// toolSearchFallbacks(). One search for both, so that the installer takes
// the Python and finds the tools that the daemon will use.
std::string toolSearchPath();

namespace darwin {
// Homebrew's folders (Apple silicon, then Intel): a LaunchAgent's PATH is
// only /usr/bin:/bin:/usr/sbin:/sbin, where no ffmpeg or exiftool lives.
std::vector<std::string> toolSearchFallbacks();
}  // namespace darwin

namespace gnulinux {
// $XDG_DATA_HOME/Velmorant, by default ~/.local/share/Velmorant.
std::string defaultInstallPath();
Command openURLCommand(std::string_view url);
Command openInEditorCommand(std::string_view path);

// The XDG autostart entry online.velmorant.daemon.desktop; nothing to run.
const LoginItem& loginItem();
// $XDG_CONFIG_HOME/autostart/online.velmorant.daemon.desktop, with
// XDG_CONFIG_HOME unset or relative meaning $HOME/.config; "$HOME is not
// defined" when that is needed and HOME is unset or empty.
Result<std::string> autostartEntryPath();
// One argument as the Exec key of a desktop entry writes it: double-quoted
// when it holds a reserved character, "%" doubled, and the key file's own
// escapes (backslash, line breaks, tabs) applied on top.
std::string desktopExecArg(std::string_view arg);
// The desktop entry that starts program with args at login.
std::string autostartDesktopEntry(std::string_view program, const std::vector<std::string>& args);
// The value of the Exec key of the [Desktop Entry] group, as written.
std::optional<std::string> desktopEntryExec(std::string_view text);
}  // namespace gnulinux

// ---- the platform in effect ----
std::string defaultInstallPath();
Command openURLCommand(std::string_view url);
Command openInEditorCommand(std::string_view path);
// The daemon's login item on this platform.
const LoginItem& loginItem();
// "darwin" / "linux" and "amd64" / "arm64": what reports and messages call
// this machine. The architecture is the one this executable was built for.
std::string_view osName();
constexpr std::string_view archName() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}
// Folders where the daemon also looks for the tools it needs, after the
// inherited PATH (none on Linux).
std::vector<std::string> toolSearchFallbacks();
// Bootstrap entry sets to try, in order; the first that has entries is used.
std::vector<std::string> bootstrapEntrySets();

}  // namespace velmorant::platform
