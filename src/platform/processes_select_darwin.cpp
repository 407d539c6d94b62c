// Other processes on macOS: libproc for the executable and the working
// directory, KERN_PROCARGS2 for the arguments.
#include <libproc.h>
#include <sys/proc_info.h>
#include <sys/stat.h>
#include <sys/sysctl.h>

#include <csignal>
#include <string>
#include <vector>

#include "core/files.h"
#include "platform/processes.h"

namespace velmorant::platform {

Result<ProcessInfo> inspectProcess(pid_t pid) {
  ProcessInfo info;
  char path[PROC_PIDPATHINFO_MAXSIZE];
  if (::proc_pidpath(pid, path, sizeof path) <= 0) {
    return Error::Sys("proc_pidpath", std::to_string(pid), errno);
  }
  info.executable = path;
  if (auto st = statPath(info.executable)) {
    info.executableID = std::make_pair(st->st_dev, st->st_ino);
  } else {
    info.executableReplaced = true;
  }

  int mib[3] = {CTL_KERN, KERN_PROCARGS2, static_cast<int>(pid)};
  std::size_t size = 0;
  if (::sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0) {
    return Error::Sys("sysctl procargs", std::to_string(pid), errno);
  }
  std::vector<char> buf(size);
  if (::sysctl(mib, 3, buf.data(), &size, nullptr, 0) != 0) {
    return Error::Sys("sysctl procargs", std::to_string(pid), errno);
  }
  auto parsed = darwin::parseProcArgs2(std::string_view(buf.data(), size));
  if (!parsed) return parsed.error();
  info.args = std::move(parsed->args);

  proc_vnodepathinfo vpi{};
  if (::proc_pidinfo(pid, PROC_PIDVNODEPATHINFO, 0, &vpi, sizeof vpi) == sizeof vpi) {
    info.cwd = vpi.pvi_cdir.vip_path;
  }
  return info;
}

// No way to pin a process here; the check and the signal follow each other
// at once, and the system hands numbers out in rising order, so a number does
// not come round again within that moment.
Result<bool> signalProcessIf(pid_t pid, int sig,
                             const std::function<bool(const ProcessInfo&)>& isTarget) {
  if (pid <= 0) return Error::New("no such process");
  auto info = inspectProcess(pid);
  if (!info || !isTarget(*info)) return false;
  if (::kill(pid, sig) != 0) {
    if (errno == ESRCH) return false;
    return Error::Sys("kill", std::to_string(pid), errno);
  }
  return true;
}

}  // namespace velmorant::platform
