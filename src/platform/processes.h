// Recognising another running process by its number before signalling it, so
// that a number the system has since given to another process is never hit.
// Any thread; reads /proc (Linux) or asks the kernel (macOS).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmorant::platform {

// What the system tells about a running process.
struct ProcessInfo {
  // The path the process's executable was started from, as the system
  // reports it (symbolic links resolved).
  std::string executable;
  // The file at that path was removed or replaced since the start.
  bool executableReplaced = false;
  // Device and inode of the running executable, when the system tells them.
  std::optional<std::pair<dev_t, ino_t>> executableID;
  // The argument vector, argv[0] first.
  std::vector<std::string> args;
  // The working directory; empty when unknown.
  std::string cwd;
};

Result<ProcessInfo> inspectProcess(pid_t pid);

// Sends sig to the process when `isTarget` accepts what inspectProcess tells
// about it; true when it was sent. On Linux the process is pinned (pidfd)
// before it is inspected, so the signal reaches the process that was
// inspected or, when that one has ended meanwhile, nobody.
Result<bool> signalProcessIf(pid_t pid, int sig,
                             const std::function<bool(const ProcessInfo&)>& isTarget);

namespace gnulinux {
// /proc/PID/cmdline: NUL-terminated arguments.
std::vector<std::string> splitCmdline(std::string_view text);
// The process described by a /proc/PID directory.
Result<ProcessInfo> inspectProcDir(const std::string& procDir);
}  // namespace gnulinux

namespace darwin {
// A KERN_PROCARGS2 buffer: argc (a native int), the executable path, NUL
// padding, then argc NUL-terminated arguments (the environment follows).
struct ProcArgs {
  std::string executable;
  std::vector<std::string> args;
};
Result<ProcArgs> parseProcArgs2(std::string_view buf);
}  // namespace darwin

}  // namespace velmorant::platform
