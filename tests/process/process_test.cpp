#include "process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "core/files.h"
#include "core/path.h"
#include "core/queue.h"
#include "process/helpers.h"
#include "process/testing.h"
#include "testutil/run.h"
#include "testutil/tempdir.h"

namespace velmorant::process {
namespace {

using namespace std::chrono_literals;
using test::KillOnExit;
using test::ScopedEnv;
using test::TempDir;

// ---- helper modes: this test executable re-run as a child ----------------

constexpr const char* kHelperVar = "VELMORANT_PROCESS_TEST_HELPER";

Command command(std::string program, std::vector<std::string> args = {}, std::string dir = {}) {
  Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.dir = std::move(dir);
  return cmd;
}

// pdeathsig: start `sleep` bound to this process's life, print its id, wait
// to be killed.
int helperPdeathsig() {
  Command cmd;
  cmd.program = "sleep";
  cmd.args = {"1000"};
  cmd.killOnParentDeath = true;
  auto p = Process::start(std::move(cmd));
  if (!p.ok()) return 3;
  std::string line = std::to_string(p->pid()) + "\n";
  (void)writeAll(STDOUT_FILENO, line);
  while (true) ::pause();
}

// stdio-swap: standard output and standard error are files A and B here; the
// child gets them crossed, so placing one stream must not clobber the other.
int helperStdioSwap() {
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "echo out; echo err >&2"};
  cmd.stdoutTo = Stdio::inherit(STDERR_FILENO);
  cmd.stderrTo = Stdio::inherit(STDOUT_FILENO);
  return run(std::move(cmd)).ok() ? 0 : 4;
}

const bool kIsHelper = [] {
  const char* mode = std::getenv(kHelperVar);
  if (!mode) return false;
  std::string m = mode;
  if (m == "pdeathsig") ::_exit(helperPdeathsig());
  if (m == "stdio-swap") ::_exit(helperStdioSwap());
  ::_exit(2);
}();

// ---- environment ---------------------------------------------------------

TEST(Env, LaterEntryWinsAtItsOwnPosition) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
      {{"PATH=/usr/bin", "X=1", "PATH=/tools:/usr/bin"}, {"X=1", "PATH=/tools:/usr/bin"}},
      {{"A=", "A=x"}, {"A=x"}},
      {{"A=x", "A="}, {"A="}},
      {{"NOEQUALS", "B=1"}, {"B=1"}},
      {{"A=b=c"}, {"A=b=c"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dedupEnv(c.in), c.out);
  }
  auto env = withEnv({"PATH=/usr/bin", "HOME=/h"}, "PATH", "/tools");
  EXPECT_EQ(env, (std::vector<std::string>{"HOME=/h", "PATH=/tools"}));
  EXPECT_EQ(lookupEnv({"A=1", "AB=2", "A=3"}, "A"), "3");
  EXPECT_EQ(lookupEnv({"AB=2"}, "A"), std::nullopt);
}

TEST(Env, ChildSeesTheOverriddenValue) {
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "printf '%s|%s' \"$VELMORANT_T\" \"$VELMORANT_U\""};
  auto env = currentEnvironment();
  env.push_back("VELMORANT_T=first");
  env.push_back("VELMORANT_U=only");
  env.push_back("VELMORANT_T=second");
  cmd.env = dedupEnv(env);
  auto out = combinedOutput(std::move(cmd));
  ASSERT_TRUE(out.error.ok()) << out.error.str();
  EXPECT_EQ(out.output, "second|only");
}

TEST(Env, AnEmptyEnvironmentIsPassedAsEmpty) {
  Command cmd;
  cmd.program = "/usr/bin/env";
  cmd.env = std::vector<std::string>{};
  auto out = combinedOutput(std::move(cmd));
  ASSERT_TRUE(out.error.ok()) << out.error.str();
  EXPECT_EQ(out.output, "");
}

// ---- lookPath ------------------------------------------------------------

class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mkdirAll(dir.path("a")).ok());
    ASSERT_TRUE(mkdirAll(dir.path("b")).ok());
    ASSERT_TRUE(mkdirAll(dir.path("b/tool-dir")).ok());
    ASSERT_TRUE(writeFile(dir.path("a/tool"), "#!/bin/sh\n", 0644).ok());  // not executable
    ASSERT_TRUE(writeFile(dir.path("b/tool"), "#!/bin/sh\n", 0755).ok());
    ASSERT_TRUE(writeFile(dir.path("a/other"), "#!/bin/sh\n", 0755).ok());
  }
  TempDir dir;
};

TEST_F(LookPathTest, SearchesPathForAnExecutableFile) {
  ScopedEnv path("PATH", dir.path("a") + ":" + dir.path("b"));
  auto tool = lookPath("tool");
  ASSERT_TRUE(tool.ok()) << tool.error().str();
  EXPECT_EQ(*tool, dir.path("b/tool")) << "a non-executable match is skipped";
  EXPECT_EQ(*lookPath("other"), dir.path("a/other"));

  auto dirMatch = lookPath("tool-dir");
  EXPECT_EQ(dirMatch.error().text(), "exec: \"tool-dir\": executable file not found in $PATH");

  auto missing = lookPath("velmorant-no-such-tool");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "exec: \"velmorant-no-such-tool\": executable file not found in $PATH");
  EXPECT_TRUE(missing.error().isNotExist());
  EXPECT_EQ(lookPath("").error().text(), "exec: \"\": executable file not found in $PATH");
}

// The search over a given PATH value: this process's PATH plays no part,
// the first folder with an accepted executable wins, and a candidate the
// caller turns down is passed over like a file that cannot run.
TEST_F(LookPathTest, ASearchPathOfItsOwnAndCandidatesTurnedDown) {
  ScopedEnv path("PATH", "/nonexistent");
  ASSERT_TRUE(writeFile(dir.path("a/tool2"), "#!/bin/sh\n", 0755).ok());
  ASSERT_TRUE(writeFile(dir.path("b/tool2"), "#!/bin/sh\n", 0755).ok());
  const std::string both = dir.path("a") + ":" + dir.path("b");
  EXPECT_EQ(*lookPathIn("tool2", both), dir.path("a/tool2"));
  EXPECT_EQ(*lookPathIn("tool2", dir.path("b") + ":" + dir.path("a")), dir.path("b/tool2"));
  EXPECT_EQ(*lookPathIn("tool", both), dir.path("b/tool"));

  std::vector<std::string> asked;
  auto notFirst = [&](const std::string& candidate) {
    asked.push_back(candidate);
    return candidate != dir.path("a/tool2");
  };
  EXPECT_EQ(*lookPathIn("tool2", both, notFirst), dir.path("b/tool2"));
  EXPECT_EQ(asked, (std::vector<std::string>{dir.path("a/tool2"), dir.path("b/tool2")}));
  auto none = lookPathIn("tool2", both, [](const std::string&) { return false; });
  EXPECT_TRUE(none.error().isNotExist());
  EXPECT_TRUE(lookPathIn("tool2", "").error().isNotExist());
}

TEST_F(LookPathTest, NamesWithASlashAreCheckedNotSearched) {
  ScopedEnv path("PATH", "/nonexistent");
  EXPECT_EQ(*lookPath(dir.path("b/tool")), dir.path("b/tool"));
  EXPECT_EQ(lookPath(dir.path("a/tool")).error().text(),
            "exec: \"" + dir.path("a/tool") + "\": permission denied");
  EXPECT_EQ(lookPath(dir.path("b/none")).error().text(),
            "exec: \"" + dir.path("b/none") + "\": no such file or directory");
}

TEST_F(LookPathTest, RelativeOrEmptyPathEntriesAreRefused) {
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(::chdir(dir.path("b").c_str()), 0);
  for (const char* p : {":/nonexistent", ".", "/nonexistent::/x"}) {
    SCOPED_TRACE(p);
    ScopedEnv path("PATH", p);
    EXPECT_EQ(lookPath("tool").error().text(),
              "exec: \"tool\": cannot run executable found relative to current directory");
  }
  ASSERT_EQ(::chdir(cwd), 0);
}

// ---- starting and waiting --------------------------------------------------

TEST(Spawn, ExitResultsReadLikeTheRestOfTheSystem) {
  struct Case {
    const char* script;
    const char* error;  // "" for none
    int status;
  };
  const Case cases[] = {
      {"exit 0", "", 0},
      {"exit 3", "exit status 3", 3},
      {"exit 255", "exit status 255", 255},
      {"kill -KILL $$", "signal: killed", -1},
      {"kill -TERM $$", "signal: terminated", -1},
      {"kill -INT $$", "signal: interrupt", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = Process::start(command("/bin/sh", {"-c", c.script}));
    ASSERT_TRUE(p.ok()) << p.error().str();
    Error e = p->wait();
    EXPECT_EQ(e.text(), c.error);
    EXPECT_EQ(p->exitStatus(), c.status);
    EXPECT_EQ(p->wait().text(), c.error) << "a second wait repeats the result";
    EXPECT_EQ(p->kill().text(), "os: process already finished");
  }
}

TEST(Spawn, WaitOutlastsAStopAndAContinue) {
  // The child stops itself; a wait that took the stop for the end would
  // report it (or fail to reap) before the child could go on.
  auto p = Process::start(command("/bin/sh", {"-c", "kill -STOP $$; exit 7"}));
  ASSERT_TRUE(p.ok()) << p.error().str();
  KillOnExit cleanup;
  cleanup.add(p->pid());
  ASSERT_TRUE(test::eventually([&] { return test::procState(p->pid()) == 'T'; }));
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_EQ(p->wait().text(), "exit status 7");
    returned = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(returned) << "wait returned for a stopped child";
  ASSERT_EQ(::kill(p->pid(), SIGCONT), 0);
  waiter.join();
  EXPECT_EQ(p->exitStatus(), 7);
}

TEST(Spawn, StartFailuresNameTheProgram) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.path("plain"), "data", 0644).ok());
  struct Case {
    std::string program;
    std::string dir;
    std::string error;
    bool notExist;
  };
  const Case cases[] = {
      {"/nonexistent/prog", "", "fork/exec /nonexistent/prog: no such file or directory", true},
      {dir.path("plain"), "", "fork/exec " + dir.path("plain") + ": permission denied", false},
      {"velmorant-no-such-tool", "",
       "exec: \"velmorant-no-such-tool\": executable file not found in $PATH", true},
      {"/bin/sh", dir.path("missing"),
       "chdir " + dir.path("missing") + ": no such file or directory", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto p = Process::start(command(c.program, {}, c.dir));
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().text(), c.error);
    EXPECT_EQ(p.error().isNotExist(), c.notExist);
    EXPECT_EQ(run(command(c.program, {}, c.dir)).text(), c.error);
  }
  EXPECT_TRUE(test::childrenOfThisProcess().empty()) << "a failed start leaves no zombie";
}

TEST(Spawn, WorkingDirectoryAndArgv0) {
  TempDir dir;
  auto out = combinedOutput(command("sh", {"-c", "pwd -P; echo \"$0\""}, dir.root()));
  ASSERT_TRUE(out.error.ok()) << out.error.str();
  EXPECT_EQ(out.output, *resolveSymlinks(dir.root()) + "\nsh\n");
}

TEST(Spawn, NewProcessGroupOrTheCallersGroup) {
  KillOnExit cleanup;
  for (bool newGroup : {true, false}) {
    SCOPED_TRACE(newGroup);
    Command cmd = command("sleep", {"1000"});
    cmd.newProcessGroup = newGroup;
    auto p = Process::start(std::move(cmd));
    ASSERT_TRUE(p.ok()) << p.error().str();
    cleanup.add(p->pid());
    // start() returns after exec, so the child's setpgid has happened.
    if (newGroup) {
      EXPECT_EQ(::getpgid(p->pid()), p->pid());
    } else {
      EXPECT_EQ(::getpgid(p->pid()), ::getpgid(0));
    }
    ASSERT_TRUE(p->kill().ok());
    EXPECT_EQ(p->wait().text(), "signal: killed");
  }
}

TEST(Spawn, StdoutAndStderrIntoOneDescriptorInOrder) {
  TempDir dir;
  auto log = openFile(dir.path("daemon.log"), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE(writeAll(log->get(), "daemon line\n").ok());
  Command cmd = command("/bin/sh", {"-c", "echo one; echo two >&2; echo three"});
  cmd.stdoutTo = Stdio::inherit(log->get());
  cmd.stderrTo = Stdio::inherit(log->get());
  ASSERT_TRUE(run(std::move(cmd)).ok());
  EXPECT_EQ(*readFile(dir.path("daemon.log")), "daemon line\none\ntwo\nthree\n");
}

TEST(Spawn, StdinIsDevNullByDefault) {
  // With a terminal or a pipe as stdin, cat would wait for ever.
  auto out = combinedOutput(command("/bin/sh", {"-c", "cat; echo done"}));
  ASSERT_TRUE(out.error.ok()) << out.error.str();
  EXPECT_EQ(out.output, "done\n");
}

TEST(Spawn, PipesForEachStream) {
  Command cmd = command("/bin/sh", {"-c", "cat; echo err >&2"});
  cmd.stdinFrom = Stdio::pipe();
  cmd.stdoutTo = Stdio::pipe();
  cmd.stderrTo = Stdio::pipe();
  auto p = Process::start(std::move(cmd));
  ASSERT_TRUE(p.ok()) << p.error().str();
  UniqueFd in = p->takeStdin();
  UniqueFd out = p->takeStdout();
  UniqueFd err = p->takeStderr();
  ASSERT_TRUE(in.valid() && out.valid() && err.valid());
  EXPECT_FALSE(p->takeStdout().valid()) << "taken once";
  ASSERT_TRUE(writeAll(in.get(), "hello\n").ok());
  in = UniqueFd();
  EXPECT_EQ(test::readLineFrom(out.get()), "hello");
  EXPECT_EQ(test::readLineFrom(err.get()), "err");
  EXPECT_TRUE(p->wait().ok());
}

TEST(Spawn, CrossedStandardStreamsAreBothPlaced) {
  TempDir dir;
  Command cmd = command(test::thisExecutable());
  cmd.env = withEnv(currentEnvironment(), kHelperVar, "stdio-swap");
  auto a = openFile(dir.path("a"), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto b = openFile(dir.path("b"), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(a.ok() && b.ok());
  cmd.stdoutTo = Stdio::inherit(a->get());
  cmd.stderrTo = Stdio::inherit(b->get());
  ASSERT_TRUE(run(std::move(cmd)).ok());
  EXPECT_EQ(*readFile(dir.path("a")), "err\n");
  EXPECT_EQ(*readFile(dir.path("b")), "out\n");
}

TEST(Spawn, NoDescriptorLeaksIntoTheChild) {
#ifndef __linux__
  GTEST_SKIP() << "reads the child's descriptors from /proc/PID/fd, which macOS does not have";
#endif
  // One descriptor opened the careless way, as a library might.
  int careless = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(careless, 3);
  auto out = combinedOutput(command("/bin/sh", {"-c", "ls /proc/$$/fd"}));
  ::close(careless);
  ASSERT_TRUE(out.error.ok()) << out.error.str();
  // The shell's own descriptors: the three streams and whatever it opened
  // for the listing (ls runs with its own /proc/<pid> anyway).
  for (const auto& fd : {std::to_string(careless)}) {
    EXPECT_EQ(("\n" + out.output).find("\n" + fd + "\n"), std::string::npos) << out.output;
  }
  EXPECT_EQ(out.output, "0\n1\n2\n");
}

TEST(Spawn, WaitReapsAndDetachReapsInTheBackground) {
  auto p = Process::start(command("/bin/true"));
  ASSERT_TRUE(p.ok());
  pid_t pid = p->pid();
  EXPECT_TRUE(p->wait().ok());
  EXPECT_EQ(test::procState(pid), 0) << "waited child is gone";

  auto q = Process::start(command("/bin/sh", {"-c", "exit 0"}));
  ASSERT_TRUE(q.ok());
  pid = q->pid();
  q->detach();
  EXPECT_FALSE(q->valid());
  EXPECT_TRUE(test::eventually([&] { return test::procState(pid) == 0; }));

  {
    auto dropped = Process::start(command("/bin/true"));
    ASSERT_TRUE(dropped.ok());
    pid = dropped->pid();
  }
  EXPECT_TRUE(test::eventually([&] { return test::procState(pid) == 0; }))
      << "a Process dropped without wait leaves no zombie";
}

// ---- context binding -------------------------------------------------------

TEST(SpawnContext, CancellationKillsTheProcessButNotItsGroup) {
  KillOnExit cleanup;
  Context ctx = Context().child();
  Command cmd = command("/bin/sh", {"-c", "sleep 1000 & echo $!; wait"});
  cmd.newProcessGroup = true;
  cmd.stdoutTo = Stdio::pipe();
  cmd.context = ctx;
  auto p = Process::start(std::move(cmd));
  ASSERT_TRUE(p.ok()) << p.error().str();
  cleanup.add(p->pid());
  UniqueFd out = p->takeStdout();
  auto line = test::readLineFrom(out.get());
  ASSERT_TRUE(line);
  pid_t grandchild = std::stoi(*line);
  cleanup.add(grandchild);
  ASSERT_EQ(::getpgid(grandchild), p->pid());

  ctx.cancel();
  EXPECT_EQ(p->wait().text(), "signal: killed");
  EXPECT_TRUE(test::aliveAndNotZombie(grandchild)) << "only the process itself is killed";
}

TEST(SpawnContext, RunnerThreadWaitsWhileAnotherCancels) {
  // The supervisor's shape: a runner starts and waits, the worker cancels.
  Context daemon = Context().child();
  Context child = daemon.child();
  Queue<Error> exits(1);
  std::thread runner([&] {
    Command cmd = command("sleep", {"1000"});
    cmd.killOnParentDeath = true;
    cmd.context = child;
    auto p = Process::start(std::move(cmd));
    exits.tryPost(p.ok() ? p->wait() : p.error());
  });
  std::this_thread::sleep_for(20ms);
  daemon.cancel();
  auto e = exits.take(Context());
  runner.join();
  ASSERT_TRUE(e);
  // Cancelled before the start: the context's error; after: killed.
  EXPECT_TRUE(e->text() == "signal: killed" || e->text() == "context canceled") << e->text();
}

TEST(SpawnContext, AlreadyCancelledContextStartsNothing) {
  Context ctx = Context().child();
  ctx.cancel();
  Command cmd = command("/bin/true");
  cmd.context = ctx;
  auto p = Process::start(std::move(cmd));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text(), "context canceled");
  EXPECT_TRUE(test::childrenOfThisProcess().empty());
}

TEST(SpawnContext, CancellationAfterTheEndChangesNothingOnceReaped) {
  Context ctx = Context().child();
  Command cmd = command("/bin/true");
  cmd.context = ctx;
  auto p = Process::start(std::move(cmd));
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->wait().ok());
  ctx.cancel();
  EXPECT_TRUE(p->wait().ok());
}

// ---- a group that ends with its child ----------------------------------------

// A shell leading its own group that ends with it; it starts `sleep` in the
// background (ignoring SIGTERM when stubborn), prints its id, then runs `then`.
struct GroupWithGrandchild {
  Process shell;
  pid_t grandchild = -1;
};

GroupWithGrandchild startGroup(KillOnExit& cleanup, const std::string& then, bool stubborn = false,
                               Context ctx = {}, Duration grace = 5s) {
  std::string script = stubborn ? "trap '' TERM; " : "";
  script += "sleep 1000 & echo $!; " + then;
  Command cmd = command("/bin/sh", {"-c", script});
  cmd.newProcessGroup = true;
  cmd.endGroupWithChild = true;
  cmd.groupGrace = grace;
  cmd.stdoutTo = Stdio::pipe();
  cmd.context = ctx;
  GroupWithGrandchild g;
  auto p = Process::start(std::move(cmd));
  if (!p.ok()) {
    ADD_FAILURE() << p.error().str();
    return g;
  }
  cleanup.add(p->pid());
  UniqueFd out = p->takeStdout();
  auto line = test::readLineFrom(out.get());
  if (!line) {
    ADD_FAILURE() << "no grandchild reported";
    return g;
  }
  g.grandchild = std::stoi(*line);
  cleanup.add(g.grandchild);
  g.shell = std::move(*p);
  return g;
}

TEST(SpawnGroup, TerminateStopsTheGroupWithSigterm) {
  KillOnExit cleanup;
  auto g = startGroup(cleanup, "wait");
  ASSERT_TRUE(g.shell.valid());
  Queue<Error> exits(1);
  std::thread runner([&] { exits.tryPost(g.shell.wait()); });
  g.shell.terminate(30s);
  auto e = exits.take(Context());
  runner.join();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "signal: terminated") << "SIGTERM came first";
  EXPECT_FALSE(test::aliveAndNotZombie(g.grandchild)) << "gone once wait() returned";
}

TEST(SpawnGroup, AGroupThatIgnoresSigtermIsKilledAfterTheGrace) {
  KillOnExit cleanup;
  auto g = startGroup(cleanup, "wait", /*stubborn=*/true);
  ASSERT_TRUE(g.shell.valid());
  Queue<Error> exits(1);
  std::thread runner([&] { exits.tryPost(g.shell.wait()); });
  g.shell.terminate(200ms);
  auto e = exits.take(Context());
  runner.join();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "signal: killed");
  EXPECT_FALSE(test::aliveAndNotZombie(g.grandchild));
}

TEST(SpawnGroup, WhatTheChildLeavesBehindEndsBeforeWaitReturns) {
  KillOnExit cleanup;
  for (bool stubborn : {false, true}) {
    SCOPED_TRACE(stubborn);
    // The shell exits at once; its background sleep is left in the group.
    auto g = startGroup(cleanup, "exit 0", stubborn, {}, 200ms);
    ASSERT_TRUE(g.shell.valid());
    EXPECT_TRUE(g.shell.wait().ok());
    EXPECT_FALSE(test::aliveAndNotZombie(g.grandchild));
  }
}

TEST(SpawnGroup, CancellationKillsTheWholeGroupAtOnce) {
  KillOnExit cleanup;
  Context ctx = Context().child();
  auto g = startGroup(cleanup, "wait", /*stubborn=*/true, ctx, 600s);
  ASSERT_TRUE(g.shell.valid());
  ctx.cancel();
  EXPECT_EQ(g.shell.wait().text(), "signal: killed");
  EXPECT_FALSE(test::aliveAndNotZombie(g.grandchild)) << "no grace after a cancellation";
}

// ---- signals between fork and exec -------------------------------------------

extern "C" void ignoreSignal(int) {}
void sigtermSelf() { ::kill(::getpid(), SIGTERM); }

TEST(SpawnSignals, ASignalBeforeExecNeverRunsTheParentsHandler) {
  // Without the block around fork, this process's handler would run in the
  // child, which would then go on to exec /bin/sh as if nothing happened.
  struct sigaction sa {
  }, old{};
  sa.sa_handler = ignoreSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGTERM, &sa, &old), 0);
  auto pipe = makePipe();
  ASSERT_TRUE(pipe.ok());
  Command cmd = command("/bin/sh", {"-c", "echo ran"});
  cmd.stdoutTo = Stdio::inherit(pipe->second.get());
  setAfterForkHookForTesting(sigtermSelf);
  Error result = run(std::move(cmd));
  setAfterForkHookForTesting(nullptr);
  ::sigaction(SIGTERM, &old, nullptr);
  pipe->second = UniqueFd();
  EXPECT_EQ(result.text(), "signal: terminated") << "the child took the default action";
  EXPECT_EQ(test::readLineFrom(pipe->first.get(), 1s), std::nullopt) << "the child never ran";
}

// ---- parent-death signal ---------------------------------------------------

TEST(SpawnPdeathsig, ChildDiesWithItsKilledParent) {
#ifndef __linux__
  GTEST_SKIP() << "a parent-death signal is Linux's; macOS has none (the group watcher serves)";
#endif
  KillOnExit cleanup;
  Command helper = command(test::thisExecutable());
  helper.env = withEnv(currentEnvironment(), kHelperVar, "pdeathsig");
  helper.stdoutTo = Stdio::pipe();
  auto h = Process::start(std::move(helper));
  ASSERT_TRUE(h.ok()) << h.error().str();
  cleanup.add(h->pid());
  UniqueFd out = h->takeStdout();
  auto line = test::readLineFrom(out.get());
  ASSERT_TRUE(line) << "helper did not report its child";
  pid_t child = std::stoi(*line);
  cleanup.add(child);
  ASSERT_TRUE(test::aliveAndNotZombie(child));

  ASSERT_TRUE(h->kill().ok());
  EXPECT_EQ(h->wait().text(), "signal: killed");
  EXPECT_TRUE(test::eventually([&] { return !test::aliveAndNotZombie(child); }))
      << "the child outlived its SIGKILLed parent";
}

// ---- combined output ---------------------------------------------------------

TEST(CombinedOutput, CollectsBothStreamsAndTheResult) {
  auto ok = combinedOutput(command("/bin/sh", {"-c", "echo out; echo err >&2"}));
  EXPECT_TRUE(ok.error.ok());
  EXPECT_EQ(ok.output, "out\nerr\n");

  auto failed = combinedOutput(command("/bin/sh", {"-c", "echo partial; exit 2"}));
  EXPECT_EQ(failed.error.text(), "exit status 2");
  EXPECT_EQ(failed.output, "partial\n");

  auto missing = combinedOutput(command("/nonexistent/pip"));
  EXPECT_EQ(missing.error.text(), "fork/exec /nonexistent/pip: no such file or directory");
  EXPECT_EQ(missing.output, "");
}

// Like pip whose build step runs in a child that inherited the output pipe
// and ignores SIGTERM: neither a cancellation nor the command's own end may
// leave the caller reading a pipe that the build step keeps open.
TEST(CombinedOutput, WhatTheCommandStartedNeverKeepsTheCallerWaiting) {
  struct Case {
    const char* name;
    const char* then;  // what the shell does after starting the build step
    bool cancel;
    const char* want;
  };
  const Case cases[] = {
      {"cancelled while both run", "wait", true, "signal: killed"},
      {"the command ends first", "exit 0", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KillOnExit cleanup;
    TempDir dir;
    const std::string pidFile = dir.path("step.pid");
    Context ctx = Context().child();
    Command cmd = command(
        "/bin/sh", {"-c", std::string("trap '' TERM; sleep 1000 & echo $! > step.tmp; "
                                      "mv step.tmp step.pid; ") +
                              c.then},
        dir.root());
    cmd.context = ctx;
    auto result = std::async(std::launch::async, [&] { return combinedOutput(std::move(cmd)); });
    ASSERT_TRUE(test::eventually([&] { return pathExists(pidFile); }));
    const pid_t step = std::stoi(*readFile(pidFile));
    cleanup.add(step);
    if (c.cancel) ctx.cancel();
    if (result.wait_for(30s) != std::future_status::ready) {
      ::kill(step, SIGKILL);  // unblocks the call before the test fails
      (void)result.get();
      FAIL() << "combinedOutput did not return";
    }
    EXPECT_EQ(result.get().error.text(), c.want);
    EXPECT_FALSE(test::aliveAndNotZombie(step)) << "the build step outlived the command";
  }
}

}  // namespace
}  // namespace velmorant::process
