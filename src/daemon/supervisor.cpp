#include <thread>

#include "core/format.h"
#include "core/log.h"
#include "core/path.h"
#include "core/text.h"
#include "core/wait.h"
#include "daemon/webserver.h"
#include "layout/paths.h"
#include "layout/state.h"
#include "process/group_record.h"
#include "process/group_watcher.h"
#include "process/process.h"
#include "webstatus/webstatus.h"

namespace velmorant::daemon {

namespace {

// Every process of the web application inherits it: the mark by which a
// leftover process group is known to be this root's web application.
constexpr std::string_view kToolBinVar = "VELMORANT_TOOL_BIN";

Duration roundToSeconds(Duration d) {
  auto s = std::chrono::round<std::chrono::seconds>(d);
  return std::chrono::duration_cast<Duration>(s);
}

// One run of the web application. It is started on the supervisor's thread,
// which outlives it, so the Linux parent-death signal (tied to the starting
// thread) fires only when the daemon dies; a runner thread waits for its end
// and reports the result. While it runs, a watcher process ends its group
// should the daemon die (also by SIGKILL), and the group is recorded, so the
// next daemon can end what is left when even the watcher could not.
class WebChild {
 public:
  WebChild(process::Command cmd, Duration grace, std::string groupRecord)
      : exit_(1), grace_(grace), groupRecord_(std::move(groupRecord)) {
    cmd.newProcessGroup = true;
    cmd.endGroupWithChild = true;
    cmd.groupGrace = grace;
    auto started = process::Process::start(std::move(cmd));
    if (!started) {
      exit_.tryPost(started.error());
      return;
    }
    process_ = std::move(*started);
    (void)process::recordProcessGroup(groupRecord_, process_.pid());
    if (auto watcher = process::GroupWatcher::start(process_.pid(), grace)) {
      watcher_ = std::move(*watcher);
    } else {
      processLogger().printf("webserver: %v", watcher.error());
    }
    runner_ = std::thread([this] {
      // Returns once the whole group has ended.
      Error result = process_.wait();
      watcher_.release();
      (void)process::clearProcessGroupRecord(groupRecord_);
      exit_.tryPost(std::move(result));
    });
  }
  ~WebChild() { stop(); }

  Queue<Error>& exitQueue() { return exit_; }

  // Stops the whole process group in order (SIGTERM, grace, SIGKILL) and
  // waits until it has ended.
  void stop() {
    process_.terminate(grace_);
    if (runner_.joinable()) runner_.join();
  }

 private:
  Queue<Error> exit_;
  const Duration grace_;
  const std::string groupRecord_;
  process::Process process_;
  process::GroupWatcher watcher_;
  std::thread runner_;
};

class Supervisor {
 public:
  Supervisor(const Context& ctx, const std::string& root, int outputFd, RestartSignal& restart,
             MaintenanceQueue& maintenance, webservercfg::Config cfg, const SupervisorSettings& t)
      : ctx_(ctx),
        root_(root),
        outputFd_(outputFd),
        restart_(restart),
        maintenance_(maintenance),
        cfg_(std::move(cfg)),
        t_(t),
        interpreter_(layout::webserverPython(root)),
        script_(layout::webserverMain(root)),
        statePath_(layout::runtimeFile(root, layout::kWebserverStateFile)),
        groupRecord_(layout::runtimeFile(root, layout::kWebserverProcessGroupFile)) {}

  void run() {
    state("checking", "ожидание запуска вебсервера");
    endLeftoverGroup();
    auto listen = webstatus::webserverListenAddress(cfg_);
    if (!listen) {
      log().printf("webserver: не запускается: %v", listen.error());
      idleWithUnusableAddress(listen.error());
      return;
    }
    host_ = listen->host;
    port_ = listen->port;
    while (!ctx_.cancelled()) {
      if (!cycle()) return;
    }
  }

 private:
  void state(std::string_view status, std::string_view detail, std::string_view error = {}) {
    layout::writeWebserverState(statePath_, status, 0, detail, error, nullptr);
    if (t_.onState) t_.onState(status, detail, error);
  }

  // Nothing to retry until the file is fixed and the daemon restarted; the
  // rest of the daemon goes on. A restart signal has nothing to restart, and
  // maintenance (an update, which may bring the fix) runs at once rather than
  // holding its updater up for ever.
  void idleWithUnusableAddress(const Error& why) {
    auto report = [&] {
      state("error", "недопустимый адрес вебсервера в webserver.json", why.text());
    };
    report();
    bool cancelled = false;
    Select sel;
    sel.onCancel(ctx_, [&] { cancelled = true; });
    sel.on(restart_, [](Token) {});
    sel.on(maintenance_, [&](const webserverMaintenanceRequest& req) {
      maintain(req);
      report();
    });
    while (!cancelled) sel.wait();
  }

  // Waits d between attempts while no child runs (a missing file, a busy
  // port, the pause after an exit or a failed start). A maintenance request
  // is taken here too: an update may be what repairs the application, and
  // its updater must not wait for a start that may never come. After one the
  // next attempt follows at once. A restart signal stays queued for the next
  // child. False on cancellation.
  bool idle(Duration d) {
    Timer timer(d);
    bool cancelled = false;
    Select sel;
    sel.onCancel(ctx_, [&] { cancelled = true; });
    sel.onTimer(timer);
    sel.on(maintenance_, [&](const webserverMaintenanceRequest& req) {
      log().print("webserver: обслуживание, пока вебсервер не запущен");
      maintain(req);
      // What was waited for is looked at afresh, and reported again.
      waitStarted_.reset();
      nextWaitLog_.reset();
    });
    sel.wait();
    return !cancelled;
  }

  // Runs a maintenance action while the web application is down, hands its
  // result back and reports it.
  void maintain(const webserverMaintenanceRequest& req) {
    Error err = req.action ? req.action() : Error();
    if (req.result) req.result->tryPost(err);
    if (err) {
      state("error", "обслуживание webserver завершилось ошибкой", err.text());
      log().printf("webserver: ошибка обслуживания: %v", err);
    } else {
      state("maintenance-complete", "обслуживание webserver завершено");
      log().print("webserver: обслуживание завершено");
    }
  }

  // A daemon killed hard cannot stop its web application: it (on macOS) or
  // the processes it started (on Linux, where the parent-death signal ends
  // the application alone) may still run and hold the port.
  void endLeftoverGroup() {
    auto ended = process::endRecordedProcessGroup(groupRecord_, kToolBinVar,
                                                  layout::toolsBinDir(root_), t_.stopGrace);
    if (ended.group) {
      log().printf("webserver: остановлена группа процессов %d прежнего демона (процессов: %d)",
                   ended.group, ended.processes);
    }
  }

  // One pass of the loop; false when the supervisor must return.
  bool cycle() {
    if (auto st = statPath(interpreter_); !st) {
      state("error", "python для webserver не найден", st.error().text());
      log().printf("python для webserver не найден: %v", st.error());
      return idle(t_.missingFileRetry);
    }
    if (auto st = statPath(script_); !st) {
      state("error", "webserver.py не найден", st.error().text());
      log().printf("webserver.py не найден: %v", st.error());
      return idle(t_.missingFileRetry);
    }
    if (isAddressInUse(host_, port_)) {
      auto now = Clock::now();
      if (!waitStarted_) {
        waitStarted_ = now;
        state("waiting-for-free-port",
              velmorant::format("порт %s:%d занят, ожидание освобождения", host_, port_));
      }
      if (!nextWaitLog_ || now > *nextWaitLog_) {
        log().printf("webserver: порт %s:%d занят (другая инстанция), ожидание освобождения (%s)",
                     host_, port_, roundToSeconds(now - *waitStarted_));
        nextWaitLog_ = now + t_.portLogEvery;
      }
      return idle(t_.portRetry);
    }
    if (waitStarted_) {
      state("free-port", velmorant::format("порт %s:%d освобожден", host_, port_));
      waitStarted_.reset();
      nextWaitLog_.reset();
    }
    return runChild();
  }

  process::Command childCommand() const {
    process::Command cmd;
    cmd.program = interpreter_;
    cmd.args = {"-u", script_};
    cmd.dir = root_;
    const std::string tools = layout::toolsBinDir(root_);
    auto env = process::currentEnvironment();
    env = process::withEnv(std::move(env), "PYTHONUNBUFFERED", "1");
    env = process::withEnv(std::move(env), "PATH", toolsPathEnv(root_));
    env = process::withEnv(std::move(env), kToolBinVar, tools);
    env = process::withEnv(std::move(env), "VELMORANT_EXIFTOOL_PATH",
                           joinPath(tools, "exiftool.exe"));
    env = process::withEnv(std::move(env), "VELMORANT_FFMPEG_PATH", joinPath(tools, "ffmpeg.exe"));
    cmd.env = std::move(env);
    cmd.stdoutTo = process::Stdio::inherit(outputFd_);
    cmd.stderrTo = process::Stdio::inherit(outputFd_);
    // A daemon that dies hard must not leave the web application holding its port.
    cmd.killOnParentDeath = true;
    return cmd;
  }

  // Starts the web application and waits for the event that ends this run.
  // False when the supervisor must return.
  bool runChild() {
    WebChild child(childCommand(), t_.stopGrace, groupRecord_);
    log().print("webserver: старт");
    state("starting", "запуск вебсервера");

    const auto started = Clock::now();
    Ticker ticker(t_.tick, started);
    int failures = 0;
    enum class Next { Wait, Restart, PauseThenRestart, Return } next = Next::Wait;

    Select sel;
    sel.onCancel(ctx_, [&] {
      child.stop();
      next = Next::Return;
    });
    sel.on(child.exitQueue(), [&](const Error& exitError) {
      child.stop();
      if (ctx_.cancelled()) {
        next = Next::Return;
        return;
      }
      if (exitError) {
        state("error", "webserver завершился с ошибкой", exitError.text());
        log().print(describeWebserverExit(exitError));
      } else {
        state("stopped", "webserver завершился без ошибок");
      }
      next = Next::PauseThenRestart;
    });
    sel.on(restart_, [&](Token) {
      child.stop();
      log().print("webserver: перезапуск после синхронизации торрента");
      next = Next::Restart;
    });
    sel.on(maintenance_, [&](const webserverMaintenanceRequest& req) {
      child.stop();
      log().print("webserver: остановлен для обслуживания");
      maintain(req);
      next = Next::Restart;
    });
    sel.onTick(ticker, [&] {
      if (Clock::now() - started < t_.healthGrace) return;
      if (webstatus::localWebserverStatusString(cfg_, t_.healthTimeout) == "online") {
        state("online", "webserver health ok");
        failures = 0;
        return;
      }
      if (++failures < t_.failureLimit) return;
      ticker.stop();
      std::string detail =
          velmorant::format("webserver health check timeout (%d подряд), перезапуск", failures);
      state("error", detail, "GET /webserver/health не отвечает");
      log().printf("webserver: %s", detail);
      child.stop();
      next = Next::PauseThenRestart;
    });

    while (next == Next::Wait) sel.wait();
    switch (next) {
      case Next::Return:
        return false;
      case Next::PauseThenRestart:
        return idle(t_.pauseAfterExit);
      default:
        return true;
    }
  }

  static Logger& log() { return processLogger(); }

  const Context& ctx_;
  const std::string root_;
  const int outputFd_;
  RestartSignal& restart_;
  MaintenanceQueue& maintenance_;
  const webservercfg::Config cfg_;
  const SupervisorSettings t_;
  const std::string interpreter_;
  const std::string script_;
  const std::string statePath_;
  const std::string groupRecord_;
  std::string host_;
  std::int64_t port_;
  std::optional<Clock::time_point> waitStarted_;
  std::optional<Clock::time_point> nextWaitLog_;
};

}  // namespace

void superviseWeb(const Context& ctx, const std::string& root, int outputFd,
                  RestartSignal& restartSignal, MaintenanceQueue& maintenance,
                  webservercfg::Config cfg, const SupervisorSettings& settings) {
  Supervisor(ctx, root, outputFd, restartSignal, maintenance, std::move(cfg), settings).run();
}

}  // namespace velmorant::daemon
