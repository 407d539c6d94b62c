// Checks for files that must be replaced whole: readers on another thread,
// a writer killed with SIGKILL, a write that fails for lack of room.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"

namespace velmorant::test {

// Reads `path` over and over on another thread while `rewrite(i)` runs for
// i = 0 .. rounds-1 on this one. Answers (the starts of) the first contents a
// reader saw that `whole` refuses (a missing file reads as "<missing>").
inline std::vector<std::string> tornReadsWhileRewriting(
    const std::string& path, const std::function<bool(const std::string&)>& whole, int rounds,
    const std::function<void(int)>& rewrite) {
  std::atomic<bool> done = false;
  std::vector<std::string> torn;
  std::thread reader([&] {
    while (!done) {
      std::string text = readFile(path).valueOr("<missing>");
      if (!whole(text) && torn.size() < 10) torn.push_back(text.substr(0, 80));
    }
  });
  for (int i = 0; i < rounds; ++i) rewrite(i);
  done = true;
  reader.join();
  return torn;
}

// Runs rewrite(i) for i = 0, 1, 2, ... in a child process and kills it with
// SIGKILL after `after`; answers once the child is gone.
inline void killWriterAfter(std::chrono::microseconds after,
                            const std::function<void(int)>& rewrite) {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int i = 0;; ++i) rewrite(i);
  }
  std::this_thread::sleep_for(after);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Runs write() in a child process whose files may not grow beyond
// `limitBytes` (writes past it fail with EFBIG); answers the child's exit
// status: 0 when write() reported success, 1 when it reported a failure.
inline int exitStatusOfWriteWithFileSizeLimit(rlim_t limitBytes,
                                              const std::function<bool()>& write) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{limitBytes, limitBytes};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::_exit(write() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace velmorant::test
