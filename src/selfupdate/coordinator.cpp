#include "selfupdate/coordinator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/text.h"
#include "core/wait.h"
#include "download/download.h"
#include "layout/paths.h"
#include "layout/state.h"
#include "process/process.h"
#include "selfupdate/helper.h"

namespace velmorant::selfupdate {

namespace {

// Waits for the helper's end or for ctx; the helper's exit when it came first.
std::optional<Error> watchHelper(const Context& ctx, process::Process helper, int* exitStatus) {
  struct Exit {
    Error error;
    int status;
  };
  auto exited = std::make_shared<Queue<Exit>>(1);
  // The waiting thread owns the helper; when the daemon stops first it ends
  // with the process, and the helper goes on.
  std::thread([helper = std::move(helper), exited]() mutable {
    Error e = helper.wait();
    (void)exited->tryPost(Exit{e, helper.exitStatus()});
  }).detach();
  std::optional<Error> result;
  Select sel;
  sel.onCancel(ctx).on(*exited, [&](Exit x) {
    result = std::move(x.error);
    *exitStatus = x.status;
  });
  sel.wait();
  return result;
}

// Where the coordinator reads and writes under one install root.
class Coordinator {
 public:
  explicit Coordinator(const std::string& installRoot)
      : root_(installRoot),
        statePath_(layout::runtimeFile(installRoot, layout::kDaemonUpdateStateFile)),
        failedPath_(layout::runtimeFile(installRoot, layout::kDaemonUpdateFailedVersionFile)) {}

  // Starts the helper for one request and watches it: false once the
  // helper took over (the daemon's context ended), true to take the next.
  bool apply(const Context& ctx, const daemonupdate::ApplyRequest& request) {
    const std::int64_t failed = layout::readVersionIntFromFile(failedPath_);
    if (request.Version > 0 && request.Version <= failed) {
      log_.printf("daemon: self-update v%d skipped: v%d failed to start before", request.Version,
                  failed);
      return true;
    }
    const std::string path(trimSpace(request.Path));
    if (path.empty()) {
      state("error", "невалидный self-update payload", "пустой путь к payload");
      return true;
    }
    if (auto st = statPath(path); !st) {
      state("error", "self-update payload отсутствует", st.error().text());
      return true;
    }
    // A file changed since its download never runs.
    if (!trimSpace(request.SHA256).empty()) {
      auto matches = download::fileMatchesSHA256(path, trimSpace(request.SHA256));
      if (!matches || !*matches) {
        std::string text = matches
                               ? velmorant::format("self-update payload SHA256 mismatch: %s", path)
                               : matches.error().text();
        log_.printf("daemon: self-update refused: %s", text);
        state("error", "self-update payload изменён после загрузки", text);
        return true;
      }
    }
    (void)::chmod(path.c_str(), kExecMode);

    process::Command cmd;
    cmd.program = path;
    cmd.args = selfUpdateArguments(root_, ::getpid(), path, request.Version);
    cmd.dir = root_;
    // It outlives this daemon, which it stops: its own group, nothing bound
    // to this daemon's context or life.
    cmd.newProcessGroup = true;
    auto helper = process::Process::start(std::move(cmd));
    if (!helper) {
      log_.printf("daemon: start self-update process failed: %v", helper.error());
      state("error", "не удалось запустить self-update", helper.error().text());
      return true;
    }
    state("restarting", "self-update процесс запущен", "");

    int status = -1;
    const std::optional<Error> exit = watchHelper(ctx, std::move(helper).value(), &status);
    if (!exit.has_value()) return false;
    const Error& ended = exit.value();
    // The helper ended while this daemon still runs: it never took over.
    if (status < 0) {
      helperCrashed(request.Version, ended);
    } else {
      helperGaveUp(request.Version, ended);
    }
    return true;
  }

 private:
  // A crash says something about the version itself once it repeats: after
  // the third its version is recorded as failed, like a new daemon that did
  // not start, and taken no more; before that the next request tries again.
  void helperCrashed(std::int64_t version, const Error& ended) {
    const int crashes = ++crashes_[version];
    std::string text =
        velmorant::format("self-update process for v%d crashed (%d of %d): %v", version, crashes,
               kCrashesBeforeFailed, ended);
    log_.printf("daemon: %s", text);
    if (crashes >= kCrashesBeforeFailed && version > 0) {
      (void)layout::writeAppliedVersionFile(failedPath_, version);
      state("error", "self-update не выполнен, версия отклонена", text);
      return;
    }
    state("error", "self-update прерван", text);
  }

  // Anything else (the daemon would not stop in time, the executable could
  // not be put in place, ...) need not be the version's fault: the next
  // request tries again, and the state says why this one gave up.
  void helperGaveUp(std::int64_t version, const Error& ended) {
    std::string text =
        velmorant::format("self-update process for v%d ended without taking over: %v", version, ended);
    // The helper's last word, when it left one for this version.
    auto [left, readErr] = layout::readTrayUpdateState(statePath_);
    if (!readErr && left.Version == version && version > 0 && left.Status == "error") {
      text += ": " + left.Detail;
      if (!left.ErrorString.empty()) text += ": " + left.ErrorString;
    }
    log_.printf("daemon: %s", text);
    state("error", "self-update не выполнен, демон не заменён", text);
  }

  void state(std::string_view status, std::string_view detail, std::string_view errorText) {
    layout::writeWebserverState(statePath_, status, 0, detail, errorText, &log_);
  }

  static constexpr int kCrashesBeforeFailed = 3;

  Logger& log_ = processLogger();
  // Helper crashes per version, over this daemon's life.
  std::map<std::int64_t, int> crashes_;
  const std::string root_;
  const std::string statePath_;
  const std::string failedPath_;
};

}  // namespace

void daemonSelfUpdateCoordinator(const Context& ctx, const std::string& installRoot,
                                 daemonupdate::ApplyQueue& requests) {
  Coordinator coordinator(installRoot);
  while (true) {
    const std::optional<daemonupdate::ApplyRequest> request = requests.take(ctx);
    if (!request.has_value() || !coordinator.apply(ctx, request.value())) return;
  }
}

}  // namespace velmorant::selfupdate
