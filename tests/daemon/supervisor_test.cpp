// The supervisor against the real demo web application, with short timings.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/format.h"
#include "core/log.h"
#include "core/path.h"
#include "daemon/webserver.h"
#include "layout/paths.h"
#include "platform/processes.h"
#include "process/group_record.h"
#include "process/helpers.h"
#include "process/process.h"
#include "testutil/tempdir.h"
#include "testutil/webapp.h"
#include "webstatus/webstatus.h"

namespace velmorant::daemon {
namespace {

using namespace std::chrono_literals;

// One onState call, kept as owned strings because the callback receives only views.
struct Written {
  std::string status, detail, error;
};

// Runs superviseWeb on a worker thread against a demo web root in a temporary directory. The
// supervisor's states arrive in the states list and its log lines in log, and tests wait for
// either while steering the application through its control file, the restart signal or
// maintenance requests. Tests change settings before start(), because the worker reads them
// without a lock.
class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.root();
    port = test::freeTcpPort();
    test::prepareDemoWebRoot(root, port);
    // The process logger is global, so its output is captured here for counting lines, and
    // TearDown points it back to standard error.
    log = std::make_shared<StringWriter>();
    processLogger().setOutput(log);
    auto f = openFile(layout::daemonLogPath(root), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
    ASSERT_TRUE(f.ok());
    logFile = std::move(*f);

    settings.tick = 100ms;
    // Long enough for the interpreter to start listening on a busy machine.
    settings.healthGrace = 2s;
    settings.pauseAfterExit = 100ms;
    settings.missingFileRetry = 100ms;
    settings.portRetry = 100ms;
    settings.portLogEvery = 15s;
    // Runs on the worker thread while the test thread reads states, hence the lock. Waking cv lets
    // waitForState check again at once instead of polling.
    settings.onState = [this](std::string_view s, std::string_view d, std::string_view e) {
      std::lock_guard lock(mu);
      states.push_back({std::string(s), std::string(d), std::string(e)});
      cv.notify_all();
    };
  }

  void TearDown() override {
    // The supervisor has to end first, or it could start another application while the leftovers
    // are being killed.
    stop();
    // Children of the demo application that a failed test left behind (and
    // not some later process that got one of their ids).
    for (pid_t pid : demoChildren()) {
      // The variable holds a path inside this test's own temporary root, so a process that merely
      // reuses the id does not match.
      if (platform::processEnvironmentValue(pid, "VELMORANT_TOOL_BIN") ==
          layout::toolsBinDir(root)) {
        ::kill(pid, SIGKILL);
      }
    }
    processLogger().setOutput(std::make_shared<FdWriter>(STDERR_FILENO));
  }

  // Default settings with the test's free port; a test that needs another address changes its copy
  // before start().
  webservercfg::Config config() {
    webservercfg::Config cfg = webservercfg::DefaultConfig("u");
    cfg.Port = port;
    return cfg;
  }

  void start() { start(config()); }
  void start(webservercfg::Config cfg) {
    // cfg is copied because the caller's object is gone before the thread ends. The other
    // arguments are members, which stay alive because TearDown joins the worker.
    worker = std::thread([this, cfg] {
      superviseWeb(ctx, root, logFile.get(), restartSignal, maintenance, cfg, settings);
    });
  }
  // Runs a second time in TearDown after tests that stop by themselves; joinable() keeps it from
  // joining twice. A test that starts again needs a fresh ctx first, since a cancelled one stays
  // cancelled.
  void stop() {
    ctx.cancel();
    if (worker.joinable()) worker.join();
  }

  // Waits until `count` states with this status were written (bounded).
  bool waitForState(const std::string& status, int count = 1, Duration limit = 60s) {
    std::unique_lock lock(mu);
    // States written before the call count too, so waiting for a further occurrence means passing
    // a higher count.
    return cv.wait_for(lock, limit, [&] { return countLocked(status) >= count; });
  }
  int count(const std::string& status) {
    std::lock_guard lock(mu);
    return countLocked(status);
  }
  // Log lines follow the state they belong to; wait for them (bounded).
  bool waitForLog(const std::string& line, int n = 1, Duration limit = 30s) {
    auto deadline = Clock::now() + limit;
    // Polls, because the captured log, unlike states, has nothing that signals a new line.
    while (logCount(line) < n) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The caller must hold mu. waitForState and count both own the lock already, and std::mutex
  // cannot be locked twice by one thread.
  int countLocked(const std::string& status) {
    int n = 0;
    for (auto& s : states) n += s.status == status;
    return n;
  }
  std::vector<Written> written() {
    std::lock_guard lock(mu);
    return states;
  }
  // Returns empty fields if the status was never written, so a comparison fails instead of the
  // test crashing.
  Written last(const std::string& status) {
    std::lock_guard lock(mu);
    for (auto it = states.rbegin(); it != states.rend(); ++it) {
      if (it->status == status) return *it;
    }
    return {};
  }
  int logCount(const std::string& line) {
    std::string text = log->str();
    int n = 0;
    // Counts substrings, so line may be just the start of a longer log line. It must not be empty,
    // because pos moves on by its length.
    for (std::size_t pos = 0; (pos = text.find(line, pos)) != std::string::npos; pos += line.size())
      ++n;
    return n;
  }
  // Replaces the demo application's instructions. writeFile returns an Error, which is true on
  // failure, hence ASSERT_FALSE.
  void control(const std::string& json) {
    ASSERT_FALSE(writeFile(joinPath(layout::webserverDir(root), "demo_control.json"), json));
  }
  // The children the demo application started (its "child" knob), in order.
  std::vector<pid_t> demoChildren() {
    std::vector<pid_t> pids;
    auto text = readFile(joinPath(layout::webserverDir(root), "demo_children.txt"));
    // A file that does not exist yet reads as empty text and gives no ids, so waitForChildren can
    // poll before the first child is started.
    std::istringstream in(text.valueOr(""));
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }
  bool waitForChildren(std::size_t n, Duration limit = 60s) {
    auto deadline = Clock::now() + limit;
    while (demoChildren().size() < n) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Where the supervisor records the application's process group while it runs; a later daemon can
  // find a leftover group through it.
  std::string groupRecord() {
    return layout::runtimeFile(root, layout::kWebserverProcessGroupFile);
  }

  test::TempDir dir;
  std::string root;
  std::int64_t port = 0;
  std::shared_ptr<StringWriter> log;
  UniqueFd logFile;
  SupervisorSettings settings;
  // Replaced by a new child in tests that run the supervisor several times, since stop() cancels
  // it.
  Context ctx = Context().child();
  // Capacity 1 keeps at most one restart pending; further signals are refused until it is taken.
  RestartSignal restartSignal{1};
  // A hand-over queue: post returns only when the supervisor has taken the request.
  MaintenanceQueue maintenance{0};
  std::thread worker;
  // Guards states; cv is notified after each addition.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Written> states;
};

TEST_F(Supervisor, HealthyApplicationGoesOnline) {
  start();
  ASSERT_TRUE(waitForState("online"));
  auto w = written();
  // Makes the indexed checks below valid; checking, starting and online are the least a healthy
  // start writes.
  ASSERT_GE(w.size(), 3u);
  EXPECT_EQ(w[0].status, "checking");
  EXPECT_EQ(w[0].detail, "ожидание запуска вебсервера");
  EXPECT_EQ(w[1].status, "starting");
  EXPECT_EQ(w[1].detail, "запуск вебсервера");
  EXPECT_EQ(last("online").detail, "webserver health ok");
  EXPECT_EQ(logCount("webserver: старт"), 1);
  EXPECT_EQ(webstatus::localWebserverStatusString(config()), "online");

  // The daemon stopping: the child is killed, and stopping writes no state
  // of its own (a health check that ended just before may still say online).
  auto before = written().size();
  stop();
  auto after = written();
  for (std::size_t i = before; i < after.size(); ++i) EXPECT_EQ(after[i].status, "online");
  // stop() has joined the supervisor, so the application must already have let go of the port,
  // without any further wait.
  EXPECT_FALSE(isAddressInUse("127.0.0.1", port));
  // The web application's own lines land in the daemon log.
  EXPECT_NE(readFile(layout::daemonLogPath(root))->find("webserver.py: start: version"),
            std::string::npos);
}

TEST_F(Supervisor, ExitWithAnErrorOrWithoutIsReportedAndRestarted) {
  control(R"({"exit_status": 3})");
  start();
  // A second error shows that the application was started again and failed again, not just that
  // one failure was reported.
  ASSERT_TRUE(waitForState("error", 2));
  Written e = last("error");
  EXPECT_EQ(e.detail, "webserver завершился с ошибкой");
  EXPECT_EQ(e.error, "exit status 3");
  EXPECT_TRUE(waitForLog("webserver: выход: exit status 3", 2));
  EXPECT_GE(logCount("webserver: старт"), 2);

  // The supervisor keeps restarting the application, so a later start picks this up without any
  // action from the test. Waiting for two stops shows that a clean exit is followed by a restart
  // as well.
  control(R"({"exit_status": 0})");
  ASSERT_TRUE(waitForState("stopped", 2));
  EXPECT_EQ(last("stopped").detail, "webserver завершился без ошибок");
}

TEST_F(Supervisor, ThreeFailedChecksRestartTheApplication) {
  control(R"({"health": "fail"})");
  start();
  ASSERT_TRUE(waitForState("error"));
  Written e = last("error");
  EXPECT_EQ(e.detail, "webserver health check timeout (3 подряд), перезапуск");
  EXPECT_EQ(e.error, "GET /webserver/health не отвечает");
  EXPECT_TRUE(waitForLog("webserver: webserver health check timeout (3 подряд), перезапуск"));
  // No check had succeeded up to here, so the application must not have been reported online.
  EXPECT_EQ(count("online"), 0);
  // Healthy again after the restart.
  control("{}");
  ASSERT_TRUE(waitForState("online"));
  EXPECT_GE(logCount("webserver: старт"), 2);
}

TEST_F(Supervisor, TicksBeforeTheGraceAreIgnored) {
  // Puts every health check of this test inside the grace period.
  settings.healthGrace = 1h;
  control(R"({"health": "fail"})");
  start();
  ASSERT_TRUE(waitForState("starting"));
  // About ten 100 ms ticks pass in this second. If they counted, three failures would have written
  // an error, but only "checking" and "starting" may be there.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(written().size(), 2u);
}

TEST_F(Supervisor, BusyPortIsWaitedOutWithOneStateAndTimedLogLines) {
  // Occupied before start(), so the very first probe of the port finds it busy.
  int busy = test::listenOn("127.0.0.1", port);
  ASSERT_GE(busy, 0);
  settings.portLogEvery = 300ms;
  start();
  ASSERT_TRUE(waitForState("waiting-for-free-port"));
  // Long enough for several probes 100 ms apart and about three log periods of 300 ms. The state
  // must still be written once, while the log line repeats.
  std::this_thread::sleep_for(1s);
  ::close(busy);
  ASSERT_TRUE(waitForState("online"));
  EXPECT_EQ(count("waiting-for-free-port"), 1);
  EXPECT_EQ(last("waiting-for-free-port").detail,
            velmorant::format("порт 127.0.0.1:%d занят, ожидание освобождения", port));
  EXPECT_EQ(last("free-port").detail, velmorant::format("порт 127.0.0.1:%d освобожден", port));
  auto w = written();
  EXPECT_EQ(w[1].status, "waiting-for-free-port");
  EXPECT_EQ(w[2].status, "free-port");
  EXPECT_EQ(w[3].status, "starting");
  EXPECT_TRUE(waitForLog(
      velmorant::format("webserver: порт 127.0.0.1:%d занят (другая инстанция), ожидание "
                        "освобождения (0s)",
                        port)));
  // The shorter prefix matches the line whatever waiting time it ends with, so repeated lines are
  // counted too.
  EXPECT_GE(logCount("webserver: порт 127.0.0.1:"), 2);
}

TEST_F(Supervisor, ARestartSignalPostedDuringAPortWaitIsTakenAfterTheNextStart) {
  int busy = test::listenOn("127.0.0.1", port);
  ASSERT_GE(busy, 0);
  start();
  ASSERT_TRUE(waitForState("waiting-for-free-port"));
  // The supervisor does not take the signal while it waits for the port, so the token stays queued
  // and the second tryPost finds the slot full.
  ASSERT_TRUE(restartSignal.tryPost(Token{}));
  EXPECT_FALSE(restartSignal.tryPost(Token{}));
  std::this_thread::sleep_for(300ms);
  ::close(busy);
  // The first start follows the freed port; the second comes from the token that was still
  // pending.
  ASSERT_TRUE(waitForState("starting", 2));
  ASSERT_TRUE(waitForState("online"));
  EXPECT_EQ(logCount("webserver: перезапуск после синхронизации торрента"), 1);
  EXPECT_EQ(logCount("webserver: старт"), 2);
}

TEST_F(Supervisor, MaintenanceRunsWhileTheApplicationIsStopped) {
  start();
  ASSERT_TRUE(waitForState("online"));

  // Set on the supervisor's thread inside the action. Taking the reply afterwards orders that
  // write before the check here.
  bool portFreeDuringAction = false;
  auto result = std::make_shared<Queue<Error>>(1);
  // post gives back an Error, so ASSERT_FALSE means the request was taken. The action's own result
  // arrives separately through result.
  ASSERT_FALSE(maintenance.post(ctx, {[&] {
                                        portFreeDuringAction = !isAddressInUse("127.0.0.1", port);
                                        return Error();
                                      },
                                      result}));
  auto outcome = result->take(ctx);
  ASSERT_TRUE(outcome.has_value());
  // The optional says that a reply came; the Error inside says whether the action failed.
  EXPECT_FALSE(*outcome);
  EXPECT_TRUE(portFreeDuringAction);
  ASSERT_TRUE(waitForState("maintenance-complete"));
  EXPECT_EQ(last("maintenance-complete").detail, "обслуживание webserver завершено");
  EXPECT_TRUE(waitForLog("webserver: обслуживание завершено"));
  EXPECT_EQ(logCount("webserver: остановлен для обслуживания"), 1);

  // A failing action is reported, handed back, and the application starts again.
  ASSERT_FALSE(maintenance.post(ctx, {[] { return Error::New("copy failed"); }, result}));
  outcome = result->take(ctx);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->text(), "copy failed");
  ASSERT_TRUE(waitForState("error"));
  EXPECT_EQ(last("error").detail, "обслуживание webserver завершилось ошибкой");
  EXPECT_EQ(last("error").error, "copy failed");
  EXPECT_TRUE(waitForLog("webserver: ошибка обслуживания: copy failed"));
  ASSERT_TRUE(waitForState("online", count("online") + 1));
}

// An update may be what repairs an application that does not run: its
// maintenance is taken during every wait without a child, at once, and the
// next attempt follows the action without the rest of the wait.
TEST_F(Supervisor, MaintenanceIsTakenWhileNoApplicationRuns) {
  const std::string script = layout::webserverMain(root);
  // Kept so that the first case can write the script back after deleting it.
  auto scriptText = readFile(script);
  ASSERT_TRUE(scriptText.ok());
  // Set by the port case when it opens its listener and closed by the same case's repair.
  int busy = -1;
  struct Case {
    std::string name;
    // Applied before the supervisor starts, so it meets the fault on its first attempt.
    std::function<void()> breakIt;
    std::string waitingStatus, waitingDetail;
    // Runs inside the maintenance action, so the fault is gone before the supervisor's next
    // attempt.
    std::function<void()> repair;
  };
  const Case cases[] = {
      {"script missing", [&] { ASSERT_FALSE(removeAll(script)); }, "error",
       "webserver.py не найден", [&] { ASSERT_FALSE(writeFile(script, *scriptText)); }},
      {"exits at start, pausing", [&] { control(R"({"exit_status": 3})"); }, "error",
       "webserver завершился с ошибкой",
       [&] { ASSERT_FALSE(removeAll(joinPath(layout::webserverDir(root), "demo_control.json"))); }},
      {"port busy", [&] { busy = test::listenOn("127.0.0.1", port); }, "waiting-for-free-port",
       velmorant::format("порт 127.0.0.1:%d занят, ожидание освобождения", port),
       [&] { ::close(busy); }},
  };
  // Only the maintenance can end these waits within the test.
  settings.missingFileRetry = settings.pauseAfterExit = settings.portRetry = 10min;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      states.clear();
    }
    // A new log for each case, so line counts start from zero.
    log = std::make_shared<StringWriter>();
    processLogger().setOutput(log);
    // The previous case's stop() cancelled the old context, and a supervisor started with that
    // would end at once.
    ctx = Context().child();
    c.breakIt();
    start();
    ASSERT_TRUE(waitForState(c.waitingStatus));
    EXPECT_EQ(last(c.waitingStatus).detail, c.waitingDetail);
    // The application that exits has been started once by now, the other two never. The action
    // compares with this number to show that no start came in between.
    const int starts = logCount("webserver: старт");

    bool appDownDuringAction = false;
    auto result = std::make_shared<Queue<Error>>(1);
    // A child context lets the time limit cancel this post alone, without stopping the supervisor
    // that runs on ctx.
    Context postCtx = ctx.child();
    std::thread limit([&] {
      // sleepFor is true only if the full 30 s passed. That is far below the 10 minute waits, so a
      // request accepted in time must have interrupted one.
      if (postCtx.sleepFor(30s)) postCtx.cancel();
    });
    Error posted = maintenance.post(postCtx, {[&] {
                                                appDownDuringAction =
                                                    logCount("webserver: старт") == starts;
                                                c.repair();
                                                return Error();
                                              },
                                              result});
    // Wakes the limiting thread early, so that joining it does not cost the rest of the 30 s.
    postCtx.cancel();
    limit.join();
    ASSERT_FALSE(posted) << "the request was not taken";
    auto outcome = result->take(ctx);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(*outcome);
    EXPECT_TRUE(appDownDuringAction);
    EXPECT_TRUE(waitForLog("webserver: обслуживание, пока вебсервер не запущен"));
    // No application was running, so the line about stopping one for maintenance must be absent.
    EXPECT_EQ(logCount("webserver: остановлен для обслуживания"), 0);
    ASSERT_TRUE(waitForState("maintenance-complete"));
    // Repaired: the application starts at once and comes online.
    ASSERT_TRUE(waitForState("online"));
    // Ends this supervisor before the next case clears the states and breaks something else.
    stop();
  }
}

TEST_F(Supervisor, EveryStopEndsWhatTheApplicationStarted) {
  // Children that ignore SIGTERM: only the SIGKILL after the grace ends them.
  settings.stopGrace = 300ms;
  // Each start of the application adds one child to the list, so demoChildren()[n] belongs to
  // start n + 1.
  control(R"({"child": "stubborn"})");
  start();
  ASSERT_TRUE(waitForChildren(1));
  EXPECT_TRUE(pathExists(groupRecord())) << "recorded while it runs";

  ASSERT_TRUE(restartSignal.tryPost(Token{}));
  // The second child can appear only after the restart, so the first must be dead by then,
  // although it ignores SIGTERM.
  ASSERT_TRUE(waitForChildren(2));
  EXPECT_FALSE(test::aliveAndNotZombie(demoChildren()[0])) << "restart";

  bool goneDuringAction = false;
  auto result = std::make_shared<Queue<Error>>(1);
  ASSERT_FALSE(maintenance.post(ctx, {[&] {
                                        // Checked inside the action, since the child has to be
                                        // gone before maintenance begins and not merely some time
                                        // later.
                                        goneDuringAction =
                                            !test::aliveAndNotZombie(demoChildren()[1]);
                                        return Error();
                                      },
                                      result}));
  ASSERT_TRUE(result->take(ctx).has_value());
  EXPECT_TRUE(goneDuringAction) << "maintenance";
  ASSERT_TRUE(waitForChildren(3));

  // The running application picks this up too, so the third start fails its checks and a fourth
  // follows.
  control(R"({"child": "stubborn", "health": "fail"})");
  ASSERT_TRUE(waitForState("error"));
  EXPECT_EQ(last("error").detail, "webserver health check timeout (3 подряд), перезапуск");
  ASSERT_TRUE(waitForChildren(4));
  EXPECT_FALSE(test::aliveAndNotZombie(demoChildren()[2])) << "failed health";

  stop();
  EXPECT_FALSE(test::aliveAndNotZombie(demoChildren()[3])) << "daemon stopping";
  // A regular stop removes the record, leaving nothing for a later daemon to end.
  EXPECT_FALSE(pathExists(groupRecord()));
}

TEST_F(Supervisor, AnApplicationThatExitsTakesItsChildrenAlong) {
  control(R"({"child": "sleep"})");
  start();
  ASSERT_TRUE(waitForChildren(1));
  // Its next health request ends it, leaving its child behind.
  control(R"({"child": "sleep", "exit_status": 4})");
  ASSERT_TRUE(waitForState("error"));
  EXPECT_EQ(last("error").error, "exit status 4");
  // There is no wait before this check: once the error is reported, the child left behind must
  // already be gone.
  EXPECT_FALSE(test::aliveAndNotZombie(demoChildren()[0]));
}

TEST_F(Supervisor, AGroupLeftByAnEarlierDaemonIsEndedBeforeThePortWait) {
  // Kills the leftover process if an assertion ends the test early.
  test::KillOnExit cleanup;
  // What a daemon killed hard may leave: the web application's group, still
  // holding the port.
  process::Command leftover;
  leftover.program = test::realPython();
  // Prints its line only after listen(), so whoever reads it knows that the port is taken.
  leftover.args = {"-c",
                   velmorant::format("import socket, time\n"
                                     "s = socket.socket()\n"
                                     "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                     "s.bind(('127.0.0.1', %d)); s.listen()\n"
                                     "print('listening', flush=True); time.sleep(1000)\n",
                                     port)};
  leftover.env = process::withEnv(process::currentEnvironment(), "VELMORANT_TOOL_BIN",
                                  layout::toolsBinDir(root));
  // Its own group keeps a signal sent to the group from reaching the test process.
  leftover.newProcessGroup = true;
  leftover.stdoutTo = process::Stdio::pipe();
  auto p = process::Process::start(std::move(leftover));
  ASSERT_TRUE(p.ok()) << p.error().str();
  cleanup.add(p->pid());
  UniqueFd out = p->takeStdout();
  // Waits for that line, so the port is certainly busy when the supervisor starts.
  ASSERT_EQ(test::readLineFrom(out.get()), "listening");
  // The record is how the supervisor learns of this group, as the test started it and not the
  // supervisor.
  ASSERT_TRUE(process::recordProcessGroup(groupRecord(), p->pid()).ok());

  start();
  ASSERT_TRUE(waitForState("online"));
  // The group is ended before the port is probed, so the busy port never shows up as a state.
  EXPECT_EQ(count("waiting-for-free-port"), 0);
  EXPECT_EQ(logCount(velmorant::format("webserver: остановлена группа процессов %d прежнего демона "
                                       "(процессов: 1)",
                                       p->pid())),
            1);
  // The test is the parent and so can collect the exit status: SIGTERM was enough, and SIGKILL was
  // not needed.
  EXPECT_EQ(p->wait().text(), "signal: terminated");
}

TEST_F(Supervisor, AListenAddressThatCannotWorkIsReportedOnceAndWaitedOn) {
  // The address to configure and the full error text expected for it; the last case breaks both
  // fields and expects both complaints in one line.
  struct Case {
    std::string host;
    std::int64_t port;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1", -1, R"(webserver.json: "port" -1 is outside 1..65535)"},
      {"127.0.0.1", 65536, R"(webserver.json: "port" 65536 is outside 1..65535)"},
      {"localhost", port, R"(webserver.json: "host" "localhost" is not an IP address)"},
      {"example.com", 70000,
       R"(webserver.json: "port" 70000 is outside 1..65535; "host" "example.com" is not an IP address)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    {
      std::lock_guard lock(mu);
      states.clear();
    }
    log = std::make_shared<StringWriter>();
    processLogger().setOutput(log);
    ctx = Context().child();
    webservercfg::Config cfg = config();
    cfg.Host = c.host;
    cfg.Port = c.port;
    start(cfg);
    ASSERT_TRUE(waitForState("error"));
    // Many retry periods: nothing more happens.
    std::this_thread::sleep_for(500ms);
    auto w = written();
    // The sleep spans five retry periods of 100 ms, so an error written on every retry would make
    // this larger than 2.
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].status, "checking");
    EXPECT_EQ(w[1].detail, "недопустимый адрес вебсервера в webserver.json");
    EXPECT_EQ(w[1].error, c.error);
    EXPECT_EQ(logCount("webserver: не запускается: " + c.error), 1);
    EXPECT_EQ(logCount("webserver: старт"), 0);
    stop();
  }

  // The updaters are not held up: maintenance runs at once, and the state
  // goes back to the address error.
  {
    std::lock_guard lock(mu);
    states.clear();
  }
  ctx = Context().child();
  webservercfg::Config cfg = config();
  cfg.Port = -1;
  start(cfg);
  ASSERT_TRUE(waitForState("error"));
  // There is no application to restart, so this token must be used up without causing a start.
  ASSERT_TRUE(restartSignal.tryPost(Token{}));
  auto result = std::make_shared<Queue<Error>>(1);
  ASSERT_FALSE(maintenance.post(ctx, {[] { return Error(); }, result}));
  auto outcome = result->take(ctx);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(*outcome);
  // The second error follows the maintenance: the action did not change the address, so the state
  // returns to the same complaint.
  ASSERT_TRUE(waitForState("error", 2));
  auto w = written();
  // The complete sequence is checking, error, maintenance-complete, error.
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[2].status, "maintenance-complete");
  EXPECT_EQ(w[3].error, R"(webserver.json: "port" -1 is outside 1..65535)");
  // Taking the token writes neither a state nor a reply to wait for, so the queue's size is
  // polled.
  EXPECT_TRUE(test::eventually([&] { return restartSignal.size() == 0; }))
      << "a restart signal is taken and dropped";
  EXPECT_EQ(logCount("webserver: старт"), 0);
}

TEST_F(Supervisor, MissingInterpreterIsWaitedFor) {
  ASSERT_FALSE(removeAll(layout::webserverPython(root)));
  start();
  // The second error shows that the lookup is repeated after missingFileRetry and not given up.
  ASSERT_TRUE(waitForState("error", 2));
  EXPECT_EQ(last("error").detail, "python для webserver не найден");
  EXPECT_TRUE(waitForLog("python для webserver не найден: stat ", 2));
  // Puts the interpreter back while the supervisor is waiting; a later retry finds it without a
  // restart of the daemon.
  ASSERT_TRUE(test::linkPython(root));
  ASSERT_TRUE(waitForState("online"));
}

TEST(WebserverExit, Descriptions) {
  struct Case {
    Error e;
    std::string want;
  };
  // No error gives an empty text. Cancellation is also recognised inside a wrapped error, while
  // other errors are quoted after a fixed prefix.
  const Case cases[] = {
      {Error(), ""},
      {canceledError(), "webserver: остановлен (отмена контекста демона)"},
      {Error::Wrap("run", canceledError()), "webserver: остановлен (отмена контекста демона)"},
      // Decided by the error's kind: the web application's own words do not count.
      {Error::New("CONTEXT CANCELED"), "webserver: выход: CONTEXT CANCELED"},
      {Error::New("signal: killed"), "webserver: выход: signal: killed"},
  };
  for (const auto& c : cases) EXPECT_EQ(describeWebserverExit(c.e), c.want);
}

// A listener as a web application opens it (SO_REUSEADDR); its port, or -1.
int listenOn(const char* address, in_port_t port, int& fd) {
  // Handed to the caller through the reference, also when -1 is returned; the caller closes it.
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) return -1;
  // With port 0 the kernel picks a free port at bind, so the real number has to be read back from
  // the socket.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(PortProbe, AListenerOnTheAddressOrTheWildcardMakesThePortBusy) {
  struct Case {
    const char* listener;  // null: none
    const char* probed;
    bool busy;
  };
  // A listener on the wildcard address covers the loopback address as well, while one on a
  // different loopback address leaves the probed one free.
  const Case cases[] = {
      {"0.0.0.0", "127.0.0.1", true},  // BSD sockets let the bind alone pass
      {"127.0.0.1", "127.0.0.1", true},
      {"0.0.0.0", "", true},
      {"127.0.0.2", "127.0.0.1", false},
      {nullptr, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listener ? c.listener : "none") + " / " + c.probed);
    int fd = -1;
    int port = listenOn(c.listener ? c.listener : "127.0.0.1", 0, fd);
    ASSERT_GT(port, 0);
    // Without a listener the socket serves only to learn a port number that is free, and it is
    // closed before the probe.
    if (!c.listener) ::close(fd);
    EXPECT_EQ(isAddressInUse(c.probed, port), c.busy);
    if (c.listener) ::close(fd);
  }
}

TEST(WebserverTools, PathPutsTheToolsDirectoryFirst) {
  const char* old = std::getenv("PATH");
  // Copied at once, because the setenv calls below may invalidate the pointer that getenv
  // returned.
  std::string saved = old ? old : "";
  ::setenv("PATH", "/usr/bin:/bin", 1);
  EXPECT_EQ(toolsPathEnv("/r"), "/r/tools/bin:/usr/bin:/bin");
  ::setenv("PATH", "", 1);
  // An empty PATH must not leave a trailing colon, since an empty entry in PATH stands for the
  // current directory.
  EXPECT_EQ(toolsPathEnv("/r"), "/r/tools/bin");
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace velmorant::daemon
