#include "process/cmdutil.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process/helpers.h"

namespace velmorant::process {
namespace {

using namespace std::chrono_literals;

// A command that writes exactly `text` (passed through the environment, so
// any bytes can be tested) and then runs `then`.
Command printing(const std::string& text, const std::string& then = "") {
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "printf '%s' \"$VELMORANT_OUT\"" + then};
  cmd.env = withEnv(currentEnvironment(), "VELMORANT_OUT", text);
  return cmd;
}

struct Capture {
  StringWriter log;
  std::mutex mu;
  std::vector<std::string> status;
  std::vector<std::thread::id> threads;

  StatusCallback callback() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      status.emplace_back(line);
      threads.push_back(std::this_thread::get_id());
    };
  }
};

TEST(RunCmdWithLog, LinesReachLogAndStatusInOrder) {
  const std::string l250(250, 'x');
  const std::string l200(200, 'y');
  const std::string cut = std::string(200, 'x') + "…";
  struct Case {
    const char* name;
    std::string output;
    std::string log;
    std::vector<std::string> status;
  };
  const Case cases[] = {
      {"plain lines", "one\ntwo\n", "one\ntwo\n", {"one", "two"}},
      {"last line without line feed", "one\ntwo", "one\ntwo\n", {"one", "two"}},
      {"windows line ends", "one\r\ntwo\r\n", "one\ntwo\n", {"one", "two"}},
      {"a lone carriage return inside stays", "a\rb\n", "a\rb\n", {"a\rb"}},
      {"empty lines count", "a\n\nb\n", "a\n\nb\n", {"a", "", "b"}},
      {"250 characters: whole in the log, cut for status", l250 + "\n", l250 + "\n", {cut}},
      {"exactly 200 bytes unchanged", l200 + "\n", l200 + "\n", {l200}},
      {"no output", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    Error e = runCmdWithLog(printing(c.output), &cap.log, cap.callback());
    EXPECT_TRUE(e.ok()) << e.str();
    EXPECT_EQ(cap.log.str(), c.log);
    EXPECT_EQ(cap.status, c.status);
  }
}

TEST(RunCmdWithLog, StdoutAndStderrInterleaveInWrittenOrder) {
  Capture cap;
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "echo one; echo two; echo oops >&2; echo three"};
  Error e = runCmdWithLog(std::move(cmd), &cap.log, cap.callback());
  EXPECT_TRUE(e.ok()) << e.str();
  EXPECT_EQ(cap.log.str(), "one\ntwo\noops\nthree\n");
  EXPECT_EQ(cap.status, (std::vector<std::string>{"one", "two", "oops", "three"}));
}

TEST(RunCmdWithLog, CallbacksRunOnTheReaderThread) {
  Capture cap;
  ASSERT_TRUE(runCmdWithLog(printing("a\nb\n"), nullptr, cap.callback()).ok());
  ASSERT_EQ(cap.threads.size(), 2u);
  EXPECT_NE(cap.threads[0], std::this_thread::get_id());
}

TEST(RunCmdWithLog, WithoutLogOrCallbackTheCommandStillRuns) {
  // Enough output to fill a pipe: it must be read and dropped, not block.
  EXPECT_TRUE(runCmdWithLog(printing(std::string(100000, 'z') + "\n"), nullptr, nullptr).ok());
  EXPECT_EQ(runCmdWithLog(printing("x\n", "; exit 3"), nullptr, nullptr).text(), "exit status 3");
}

TEST(RunCmdWithLog, ReturnsTheRunsErrorAfterItsOutput) {
  Capture cap;
  Error e = runCmdWithLog(printing("last words\n", "; exit 7"), &cap.log, cap.callback());
  EXPECT_EQ(e.text(), "exit status 7");
  EXPECT_EQ(cap.log.str(), "last words\n");

  Command missing;
  missing.program = "/nonexistent/python3";
  Capture none;
  EXPECT_EQ(runCmdWithLog(std::move(missing), &none.log, none.callback()).text(),
            "fork/exec /nonexistent/python3: no such file or directory");
  EXPECT_EQ(none.log.str(), "");
  EXPECT_TRUE(none.status.empty());
}

TEST(RunCmdWithLog, RunsInANewProcessGroup) {
  Capture cap;
  Command cmd;
  cmd.program = "/bin/sh";
  // The shell's own id and its process group.
  cmd.args = {"-c", "echo $$ $(ps -o pgid= -p $$)"};
  ASSERT_TRUE(runCmdWithLog(std::move(cmd), &cap.log, nullptr).ok());
  std::string out = cap.log.str();
  auto space = out.find(' ');
  ASSERT_NE(space, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, space), out.substr(space + 1, out.size() - space - 2));
  EXPECT_NE(std::stoi(out.substr(space + 1)), ::getpgid(0));
}

TEST(RunCmdWithLog, CancellationEndsTheCommandWithItsChildrenAtOnce) {
  // Like a pip whose build step runs in a child: both hold the output pipe.
  test::KillOnExit cleanup;
  Context ctx = Context().child();
  std::mutex mu;
  std::vector<pid_t> pids;
  std::condition_variable cv;
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "trap '' TERM; sleep 1000 & echo $!; sleep 1000 & echo $!; wait"};
  cmd.context = ctx;
  auto status = [&](std::string_view line) {
    std::lock_guard lock(mu);
    pids.push_back(std::stoi(std::string(line)));
    cv.notify_all();
  };
  auto result = std::async(std::launch::async,
                           [&] { return runCmdWithLog(std::move(cmd), nullptr, status); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return pids.size() == 2; }));
    for (pid_t p : pids) cleanup.add(p);
  }
  ctx.cancel();
  if (result.wait_for(30s) != std::future_status::ready) {
    // Unblock the call before failing: the children still hold the pipe.
    for (pid_t p : pids) ::kill(p, SIGKILL);
    (void)result.get();
    FAIL() << "runCmdWithLog did not return after the cancellation";
  }
  EXPECT_EQ(result.get().text(), "signal: killed");
  for (pid_t p : pids) EXPECT_FALSE(test::aliveAndNotZombie(p));
}

TEST(RunCmdWithLog, LineLengthLimitBoundary) {
  LineLimits small;
  small.initialBuffer = 4;
  small.maxLine = 10;
  struct Case {
    const char* name;
    std::string output;
    std::string log;
  };
  const Case cases[] = {
      {"exactly the limit", "0123456789\nnext\n", "0123456789\nnext\n"},
      {"one over ends the capture", "ok\n0123456789A\nnext\n", "ok\n"},
      {"one over without line feed at the end", "ok\n0123456789A", "ok\n"},
      {"the limit without line feed at the end", "ok\n0123456789", "ok\n0123456789\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    (void)runCmdWithLog(printing(c.output), &cap.log, nullptr, small);
    EXPECT_EQ(cap.log.str(), c.log);
  }
}

TEST(RunCmdWithLog, OverlongLineEndsTheCaptureWithoutHanging) {
  Capture cap;
  Command cmd;
  cmd.program = "/bin/sh";
  // 1 MiB + 1 bytes without a line feed, then output the capture must not
  // see, written until a write fails; the command's own result is returned.
  cmd.args = {"-c",
              "echo before; head -c 1048577 /dev/zero | tr '\\0' a; echo; echo after; "
              "while echo more; do :; done; exit 9"};
  Error e = runCmdWithLog(std::move(cmd), &cap.log, cap.callback());
  EXPECT_EQ(cap.log.str(), "before\n");
  EXPECT_EQ(cap.status, std::vector<std::string>{"before"});
  // Later writes into the closed pipe fail: by SIGPIPE or by the write error.
  EXPECT_TRUE(e.text() == "signal: broken pipe" || e.text() == "exit status 9") << e.str();
}

TEST(RunCmdWithLog, LongLineWithinTheLimitIsLoggedWhole) {
  Capture cap;
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "head -c 1000000 /dev/zero | tr '\\0' b; echo; echo tail"};
  ASSERT_TRUE(runCmdWithLog(std::move(cmd), &cap.log, cap.callback()).ok());
  EXPECT_EQ(cap.log.str(), std::string(1000000, 'b') + "\ntail\n");
  ASSERT_EQ(cap.status.size(), 2u);
  EXPECT_EQ(cap.status[0], std::string(200, 'b') + "…");
}

}  // namespace
}  // namespace velmorant::process
