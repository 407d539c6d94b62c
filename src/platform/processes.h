// Recognising another running process by its number before signalling it, so
// that a number the system has since given to another process is never hit.
// Any thread; reads /proc (Linux) or asks the kernel (macOS).
#pragma once

#include <sys/types.h>

#include <cstddef>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmorant::platform {

// For a child between fork and exec (async-signal-safe): asks the system to
// send sig to it when the thread that forked it ends. 0 or an error number.
// macOS has no such request: nothing is asked there, and 0.
int setParentDeathSignal(int sig);

// Marks every descriptor from `lowest` up close-on-exec in one call, where the
// system has one (Linux's close_range); false otherwise (async-signal-safe).
bool setCloseOnExecFrom(int lowest);

// send(2) on a socket that raises no SIGPIPE when the peer has gone (EPIPE
// instead): MSG_NOSIGNAL on Linux, SO_NOSIGPIPE on macOS, which has no such
// flag. Returns what send returns, errno set as send sets it.
long sendWithoutSigpipe(int fd, const void* data, std::size_t size);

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

// The numbers of the processes running now (those of other users included,
// as far as the system shows them).
std::vector<pid_t> runningProcesses();

// Sends sig to the process when `isTarget` accepts what inspectProcess tells
// about it; true when it was sent. On Linux the process is pinned (pidfd)
// before it is inspected, so the signal reaches the process that was
// inspected or, when that one has ended meanwhile, nobody.
Result<bool> signalProcessIf(pid_t pid, int sig,
                             const std::function<bool(const ProcessInfo&)>& isTarget);

// ---- process groups: recognising what a web application left behind ----

// When the process started, as a text that differs for a later process with
// the same number, also after a reboot; nullopt when there is no such process.
std::optional<std::string> processStartTime(pid_t pid);

// The processes of the process group that have not ended (zombies left out).
std::vector<pid_t> processGroupMembers(pid_t group);

// The value of `name` in the environment the process was started with;
// nullopt when it has no such entry or its environment cannot be read.
std::optional<std::string> processEnvironmentValue(pid_t pid, std::string_view name);

// The value of `name` among "NAME=value" entries (the first match, as a
// process's own getenv finds it); nullopt when absent.
std::optional<std::string> environmentValue(const std::vector<std::string>& entries,
                                            std::string_view name);

namespace gnulinux {
// /proc/PID/cmdline: NUL-terminated arguments.
std::vector<std::string> splitCmdline(std::string_view text);
// The process described by a /proc/PID directory.
Result<ProcessInfo> inspectProcDir(const std::string& procDir);
// The fields of /proc/PID/stat that tell a process group's members apart.
struct ProcStat {
  char state = 0;  // 'Z' and 'X': ended
  pid_t group = 0;
  std::string startTicks;  // clock ticks since boot
};
// The command name in the text may hold spaces and parentheses itself.
std::optional<ProcStat> parseProcStat(std::string_view text);
}  // namespace gnulinux

namespace darwin {
// A KERN_PROCARGS2 buffer: argc (a native int), the executable path, NUL
// padding, then argc NUL-terminated arguments (the environment follows).
struct ProcArgs {
  std::string executable;
  std::vector<std::string> args;
  // "NAME=value" entries, up to the first empty string.
  std::vector<std::string> env;
};
Result<ProcArgs> parseProcArgs2(std::string_view buf);
}  // namespace darwin

}  // namespace velmorant::platform
