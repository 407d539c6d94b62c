// Other processes on Linux: /proc, and a pidfd to pin a process while it is
// inspected and signalled.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "core/files.h"
#include "core/text.h"
#include "platform/processes.h"

namespace velmorant::platform {

namespace {

// Through syscall(): the C library's wrappers are newer than some systems we
// run on, and its header lacks C linkage for C++ in places.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

}  // namespace

Result<ProcessInfo> inspectProcess(pid_t pid) {
  return gnulinux::inspectProcDir("/proc/" + std::to_string(pid));
}

Result<bool> signalProcessIf(pid_t pid, int sig,
                             const std::function<bool(const ProcessInfo&)>& isTarget) {
  if (pid <= 0) return Error::New("no such process");
  int fd = pidfdOpen(pid);
  if (fd < 0) {
    if (errno == ESRCH) return false;
    return Error::Sys("pidfd_open", std::to_string(pid), errno);
  }
  UniqueFd pinned(fd);
  // Read after pinning: should the number have passed to another process
  // meanwhile, the signal below goes to the pinned one, which has ended.
  auto info = inspectProcess(pid);
  if (!info || !isTarget(*info)) return false;
  if (pidfdSendSignal(pinned.get(), sig) != 0) {
    if (errno == ESRCH) return false;
    return Error::Sys("pidfd_send_signal", std::to_string(pid), errno);
  }
  return true;
}

namespace {

std::optional<gnulinux::ProcStat> procStat(pid_t pid) {
  auto text = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return gnulinux::parseProcStat(*text);
}

bool ended(const gnulinux::ProcStat& st) { return st.state == 'Z' || st.state == 'X'; }

}  // namespace

std::optional<std::string> processStartTime(pid_t pid) {
  auto st = procStat(pid);
  if (!st) return std::nullopt;
  // Ticks since boot repeat after a reboot; the boot's id tells boots apart.
  auto boot = readFile("/proc/sys/kernel/random/boot_id");
  return std::string(trimSpace(boot.valueOr(""))) + "/" + st->startTicks;
}

std::vector<pid_t> runningProcesses() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  while (const dirent* entry = ::readdir(dir)) {
    auto pid = parseDecimalInt64(entry->d_name);
    if (pid && *pid > 0) pids.push_back(static_cast<pid_t>(*pid));
  }
  ::closedir(dir);
  return pids;
}

std::vector<pid_t> processGroupMembers(pid_t group) {
  std::vector<pid_t> members;
  DIR* dir = ::opendir("/proc");
  if (!dir) return members;
  while (const dirent* entry = ::readdir(dir)) {
    auto pid = parseDecimalInt64(entry->d_name);
    if (!pid || *pid <= 0) continue;
    auto st = procStat(static_cast<pid_t>(*pid));
    if (st && st->group == group && !ended(*st)) members.push_back(static_cast<pid_t>(*pid));
  }
  ::closedir(dir);
  return members;
}

std::optional<std::string> processEnvironmentValue(pid_t pid, std::string_view name) {
  auto env = readFile("/proc/" + std::to_string(pid) + "/environ");
  if (!env) return std::nullopt;
  return environmentValue(gnulinux::splitCmdline(*env), name);
}

int setParentDeathSignal(int sig) {
  return ::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(sig)) == 0 ? 0 : errno;
}

bool setCloseOnExecFrom(int lowest) {
  return ::close_range(static_cast<unsigned>(lowest), ~0U, CLOSE_RANGE_CLOEXEC) == 0;
}

long sendWithoutSigpipe(int fd, const void* data, std::size_t size) {
  return ::send(fd, data, size, MSG_NOSIGNAL);
}

}  // namespace velmorant::platform
