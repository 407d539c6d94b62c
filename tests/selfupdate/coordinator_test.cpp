// The self-update coordinator inside the daemon, with real helper processes
// (small scripts that record how they were started).
#include "selfupdate/coordinator.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/files.h"
#include "core/format.h"
#include "core/path.h"
#include "core/text.h"
#include "layout/paths.h"
#include "layout/state.h"
#include "process/helpers.h"
#include "selfupdate/helper.h"
#include "testutil/digest.h"
#include "testutil/tempdir.h"

namespace velmorant::selfupdate {
namespace {

using namespace std::chrono_literals;
using daemonupdate::ApplyRequest;

class Coordinator : public ::testing::Test {
 protected:
  void SetUp() override {
    root = *resolveSymlinks(dir.root());
    ASSERT_FALSE(mkdirAll(layout::runtimeDir(root)));
    worker = std::thread([this] { daemonSelfUpdateCoordinator(ctx, root, requests); });
  }
  void TearDown() override {
    ctx.cancel();
    if (worker.joinable()) worker.join();
    for (const auto& line : startedLines()) {
      ::kill(std::stoi(line.substr(0, line.find(' '))), SIGKILL);
    }
  }

  // A helper that records "PID ARGS..." and its directory, then does `then`.
  std::string helper(std::string_view name, std::string_view then) {
    std::string path = joinPath(root, "runtime", "update_downloads", "daemon", name);
    EXPECT_FALSE(mkdirAll(dirName(path)));
    EXPECT_FALSE(writeFile(path,
                           velmorant::format("#!/bin/sh\necho \"$$ $*\" >> %s\npwd > %s\n%s\n",
                                             started(), dir.path("cwd"), then),
                           0600));
    return path;
  }
  std::string started() const { return dir.path("started"); }
  std::vector<std::string> startedLines() const {
    std::vector<std::string> out;
    std::string text = readFile(started()).valueOr("");
    for (std::size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      out.push_back(text.substr(pos, nl - pos));
    }
    return out;
  }
  layout::trayUpdateState state() const {
    return layout::readTrayUpdateState(layout::runtimeFile(root, layout::kDaemonUpdateStateFile))
        .first;
  }
  // Waits for the state document to show `detail` (it is rewritten per request).
  bool stateShows(std::string_view detail) {
    return test::eventually([&] { return state().Detail == detail; }, 10s);
  }
  void clearState() { (void)removePath(layout::runtimeFile(root, layout::kDaemonUpdateStateFile)); }

  test::TempDir dir;
  std::string root;
  Context ctx = Context::background().child();
  daemonupdate::ApplyQueue requests{2};
  std::thread worker;
};

TEST_F(Coordinator, RequestsThatCannotRunAreReportedAndTheNextIsTaken) {
  const std::string missing = joinPath(root, "runtime", "gone.exe");
  const std::string changed = helper("changed.exe", "exit 0");
  const std::string notAProgram = joinPath(root, "runtime", "text.exe");
  ASSERT_FALSE(writeFile(notAProgram, "not a program\n"));
  struct Case {
    ApplyRequest request;
    std::string detail, error;
  };
  const Case cases[] = {
      {{7, " \t", ""}, "невалидный self-update payload", "пустой путь к payload"},
      {{7, missing, ""},
       "self-update payload отсутствует",
       "stat " + missing + ": no such file or directory"},
      {{7, changed, test::sha256Hex("what the manifest named")},
       "self-update payload изменён после загрузки",
       "self-update payload SHA256 mismatch: " + changed},
      {{7, notAProgram, ""},
       "не удалось запустить self-update",
       "fork/exec " + notAProgram + ": exec format error"},
  };
  for (const auto& c : cases) {
    clearState();
    ASSERT_TRUE(requests.tryPost(c.request));
    ASSERT_TRUE(stateShows(c.detail)) << c.detail;
    auto s = state();
    EXPECT_EQ((std::vector<std::string>{s.Status, s.ErrorString}),
              (std::vector<std::string>{"error", c.error}));
    EXPECT_EQ(s.Version, 0);
  }
  // The changed file was never made executable nor started.
  EXPECT_EQ(statPath(changed)->st_mode & 07777, 0600u);
  EXPECT_EQ(startedLines(), std::vector<std::string>{});
}

TEST_F(Coordinator, StartsTheHelperOnceAndLetsItOutliveTheDaemon) {
  const std::string path = helper("daemon-v7.exe", "exec sleep 30");
  ASSERT_TRUE(requests.tryPost({7, path, test::sha256Hex(*readFile(path))}));
  ASSERT_TRUE(requests.tryPost({7, path, ""}));
  ASSERT_TRUE(stateShows("self-update процесс запущен"));
  EXPECT_EQ(state().Status, "restarting");
  EXPECT_EQ(state().ErrorString, "");
  ASSERT_TRUE(test::eventually([&] { return pathExists(dir.path("cwd")); }));

  // The command line every version accepts, from the install root.
  auto lines = startedLines();
  ASSERT_EQ(lines.size(), 1u);
  const pid_t pid = std::stoi(lines[0]);
  EXPECT_EQ(lines[0].substr(lines[0].find(' ') + 1),
            joinStrings(selfUpdateArguments(root, ::getpid(), path, 7), " "));
  EXPECT_EQ(trimmed(*readFile(dir.path("cwd"))), root);
  EXPECT_EQ(statPath(path)->st_mode & 07777, 0755u);
  // In a group of its own, so the daemon's end does not reach it.
  EXPECT_EQ(::getpgid(pid), pid);

  // While it runs, the second request stays where it is.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(startedLines().size(), 1u);

  // The daemon stops: the coordinator returns, the helper goes on.
  ctx.cancel();
  worker.join();
  EXPECT_TRUE(test::aliveAndNotZombie(pid));
  EXPECT_EQ(requests.size(), 1u);
}

// A helper that gave up (here: the daemon would not let go of the root) says
// nothing against its version: the next request starts it again, and the
// state shows the helper's own reason.
TEST_F(Coordinator, AHelperThatGivesUpIsTriedAgainWithItsReason) {
  const std::string failedPath = layout::runtimeFile(root, layout::kDaemonUpdateFailedVersionFile);
  const std::string path =
      helper("daemon-v7.exe",
             // After the coordinator's own "restarting", as the helper's last word comes.
             velmorant::format(
                 "sleep 0.3\nprintf '%%s' '{\"status\": \"error\", \"version_int\": 7, \"detail\": "
                 "\"работающий daemon не завершился, замена отменена\", \"error\": \"took too "
                 "long\"}' > %s\nexit 1",
                 layout::runtimeFile(root, layout::kDaemonUpdateStateFile)));
  ASSERT_TRUE(requests.tryPost({7, path, ""}));
  ASSERT_TRUE(stateShows("self-update не выполнен, демон не заменён"));
  EXPECT_EQ(state().ErrorString,
            "self-update process for v7 ended without taking over: exit status 1: работающий "
            "daemon не завершился, замена отменена: took too long");
  EXPECT_FALSE(pathExists(failedPath));

  ASSERT_TRUE(requests.tryPost({7, path, ""}));
  ASSERT_TRUE(test::eventually([&] { return startedLines().size() == 2; }));
  EXPECT_FALSE(pathExists(failedPath));
}

// A helper that crashes at start three times is the version's fault: it is
// recorded as failed and not started again, nor a lower one; a higher one is.
TEST_F(Coordinator, AHelperThatCrashesThreeTimesMarksItsVersionFailed) {
  const std::string failedPath = layout::runtimeFile(root, layout::kDaemonUpdateFailedVersionFile);
  const std::string crashing = helper("daemon-v7.exe", "ulimit -c 0; kill -SEGV $$");
  for (int crash = 1; crash <= 3; ++crash) {
    SCOPED_TRACE(crash);
    clearState();
    ASSERT_TRUE(requests.tryPost({7, crashing, ""}));
    ASSERT_TRUE(test::eventually([&] { return state().Status == "error"; }, 10s));
    EXPECT_EQ(
        state().ErrorString,
        velmorant::format(
            "self-update process for v7 crashed (%d of 3): signal: segmentation fault", crash));
    EXPECT_EQ(state().Detail, crash < 3 ? "self-update прерван"
                                        : "self-update не выполнен, версия отклонена");
    EXPECT_EQ(readFile(failedPath).valueOr(""), crash < 3 ? "" : "7\n");
  }
  ASSERT_EQ(startedLines().size(), 3u);

  ASSERT_TRUE(requests.tryPost({7, crashing, ""}));
  ASSERT_TRUE(requests.tryPost({6, helper("daemon-v6.exe", "exit 5"), ""}));
  ASSERT_TRUE(test::eventually([&] { return requests.size() == 0; }));
  clearState();
  ASSERT_TRUE(requests.tryPost({8, helper("daemon-v8.exe", "exec sleep 30"), ""}));
  ASSERT_TRUE(stateShows("self-update процесс запущен"));
  // The state is written once the helper runs; its own first line may follow.
  ASSERT_TRUE(test::eventually([&] { return startedLines().size() == 4; }));
  EXPECT_NE(startedLines()[3].find("daemon-v8.exe"), std::string::npos);
}

TEST_F(Coordinator, AHelperEndedBySomeoneElseIsTriedAgainAtTheNextRequest) {
  const std::string path = helper("daemon-v7.exe", "exec sleep 30");
  ASSERT_TRUE(requests.tryPost({7, path, ""}));
  ASSERT_TRUE(test::eventually([&] { return startedLines().size() == 1; }));
  ::kill(std::stoi(startedLines()[0]), SIGKILL);
  ASSERT_TRUE(stateShows("self-update прерван"));
  EXPECT_EQ(state().ErrorString, "self-update process for v7 crashed (1 of 3): signal: killed");
  EXPECT_FALSE(pathExists(layout::runtimeFile(root, layout::kDaemonUpdateFailedVersionFile)));

  ASSERT_TRUE(requests.tryPost({7, path, ""}));
  ASSERT_TRUE(test::eventually([&] { return startedLines().size() == 2; }));
}

}  // namespace
}  // namespace velmorant::selfupdate
