/*
 * Exercises the daemon lock that belongs to one install root: one caller takes it, others are
 * refused, and it can be taken again once the holder lets go. Ownership lives in the returned
 * guard, so the tests end it through Release, through destruction, or by killing another process
 * that holds the same lock file. Refusals are compared by their text, which tells a busy root from
 * a file system error. The tests work in fresh temporary folders and share no state.
 */
#include "process/singleton.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/files.h"
#include "process/helpers.h"
#include "process/process.h"
#include "testutil/tempdir.h"

namespace velmorant::process {
namespace {

using test::TempDir;

TEST(Singleton, SecondAcquireFailsUntilReleased) {
  TempDir dir;
  const std::string root = dir.path("root");
  auto first = acquireDaemonSingleton(root);
  ASSERT_TRUE(first.ok()) << first.error().str();
  EXPECT_TRUE(first->held());

  auto st = statPath(dir.path("root/runtime/daemon_singleton.lock"));
  ASSERT_TRUE(st.ok());
  // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so a stray one
  // fails the test too.
  EXPECT_EQ(st->st_mode & 07777, 0644u);
  EXPECT_EQ(statPath(dir.path("root/runtime"))->st_mode & 07777, 0755u);

  // Within one process too: each acquire opens its own file description.
  auto second = acquireDaemonSingleton(root);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "daemon already owns installRoot " + root);

  first->Release();
  EXPECT_FALSE(first->held());
  first->Release();  // twice: nothing
  // The first guard object still exists here, so this success comes from Release and not from a
  // destructor.
  auto third = acquireDaemonSingleton(root);
  ASSERT_TRUE(third.ok()) << third.error().str();
}

TEST(Singleton, ErrorNamesTheLexicallyCleanedRoot) {
  TempDir dir;
  char cwd[4096];
  // Kept for the chdir at the end, so that later tests start from the folder this one found.
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(::chdir(dir.root().c_str()), 0);
  struct Case {
    const char* given;
    const char* shown;
  };
  // No folder x/z is ever made, so "x/z/../y" becomes "x/y" by its text alone; the file system
  // could not resolve it.
  const Case cases[] = {{"x//y/", "x/y"}, {"./x/./y", "x/y"}, {"x/z/../y", "x/y"}};
  {
    auto held = acquireDaemonSingleton("x/y");
    ASSERT_TRUE(held.ok()) << held.error().str();
    for (const auto& c : cases) {
      auto again = acquireDaemonSingleton(c.given);
      ASSERT_FALSE(again.ok()) << c.given;
      EXPECT_EQ(again.error().text(), std::string("daemon already owns installRoot ") + c.shown);
    }
  }
  // The guard is gone by now, so this also shows that releasing leaves the lock file in place.
  EXPECT_TRUE(pathExists(dir.path("x/y/runtime/daemon_singleton.lock")))
      << "relative roots stay relative";
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST(Singleton, ReleaseOnAnEmptyGuardAndMoves) {
  daemonSingletonGuard empty;
  empty.Release();
  EXPECT_FALSE(empty.held());

  TempDir dir;
  daemonSingletonGuard kept;
  {
    auto g = acquireDaemonSingleton(dir.root());
    ASSERT_TRUE(g.ok());
    // The result that held the guard dies at the closing brace; the lock outlives it only because
    // the move handed it to kept.
    kept = std::move(g).value();
  }
  EXPECT_TRUE(kept.held());
  EXPECT_FALSE(acquireDaemonSingleton(dir.root()).ok()) << "moving keeps the lock";
  {
    daemonSingletonGuard dropped = std::move(kept);
    EXPECT_FALSE(kept.held());
  }
  EXPECT_TRUE(acquireDaemonSingleton(dir.root()).ok()) << "a destroyed guard releases";
}

TEST(Singleton, LockFileIsNeverTruncated) {
  TempDir dir;
  ASSERT_TRUE(mkdirAll(dir.path("runtime")).ok());
  ASSERT_TRUE(writeFile(dir.path("runtime/daemon_singleton.lock"), "left by someone").ok());
  {
    auto g = acquireDaemonSingleton(dir.root());
    ASSERT_TRUE(g.ok());
    g->Release();
  }
  // An open that truncated would leave an empty file here.
  EXPECT_EQ(*readFile(dir.path("runtime/daemon_singleton.lock")), "left by someone");
}

TEST(Singleton, AnotherProcessHoldingTheLockAndItsDeath) {
  TempDir dir;
  ASSERT_TRUE(mkdirAll(dir.path("runtime")).ok());
  test::KillOnExit cleanup;
  Command holder;
  holder.program = "/bin/sh";
  // The shell's own descriptor carries the lock into the sleep it becomes, so
  // killing that one process is what releases it.
  holder.args = {"-c", "exec 9>>\"$0\"; flock --exclusive 9; echo locked; exec sleep 1000",
                 dir.path("runtime/daemon_singleton.lock")};
  holder.stdoutTo = Stdio::pipe();
  auto p = Process::start(std::move(holder));
  ASSERT_TRUE(p.ok()) << p.error().str();
  cleanup.add(p->pid());
  UniqueFd out = p->takeStdout();
  // Waiting for this line proves the shell has the lock; without it, the acquire below could win
  // the race.
  ASSERT_EQ(test::readLineFrom(out.get()), "locked");

  auto refused = acquireDaemonSingleton(dir.root());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "daemon already owns installRoot " + dir.root());

  // The system drops the lock with the holder, however it ends.
  ASSERT_TRUE(p->kill().ok());
  (void)p->wait();
  EXPECT_TRUE(acquireDaemonSingleton(dir.root()).ok());
}

TEST(Singleton, UnusableRootReportsTheFileSystemError) {
  TempDir dir;
  // A regular file stands where the root should be, so no runtime folder can be made beneath it.
  ASSERT_TRUE(writeFile(dir.path("file"), "").ok());
  auto g = acquireDaemonSingleton(dir.path("file"));
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().text().find("daemon already owns"), std::string::npos) << g.error().text();
  EXPECT_NE(g.error().text().find("not a directory"), std::string::npos) << g.error().text();
}

}  // namespace
}  // namespace velmorant::process
