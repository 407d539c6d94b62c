#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "core/files.h"
#include "core/path.h"
#include "core/text.h"
#include "platform/processes.h"

namespace velmorant::platform::gnulinux {

namespace {

Result<std::string> readLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) return Error::Sys("readlink", path, errno);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::vector<std::string> splitCmdline(std::string_view text) {
  std::vector<std::string> args;
  while (!text.empty()) {
    std::size_t end = text.find('\0');
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(0, end));
    text.remove_prefix(end == text.size() ? end : end + 1);
  }
  return args;
}

Result<ProcessInfo> inspectProcDir(const std::string& procDir) {
  ProcessInfo info;
  const std::string exeLink = joinPath(procDir, "exe");
  auto exe = readLink(exeLink);
  if (!exe) return exe.error();
  info.executable = *exe;
  // The kernel marks an executable whose file was unlinked or renamed over.
  constexpr std::string_view kDeleted = " (deleted)";
  if (hasSuffix(info.executable, kDeleted)) {
    info.executable.resize(info.executable.size() - kDeleted.size());
    info.executableReplaced = true;
  }
  if (auto st = statPath(exeLink)) info.executableID = std::make_pair(st->st_dev, st->st_ino);
  auto cmdline = readFile(joinPath(procDir, "cmdline"));
  if (!cmdline) return cmdline.error();
  info.args = splitCmdline(*cmdline);
  info.cwd = readLink(joinPath(procDir, "cwd")).valueOr("");
  return info;
}

std::optional<ProcStat> parseProcStat(std::string_view text) {
  // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime cstime priority nice threads itrealvalue
  // starttime ...": the fields after the name, from the last ")".
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(close + 1);
  while (true) {
    auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  constexpr std::size_t kState = 0, kGroup = 2, kStart = 19;
  if (fields.size() <= kStart || fields[kState].size() != 1) return std::nullopt;
  ProcStat st;
  st.state = fields[kState][0];
  auto group = parseDecimalInt64(fields[kGroup]);
  if (!group) return std::nullopt;
  st.group = static_cast<pid_t>(*group);
  st.startTicks = std::string(fields[kStart]);
  return st;
}

}  // namespace velmorant::platform::gnulinux
