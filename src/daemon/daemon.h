// The daemon mode: start-up, wiring of the workers, and shutdown.
#pragma once

#include <cstdint>
#include <string>

namespace velmorant::daemon {

// Runs the daemon for the install root until it is asked to quit (the tray's
// "Выход", or SIGTERM / SIGINT / SIGHUP); returns the process exit status:
// 0 after an orderly shutdown or a hand-over to the canonical executable, 1
// for a fatal start-up failure (already reported). Runs on the main thread.
int runDaemon(const std::string& installRoot, bool openBrowser);

// The environment variable that sets the daemon log's cap in bytes
// (runtime/daemon.log; past it the older part moves to daemon.log.1).
inline constexpr const char* kDaemonLogMaxBytesVar = "VELMORANT_DAEMON_LOG_MAX_BYTES";
// Its value when it is a positive decimal number, else 10 MiB.
std::uint64_t daemonLogMaxBytes();

enum class Handoff { RunHere, HandedOver, Refused };

// Makes sure the daemon runs from daemon/runtime/velmorant-daemon of the
// install root, telling files apart by device and inode (so a root reached
// through a symbolic link, or typed in other letter case on a file system
// that ignores case, is the same): when this process runs from another file, it starts the
// canonical one with the same root and answers HandedOver; Refused (after
// writing why to standard error) when that copy is missing or cannot start.
Handoff ensureCanonicalDaemonProcess(const std::string& installRoot, bool openBrowser);

// The comparison form of an executable path (trimmed and cleaned), used only
// when the running executable's file cannot be inspected.
std::string normalizeProcessPath(const std::string& path);

}  // namespace velmorant::daemon
