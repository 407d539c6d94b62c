// Shared by the process tests: killing leftover processes, reading a child's
// lines with a bound, a process's state and this process's children (from
// /proc on Linux, libproc on macOS), scoped environment changes.
#pragma once

#include "testutil/env.h"
#include "testutil/eventually.h"

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef __APPLE__
#include <libproc.h>
#include <sys/proc.h>
#include <sys/proc_info.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmorant::test {

// SIGKILLs every listed process when the test ends, passed or failed.
class KillOnExit {
 public:
  ~KillOnExit() {
    for (pid_t p : pids_) {
      if (p > 0) ::kill(p, SIGKILL);
    }
  }
  void add(pid_t p) { pids_.push_back(p); }

 private:
  std::vector<pid_t> pids_;
};

// One line from fd (without "\n"); nullopt at end of stream or after `limit`.
inline std::optional<std::string> readLineFrom(
    int fd, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// A process's state as Linux's /proc/PID/stat writes it ('R', 'S', 'T'
// stopped, 'Z' ended but not yet waited for), or 0 when there is no such
// process. On macOS from libproc, which tells a zombie too.
inline char procState(pid_t pid) {
#ifdef __linux__
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
#else
  proc_bsdinfo info{};
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) return 0;
  if (info.pbi_status == SZOMB) return 'Z';
  if (info.pbi_status == SSTOP) return 'T';
  return info.pbi_status == SRUN ? 'R' : 'S';
#endif
}

inline bool aliveAndNotZombie(pid_t pid) {
  char s = procState(pid);
  return s != 0 && s != 'Z' && s != 'X';
}

// Process ids whose parent is this process (zombies included).
inline std::vector<pid_t> childrenOfThisProcess() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
#ifdef __linux__
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After ") ": state, then the parent's id.
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid && ppid == self) out.push_back(std::stoi(name));
  }
#else
  // proc_listpids answers in bytes; room for children started meanwhile.
  std::vector<pid_t> pids(256);
  const int bytes = ::proc_listpids(PROC_PPID_ONLY, static_cast<uint32_t>(self), pids.data(),
                                    static_cast<int>(pids.size() * sizeof(pid_t)));
  for (int i = 0; bytes > 0 && i < bytes / static_cast<int>(sizeof(pid_t)); ++i) {
    if (pids[static_cast<std::size_t>(i)] > 0) out.push_back(pids[static_cast<std::size_t>(i)]);
  }
#endif
  return out;
}

}  // namespace velmorant::test
