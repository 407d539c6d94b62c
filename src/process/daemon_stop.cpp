#include "process/daemon_stop.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/files.h"
#include "core/path.h"
#include "core/text.h"
#include "layout/paths.h"

namespace velmorant::process {

namespace {

// The texts a switch's "=value" reads as on.
bool isTrueText(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

struct DaemonFlags {
  std::optional<std::string> root;
  bool selfUpdate = false;
};

// The flags of a command line as the executable's own parser reads them:
// one or two dashes, "name=value" or the value as the next argument,
// switches alone or with "=value", stop at "--" or the first non-flag.
// nullopt when the line would not parse.
std::optional<DaemonFlags> scanDaemonFlags(const std::vector<std::string>& args) {
  DaemonFlags out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--" || arg.size() < 2 || arg[0] != '-') break;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::string_view name = arg.substr(0, arg.find('='));
    std::optional<std::string_view> value;
    if (name.size() < arg.size()) value = arg.substr(name.size() + 1);
    if (name == "open-browser" || name == "self-update") {
      if (name == "self-update") out.selfUpdate = !value || isTrueText(*value);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return std::nullopt;
      value = args[++i];
    }
    if (name == "daemon") out.root = std::string(*value);
  }
  return out;
}

// Two paths name the same directory: by file identity, or by their cleaned
// text when either cannot be examined.
bool sameDirectory(const std::string& a, const std::string& b) {
  auto sa = statPath(a);
  auto sb = statPath(b);
  if (sa && sb) return sa->st_dev == sb->st_dev && sa->st_ino == sb->st_ino;
  return cleanPath(a) == cleanPath(b);
}

// The canonical path with its directory's symbolic links resolved, as the
// system reports the executable of a process started from it.
std::string resolvedCanonical(const std::string& canonical) {
  std::string dir = dirName(canonical);
  return joinPath(resolveSymlinks(dir).valueOr(dir), baseName(canonical));
}

}  // namespace

bool isDaemonOfRoot(const platform::ProcessInfo& process, const std::string& installRoot) {
  auto flags = scanDaemonFlags(process.args);
  if (!flags || flags->selfUpdate || !flags->root || flags->root->empty()) return false;
  std::string root = *flags->root;
  if (!isAbsPath(root)) {
    if (process.cwd.empty()) return false;
    root = joinPath(process.cwd, root);
  }
  if (!sameDirectory(root, installRoot)) return false;

  const std::string canonical = layout::daemonExePath(installRoot);
  auto now = statPath(canonical);
  if (now && process.executableID &&
      *process.executableID == std::make_pair(now->st_dev, now->st_ino)) {
    return true;
  }
  // A daemon whose file was since replaced at the canonical path (an update
  // or reinstall) is still that root's daemon.
  return cleanPath(process.executable) == resolvedCanonical(canonical);
}

Result<bool> stopDaemonOfRoot(pid_t pid, const std::string& installRoot) {
  return platform::signalProcessIf(
      pid, SIGTERM, [&](const platform::ProcessInfo& p) { return isDaemonOfRoot(p, installRoot); });
}

std::vector<pid_t> daemonsOfRoot(const std::string& installRoot) {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  for (pid_t pid : platform::runningProcesses()) {
    if (pid == self) continue;
    auto info = platform::inspectProcess(pid);
    if (info && isDaemonOfRoot(*info, installRoot)) found.push_back(pid);
  }
  return found;
}

Result<daemonSingletonGuard> waitForInstallRoot(const std::string& installRoot, Duration wait,
                                                Duration poll) {
  const auto deadline = Clock::now() + wait;
  while (true) {
    auto guard = acquireDaemonSingleton(installRoot);
    if (guard || Clock::now() >= deadline) return guard;
    std::this_thread::sleep_for(poll);
  }
}

Result<StoppedDaemons> stopDaemonsOfRoot(const std::string& installRoot, Duration wait,
                                         Duration poll) {
  const auto deadline = Clock::now() + wait;
  StoppedDaemons out;
  while (true) {
    auto guard = acquireDaemonSingleton(installRoot);
    if (guard) {
      out.guard = std::move(guard).value();
      return out;
    }
    // Only a lock that is taken is waited for, not a folder that cannot hold one.
    if (guard.error().code() != 0) return guard.error();
    // Looked for at every turn: a daemon may be starting (at login, or by a
    // hand-over) while the one asked first stops. A daemon's group watcher is
    // a fork of it and found too; it blocks SIGTERM, which leaves it alone.
    for (pid_t pid : daemonsOfRoot(installRoot)) {
      if (std::find(out.signalled.begin(), out.signalled.end(), pid) != out.signalled.end()) {
        continue;
      }
      auto sent = stopDaemonOfRoot(pid, installRoot);
      if (sent && *sent) out.signalled.push_back(pid);
    }
    if (Clock::now() >= deadline) {
      if (out.signalled.empty()) return guard.error();
      std::vector<std::string> pids;
      for (pid_t pid : out.signalled) pids.push_back(std::to_string(pid));
      return errorf("the running daemon of %s (pid %s) did not stop within %s: %v", installRoot,
                    joinStrings(pids, ", "), wait, guard.error());
    }
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace velmorant::process
