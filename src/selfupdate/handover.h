// Handing the install root over from the running daemon to the self-update
// helper: recognising the daemon of a root among running processes, asking it
// to stop in order, and waiting until it has let go of the root's lock.
// Any thread; may block (waitForInstallRoot for up to its wait).
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"
#include "core/format.h"
#include "platform/processes.h"
#include "process/singleton.h"

namespace velmorant::selfupdate {

// True when the process runs the canonical executable of the install root (the
// file there now, or the one that was there when it started) as a daemon of
// that root: "-daemon ROOT" among its flags and no "-self-update".
bool isDaemonOfRoot(const platform::ProcessInfo& process, const std::string& installRoot);

// Sends SIGTERM, the daemon's orderly shutdown, to pid when it is a daemon of
// the install root; true when it was sent.
Result<bool> stopDaemonOfRoot(pid_t pid, const std::string& installRoot);

// Takes the install root's single-instance lock, trying every `poll` until
// `wait` has passed; then the last error.
Result<process::daemonSingletonGuard> waitForInstallRoot(const std::string& installRoot,
                                                         Duration wait, Duration poll);

}  // namespace velmorant::selfupdate
