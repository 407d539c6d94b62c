// Autostart: the preference stored in the install record and the per-user
// login item that starts the daemon at login (a LaunchAgent on macOS, an XDG
// autostart entry on Linux). No locks: the daemon, its tray and the installer
// may all write; the last writer wins.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "platform/platform.h"

namespace velmorant::install {

// The stored preference; on when the record says nothing, and also on (with
// the error) when the record cannot be read or decoded.
struct AutostartPreference {
  bool enabled = true;
  Error error;
};

// Reads install.json of the root. May block on I/O; any thread.
AutostartPreference readAutostartPreference(const std::string& root);

// Stores the preference in the root's install record (install_root set to the
// given root, the other members kept). Without a readable record it fails
// and writes nothing. Changes no registration. May block on I/O; any thread.
Error setAutostartPreference(const std::string& root, bool enabled);

// {"-daemon", the cleaned root}: the daemon's arguments in the login item.
// Pure; any thread.
std::vector<std::string> autostartDaemonArgs(const std::string& root);

// Registers the daemon of the root (daemonExePath with autostartDaemonArgs)
// when the preference is on, unregisters when it is off; an unreadable
// preference is returned and nothing changes. Called at every daemon start.
// Blocks on I/O and on launchctl; any thread.
Error applyAutostartPreference(const std::string& root,
                               const platform::LoginItem& item = platform::loginItem());

// Writes the login item for program and args (its directory 0755, the file
// 0644) unless the file already holds that text, then runs
// its enable command, waiting for it and ignoring its result. Starts no
// daemon: the item takes effect at the next login. Blocks on I/O and on the
// command; any thread.
Error registerLoginItem(const platform::LoginItem& item, const std::string& program,
                        const std::vector<std::string>& args);
// Runs the item's disable command (result ignored), then deletes the file,
// ignoring a failure. Stops no daemon, also not the item's own process (which
// may be the caller). Fails only when the item's path cannot be determined.
// Blocks on the command; any thread.
Error unregisterLoginItem(const platform::LoginItem& item);

// The platform in effect: what the installer and the tray call.
Error registerAutostart(const std::string& program, const std::vector<std::string>& args);
Error unregisterAutostart();
// The macOS LaunchAgent, whatever the platform in effect (its property list
// and "launchctl enable").
Error registerAutostartDarwinPlist(const std::string& program,
                                   const std::vector<std::string>& args);

// What the login item looks like now. Where the platform's registration is
// not inspected (macOS) the stored preference answers (false when unreadable),
// with an empty command and the preference's read error. Where it is (Linux):
// registered when the item's file exists, the command its recorded command
// line, and an error only when the file's path or contents cannot be read.
// May block on I/O; any thread.
struct AutostartRegistration {
  bool registered = false;
  std::string command;
  Error error;
};
AutostartRegistration readAutostartRegistration(
    const std::string& root, const platform::LoginItem& item = platform::loginItem());

}  // namespace velmorant::install
