// Other processes on macOS: libproc for the executable (its path and the
// file actually mapped) and the working directory, KERN_PROCARGS2 for the
// arguments.
#include <libproc.h>
#include <sys/socket.h>
#include <sys/proc_info.h>
#include <sys/stat.h>
#include <sys/sysctl.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "core/files.h"
#include "platform/processes.h"

namespace velmorant::platform {

namespace {

// Device and inode of the executable mapped into the process: the first
// region backed by a file (the main image's text, just above the zero page
// that no file backs). Regions are looked up in rising address order.
std::optional<std::pair<dev_t, ino_t>> mappedExecutableID(pid_t pid) {
  std::uint64_t address = 0;
  for (int i = 0; i < 16; ++i) {
    proc_regionwithpathinfo region{};
    if (::proc_pidinfo(pid, PROC_PIDREGIONPATHINFO, address, &region, sizeof region) !=
        static_cast<int>(sizeof region)) {
      return std::nullopt;
    }
    if (region.prp_vip.vip_path[0] != '\0') {
      const vinfo_stat& vst = region.prp_vip.vip_vi.vi_stat;
      return std::make_pair(static_cast<dev_t>(vst.vst_dev), static_cast<ino_t>(vst.vst_ino));
    }
    const std::uint64_t next = region.prp_prinfo.pri_address + region.prp_prinfo.pri_size;
    if (next <= address) return std::nullopt;
    address = next;
  }
  return std::nullopt;
}

}  // namespace

Result<ProcessInfo> inspectProcess(pid_t pid) {
  ProcessInfo info;
  char path[PROC_PIDPATHINFO_MAXSIZE];
  if (::proc_pidpath(pid, path, sizeof path) <= 0) {
    return Error::Sys("proc_pidpath", std::to_string(pid), errno);
  }
  info.executable = path;
  // The file mapped into the process is what runs; the file now at its path
  // may be a newer one renamed over it.
  info.executableID = mappedExecutableID(pid);
  auto st = statPath(info.executable);
  if (!info.executableID && st) info.executableID = std::make_pair(st->st_dev, st->st_ino);
  info.executableReplaced =
      !st || (info.executableID && *info.executableID != std::make_pair(st->st_dev, st->st_ino));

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

namespace {

std::optional<proc_bsdinfo> bsdInfo(pid_t pid) {
  proc_bsdinfo info{};
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) {
    return std::nullopt;
  }
  return info;
}

}  // namespace

std::optional<std::string> processStartTime(pid_t pid) {
  auto info = bsdInfo(pid);
  if (!info) return std::nullopt;
  // Wall-clock seconds and microseconds: unique across reboots as well.
  return std::to_string(info->pbi_start_tvsec) + "." + std::to_string(info->pbi_start_tvusec);
}

std::vector<pid_t> runningProcesses() {
  // Both calls answer a number of processes, not of bytes.
  int known = ::proc_listallpids(nullptr, 0);
  if (known <= 0) return {};
  // Room for processes started meanwhile.
  std::vector<pid_t> pids(static_cast<std::size_t>(known) + 32);
  int count = ::proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (count <= 0) return {};
  pids.resize(static_cast<std::size_t>(count));
  std::erase_if(pids, [](pid_t pid) { return pid <= 0; });
  return pids;
}

std::vector<pid_t> processGroupMembers(pid_t group) {
  std::vector<pid_t> members;
  int bytes = ::proc_listpids(PROC_PGRP_ONLY, static_cast<uint32_t>(group), nullptr, 0);
  if (bytes <= 0) return members;
  // Room for processes started meanwhile.
  std::vector<pid_t> pids(static_cast<std::size_t>(bytes) / sizeof(pid_t) + 32);
  bytes = ::proc_listpids(PROC_PGRP_ONLY, static_cast<uint32_t>(group), pids.data(),
                          static_cast<int>(pids.size() * sizeof(pid_t)));
  if (bytes <= 0) return members;
  pids.resize(static_cast<std::size_t>(bytes) / sizeof(pid_t));
  for (pid_t pid : pids) {
    if (pid <= 0) continue;
    auto info = bsdInfo(pid);
    if (info && info->pbi_status != SZOMB) members.push_back(pid);
  }
  return members;
}

std::optional<std::string> processEnvironmentValue(pid_t pid, std::string_view name) {
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, static_cast<int>(pid)};
  std::size_t size = 0;
  if (::sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0) return std::nullopt;
  std::vector<char> buf(size);
  if (::sysctl(mib, 3, buf.data(), &size, nullptr, 0) != 0) return std::nullopt;
  auto parsed = darwin::parseProcArgs2(std::string_view(buf.data(), size));
  if (!parsed) return std::nullopt;
  return environmentValue(parsed->env, name);
}

int setParentDeathSignal(int) { return 0; }

bool setCloseOnExecFrom(int) { return false; }

long sendWithoutSigpipe(int fd, const void* data, std::size_t size) {
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) return -1;
  return ::send(fd, data, size, 0);
}

}  // namespace velmorant::platform
