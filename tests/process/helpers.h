// Shared by the process tests: killing leftover processes, reading a child's
// lines with a bound, inspecting /proc, scoped environment changes.
#pragma once

#include "testutil/env.h"
#include "testutil/eventually.h"

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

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

// The state letter of /proc/PID/stat ('R', 'S', 'Z', ...), or 0 when gone.
inline char procState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

inline bool aliveAndNotZombie(pid_t pid) {
  char s = procState(pid);
  return s != 0 && s != 'Z' && s != 'X';
}

// Process ids whose parent is this process (zombies included).
inline std::vector<pid_t> childrenOfThisProcess() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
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
  return out;
}

}  // namespace velmorant::test
