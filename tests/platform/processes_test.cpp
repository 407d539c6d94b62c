// Recognising and signalling another process by its number.
#include "platform/processes.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/files.h"
#include "layout/install_record.h"
#include "process/process.h"
#include "testutil/tempdir.h"

namespace velmorant::platform {
namespace {

using test::TempDir;

process::Process startSleep(const std::string& dir) {
  process::Command cmd;
  cmd.program = "sleep";
  cmd.args = {"30", "30.5"};
  cmd.dir = dir;
  return process::Process::start(std::move(cmd)).value();
}

TEST(InspectProcess, TellsExecutableArgumentsAndWorkingDirectory) {
  TempDir dir;
  auto child = startSleep(dir.root());
  auto info = inspectProcess(child.pid());
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->executable, *resolveSymlinks(*process::lookPath("sleep")));
  EXPECT_FALSE(info->executableReplaced);
  auto st = statPath(info->executable);
  ASSERT_TRUE(info->executableID);
  EXPECT_EQ(*info->executableID, std::make_pair(st->st_dev, st->st_ino));
  EXPECT_EQ(info->args, (std::vector<std::string>{"sleep", "30", "30.5"}));
  EXPECT_EQ(info->cwd, *resolveSymlinks(dir.root()));
  (void)child.kill();
  (void)child.wait();
}

TEST(InspectProcess, MarksAnExecutableReplacedSinceTheStart) {
  TempDir dir;
  const std::string exe = *resolveSymlinks(dir.root()) + "/copy-of-sleep";
  ASSERT_FALSE(layout::copyExecutableTo(*process::lookPath("sleep"), exe));
  process::Command cmd;
  cmd.program = exe;
  cmd.args = {"60"};
  auto child = process::Process::start(std::move(cmd)).value();
  const auto before = statPath(exe);
  // An update renames a new file over the running one.
  ASSERT_FALSE(writeFile(dir.path("new"), "new"));
  ASSERT_FALSE(renamePath(dir.path("new"), exe));

  auto info = inspectProcess(child.pid());
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->executable, exe);
  EXPECT_TRUE(info->executableReplaced);
  ASSERT_TRUE(info->executableID);
  EXPECT_EQ(*info->executableID, std::make_pair(before->st_dev, before->st_ino));
  (void)child.kill();
  (void)child.wait();
}

TEST(SignalProcessIf, SignalsOnlyWhatTheCheckAccepts) {
  TempDir dir;
  auto child = startSleep(dir.root());
  std::vector<std::string> seen;
  auto refused = signalProcessIf(child.pid(), SIGTERM, [&](const ProcessInfo& p) {
    seen = p.args;
    return false;
  });
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(seen.at(0), "sleep");
  ::usleep(100000);
  EXPECT_EQ(::kill(child.pid(), 0), 0) << "a refused process was signalled";

  auto sent = signalProcessIf(child.pid(), SIGTERM, [](const ProcessInfo&) { return true; });
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
  EXPECT_EQ(child.wait().text(), "signal: terminated");
}

TEST(SignalProcessIf, AnEndedProcessIsNotSignalled) {
  TempDir dir;
  auto child = startSleep(dir.root());
  const pid_t pid = child.pid();
  (void)child.kill();
  (void)child.wait();
  bool asked = false;
  auto sent = signalProcessIf(pid, SIGTERM, [&](const ProcessInfo&) { return asked = true; });
  ASSERT_TRUE(sent);
  EXPECT_FALSE(*sent);
  EXPECT_FALSE(asked);
}

TEST(SplitCmdline, NulTerminatedArguments) {
  using V = std::vector<std::string>;
  EXPECT_EQ(gnulinux::splitCmdline(std::string_view("a\0-daemon\0/r t\0", 15)),
            (V{"a", "-daemon", "/r t"}));
  EXPECT_EQ(gnulinux::splitCmdline(std::string_view("a\0\0b\0", 5)), (V{"a", "", "b"}));
  EXPECT_EQ(gnulinux::splitCmdline(""), V{});
  // A process that rewrote its arguments may leave the last one unterminated.
  EXPECT_EQ(gnulinux::splitCmdline("a"), V{"a"});
}

std::string procArgs(int argc, std::string_view rest) {
  std::string buf(sizeof argc, '\0');
  std::memcpy(buf.data(), &argc, sizeof argc);
  return buf + std::string(rest);
}

TEST(ParseProcArgs2, ArgumentsAfterThePaddedExecutablePath) {
  using namespace std::string_view_literals;
  auto ok = darwin::parseProcArgs2(
      procArgs(3,
               "/Users/a/velmorant-daemon\0\0\0\0velmorant-daemon\0-daemon\0/Users/a/V R\0"
               "HOME=/Users/a\0"sv));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->executable, "/Users/a/velmorant-daemon");
  EXPECT_EQ(ok->args, (std::vector<std::string>{"velmorant-daemon", "-daemon", "/Users/a/V R"}));
  EXPECT_EQ(ok->env, std::vector<std::string>{"HOME=/Users/a"});
  // An empty argv[0] keeps its place: only the path's padding to a word is
  // skipped (path and terminator 11 bytes, padded to 16; 7 bytes, none).
  for (std::string_view path : {"/usr/bin/x"sv, "/bin/xy"sv}) {
    SCOPED_TRACE(path);
    std::string rest(path);
    rest.append(8 - path.size() % 8, '\0');
    rest.append("\0-daemon\0/r\0A=1\0"sv);
    auto empty = darwin::parseProcArgs2(procArgs(3, rest));
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_EQ(empty->executable, path);
    EXPECT_EQ(empty->args, (std::vector<std::string>{"", "-daemon", "/r"}));
    EXPECT_EQ(empty->env, std::vector<std::string>{"A=1"});
  }
  // The environment ends at an empty entry; what follows is padding.
  auto padded = darwin::parseProcArgs2(procArgs(1, "/x\0x\0A=1\0B=\0\0junk\0"sv));
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->env, (std::vector<std::string>{"A=1", "B="}));

  struct Bad {
    std::string buf;
    std::string error;
  };
  const Bad bad[] = {
      {"ab", "procargs: buffer too short"},
      {procArgs(-1, "x\0"sv), "procargs: negative argument count"},
      {procArgs(1, "/x"), "procargs: executable path not terminated"},
      {procArgs(2, "/x\0\0a\0b"sv), "procargs: argument not terminated"},
  };
  for (const auto& b : bad) {
    auto r = darwin::parseProcArgs2(b.buf);
    ASSERT_FALSE(r) << b.error;
    EXPECT_EQ(r.error().text(), b.error);
  }
}

TEST(ParseProcStat, StateGroupAndStartAfterTheCommandName) {
  // Field 22 (start time) is 20 fields after the name.
  const std::string tail =
      " 1 100 100 0 -1 4194560 10 0 0 0 0 0 0 0 20 0 1 0 123456 1000 100 18446744073709551615";
  struct Case {
    std::string text;
    std::optional<gnulinux::ProcStat> want;
  };
  const Case cases[] = {
      {"42 (sleep) S" + tail, gnulinux::ProcStat{'S', 100, "123456"}},
      {"42 (a b) c)) Z" + tail + "\n", gnulinux::ProcStat{'Z', 100, "123456"}},
      {"42 (sleep) S 1 100", std::nullopt},
      {"42 sleep S" + tail, std::nullopt},
      {"42 (sleep) S 1 x 100 0 -1 4194560 10 0 0 0 0 0 0 0 20 0 1 0 123456", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = gnulinux::parseProcStat(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->state, c.want->state);
    EXPECT_EQ(got->group, c.want->group);
    EXPECT_EQ(got->startTicks, c.want->startTicks);
  }
}

TEST(EnvironmentValue, FirstExactNameWins) {
  const std::vector<std::string> env = {"PATHX=1", "PATH=/bin", "PATH=/usr/bin", "EMPTY=", "NOEQ"};
  EXPECT_EQ(environmentValue(env, "PATH"), "/bin");
  EXPECT_EQ(environmentValue(env, "EMPTY"), "");
  EXPECT_EQ(environmentValue(env, "NOEQ"), std::nullopt);
  EXPECT_EQ(environmentValue(env, "PAT"), std::nullopt);
}

TEST(ProcessGroups, MembersStartTimeAndEnvironmentOfALiveGroup) {
  process::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "sleep 30 & sleep 30 & wait"};
  cmd.env = process::withEnv(process::currentEnvironment(), "VELMORANT_PLATFORM_TEST", "a=b");
  cmd.newProcessGroup = true;
  auto p = process::Process::start(std::move(cmd));
  ASSERT_TRUE(p) << p.error().text();
  const pid_t group = p->pid();
  std::vector<pid_t> members;
  for (int i = 0; i < 500 && members.size() < 3; ++i) {
    members = processGroupMembers(group);
    ::usleep(10000);
  }
  EXPECT_EQ(members.size(), 3u);
  EXPECT_NE(std::find(members.begin(), members.end(), group), members.end());
  for (pid_t m : members) {
    EXPECT_EQ(processEnvironmentValue(m, "VELMORANT_PLATFORM_TEST"), "a=b");
    EXPECT_EQ(processEnvironmentValue(m, "VELMORANT_NOT_SET"), std::nullopt);
  }
  auto start = processStartTime(group);
  ASSERT_TRUE(start);
  EXPECT_EQ(processStartTime(group), start) << "the same process, the same text";
  // Start times count clock ticks: this test and its child may share one,
  // so the process compared against is one that started long before.
  EXPECT_NE(processStartTime(1), start);

  ::kill(-group, SIGKILL);
  (void)p->wait();
  EXPECT_EQ(processStartTime(group), std::nullopt);
  for (int i = 0; i < 500 && !processGroupMembers(group).empty(); ++i) ::usleep(10000);
  EXPECT_EQ(processGroupMembers(group), std::vector<pid_t>{}) << "ended ones are left out";
}

}  // namespace
}  // namespace velmorant::platform
