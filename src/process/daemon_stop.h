// Stopping the daemon of an install root in order before its files are
// replaced (the self-update helper and the installer): recognising the daemon
// of a root among running processes, asking it to stop (SIGTERM, its orderly
// shutdown), and waiting until it has let go of the root's lock.
// Any thread; may block (the waits for up to their bound).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "platform/processes.h"
#include "process/singleton.h"

namespace velmorant::process {

// True when the process runs the canonical executable of the install root (the
// file there now, or the one that was there when it started) as a daemon of
// that root: "-daemon ROOT" among its flags and no "-self-update".
bool isDaemonOfRoot(const platform::ProcessInfo& process, const std::string& installRoot);

// Sends SIGTERM, the daemon's orderly shutdown, to pid when it is a daemon of
// the install root; true when it was sent.
Result<bool> stopDaemonOfRoot(pid_t pid, const std::string& installRoot);

// The running daemons of the install root (as isDaemonOfRoot tells them).
std::vector<pid_t> daemonsOfRoot(const std::string& installRoot);

// Takes the install root's single-instance lock, trying every `poll` until
// `wait` has passed; then the last error.
Result<daemonSingletonGuard> waitForInstallRoot(const std::string& installRoot, Duration wait,
                                                Duration poll);

// What stopDaemonsOfRoot did.
struct StoppedDaemons {
  daemonSingletonGuard guard;   // the root's lock, now held by the caller
  std::vector<pid_t> signalled; // the daemons asked to stop, in that order
};

// Takes the install root's lock from whatever daemon of the root holds it: at
// once when none does; otherwise every daemon of the root found is asked to
// stop (also one started while it waits), until the lock is free or `wait`
// has passed, then "the running daemon of ROOT (pid N) did not stop within
// WAIT: ..." or, when no daemon of the root was found to hold it, the lock's
// error.
Result<StoppedDaemons> stopDaemonsOfRoot(const std::string& installRoot, Duration wait,
                                         Duration poll);

}  // namespace velmorant::process
