#include "daemon/shutdown_signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "process/process.h"
#include "process/testing.h"

namespace velmorant::daemon {
namespace {

void sigtermSelf() { ::kill(::getpid(), SIGTERM); }

TEST(ShutdownSignals, ASignalToAChildBeforeExecDoesNotStopTheDaemon) {
  std::atomic<int> calls{0};
  {
    ShutdownSignals signals([&] { calls.fetch_add(1); });
    // A signal that reaches the child between fork and exec, at the worst moment.
    process::setAfterForkHookForTesting(sigtermSelf);
    process::Command cmd;
    cmd.program = "/bin/true";
    Error result = process::run(std::move(cmd));
    process::setAfterForkHookForTesting(nullptr);
    EXPECT_EQ(result.text(), "signal: terminated");
    // The watcher reads every byte written before the destructor's own stop byte.
  }
  EXPECT_EQ(calls.load(), 0) << "the child wrote into the daemon's shutdown pipe";

  // The daemon's own SIGTERM still starts the shutdown.
  {
    ShutdownSignals signals([&] { calls.fetch_add(1); });
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  }
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace velmorant::daemon
