#include "process/group_watcher.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include "core/files.h"
#include "process/helpers.h"
#include "process/process.h"
#include "testutil/run.h"

namespace velmorant::process {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWatchedHelperVar = "VELMORANT_GROUP_WATCHER_TEST_HELPER";

// A group as the web application leaves it: a shell leading its own group and
// a `sleep` it started in the background. The shell prints the sleeper's id.
Result<Process> startGroup(UniqueFd& out) {
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "sleep 1000 & echo $!; wait"};
  cmd.newProcessGroup = true;
  cmd.stdoutTo = Stdio::pipe();
  auto p = Process::start(std::move(cmd));
  if (p) out = p->takeStdout();
  return p;
}

// The daemon's part, in a process of its own that the test kills: starts a
// group and its watcher, prints "GROUP SLEEPER WATCHER", then waits.
int helperWatchedGroup() {
  UniqueFd out;
  auto group = startGroup(out);
  if (!group) return 3;
  auto sleeper = test::readLineFrom(out.get());
  if (!sleeper) return 4;
  auto watcher = GroupWatcher::start(group->pid(), 5s);
  if (!watcher) return 5;
  std::string line = std::to_string(group->pid()) + " " + *sleeper + " " +
                     std::to_string(watcher->pid()) + "\n";
  (void)writeAll(STDOUT_FILENO, line);
  while (true) ::pause();
}

const bool kIsWatchedHelper = [] {
  if (!std::getenv(kWatchedHelperVar)) return false;
  ::_exit(helperWatchedGroup());
}();

TEST(GroupWatcher, AHardKilledOwnerTakesTheWholeGroupAlong) {
  test::KillOnExit cleanup;
  Command helper;
  helper.program = test::thisExecutable();
  helper.env = withEnv(currentEnvironment(), kWatchedHelperVar, "1");
  helper.stdoutTo = Stdio::pipe();
  auto h = Process::start(std::move(helper));
  ASSERT_TRUE(h.ok()) << h.error().str();
  cleanup.add(h->pid());
  UniqueFd out = h->takeStdout();
  auto line = test::readLineFrom(out.get());
  ASSERT_TRUE(line) << "the helper reported nothing";
  pid_t group = 0, sleeper = 0, watcher = 0;
  std::istringstream(*line) >> group >> sleeper >> watcher;
  ASSERT_GT(watcher, 0) << *line;
  for (pid_t p : {group, sleeper, watcher}) cleanup.add(p);

  // What a terminal or a signal to the owner's group would send: the
  // watcher stays.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ASSERT_EQ(::kill(watcher, sig), 0);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(test::aliveAndNotZombie(watcher));
  ASSERT_TRUE(test::aliveAndNotZombie(sleeper));

  ASSERT_TRUE(h->kill().ok());
  EXPECT_EQ(h->wait().text(), "signal: killed");
  EXPECT_TRUE(test::eventually([&] { return !test::aliveAndNotZombie(sleeper); }, 10s))
      << "the group's other process outlived its killed owner";
  EXPECT_TRUE(test::eventually([&] { return !test::aliveAndNotZombie(group); }, 10s));
  EXPECT_TRUE(test::eventually([&] { return !test::aliveAndNotZombie(watcher); }, 10s))
      << "the watcher stays after its work";
}

TEST(GroupWatcher, ReleasedItLeavesAndSignalsNothing) {
  test::KillOnExit cleanup;
  UniqueFd out;
  auto group = startGroup(out);
  ASSERT_TRUE(group.ok()) << group.error().str();
  cleanup.add(group->pid());
  auto sleeper = test::readLineFrom(out.get());
  ASSERT_TRUE(sleeper);
  cleanup.add(std::stoi(*sleeper));

  auto watcher = GroupWatcher::start(group->pid(), 5s);
  ASSERT_TRUE(watcher.ok()) << watcher.error().str();
  const pid_t watcherPid = watcher->pid();
  ASSERT_TRUE(test::aliveAndNotZombie(watcherPid));
  watcher->release();
  EXPECT_EQ(watcher->pid(), 0);
  EXPECT_EQ(test::procState(watcherPid), 0) << "released and reaped";
  EXPECT_TRUE(test::aliveAndNotZombie(group->pid()));
  EXPECT_TRUE(test::aliveAndNotZombie(std::stoi(*sleeper)));

  // Moving it hands the one release over; a group id of 0 or 1 is refused.
  auto first = GroupWatcher::start(group->pid(), 5s);
  ASSERT_TRUE(first.ok());
  const pid_t firstPid = first->pid();
  GroupWatcher moved = std::move(*first);
  EXPECT_EQ(moved.pid(), firstPid);
  moved = GroupWatcher();
  EXPECT_EQ(test::procState(firstPid), 0);
  EXPECT_TRUE(test::aliveAndNotZombie(group->pid()));
  for (pid_t bad : {0, 1}) EXPECT_FALSE(GroupWatcher::start(bad, 5s).ok());
}

}  // namespace
}  // namespace velmorant::process
