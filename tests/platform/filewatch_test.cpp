// The directory watch reports the watched file however it is dropped, and
// stays quiet about the directory's other files.
#include "platform/filewatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/files.h"
#include "core/path.h"
#include "testutil/eventually.h"
#include "testutil/tempdir.h"

namespace velmorant::platform {
namespace {

using namespace std::chrono_literals;

TEST(DirectoryWatch, TheWatchedFileIsReportedWrittenOrMovedInAndOthersAreNot) {
  test::TempDir tmp;
  const std::string dir = tmp.path("runtime");
  ASSERT_FALSE(mkdirAll(dir));
  std::atomic<int> calls{0};
  auto watch = DirectoryWatch::start(dir, "update_request.json", [&] { ++calls; });
  ASSERT_TRUE(watch) << watch.error().str();

  // Other files: state documents written durably beside it.
  ASSERT_FALSE(writeFileDurably(joinPath(dir, "update_state.json"), "{}").error);
  ASSERT_FALSE(writeFile(joinPath(dir, "daemon.log"), "line\n"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), 0);

  struct Drop {
    const char* how;
    std::function<Error(const std::string&)> write;
  };
  const Drop drops[] = {
      {"written in place", [](const std::string& f) { return writeFile(f, "{}"); }},
      {"renamed into place", [](const std::string& f) { return writeFileDurably(f, "{}").error; }},
      {"created empty", [](const std::string& f) { return writeFile(f, ""); }},
  };
  const std::string request = joinPath(dir, "update_request.json");
  for (const auto& d : drops) {
    int before = calls.load();
    ASSERT_FALSE(d.write(request)) << d.how;
    EXPECT_TRUE(test::eventually([&] { return calls.load() > before; }, 5000ms)) << d.how;
    ASSERT_FALSE(removePath(request));
  }
  watch->reset();  // stops and joins its thread
}

// Both updaters watch one folder for their own request files; on Linux their
// watches share one thread, which must keep them apart.
TEST(DirectoryWatch, TwoWatchesOfOneDirectoryHearOnlyTheirOwnFileAndEndApart) {
  test::TempDir tmp;
  const std::string dir = tmp.path("runtime");
  ASSERT_FALSE(mkdirAll(dir));
  std::atomic<int> payloadCalls{0};
  std::atomic<int> daemonCalls{0};
  auto payload = DirectoryWatch::start(dir, "update_request.json", [&] { ++payloadCalls; });
  auto daemon = DirectoryWatch::start(dir, "daemon_update_request.json", [&] { ++daemonCalls; });
  ASSERT_TRUE(payload) << payload.error().str();
  ASSERT_TRUE(daemon) << daemon.error().str();

  ASSERT_FALSE(writeFile(joinPath(dir, "daemon_update_request.json"), "{}"));
  EXPECT_TRUE(test::eventually([&] { return daemonCalls.load() > 0; }, 5000ms));
  ASSERT_FALSE(writeFile(joinPath(dir, "update_request.json"), "{}"));
  EXPECT_TRUE(test::eventually([&] { return payloadCalls.load() > 0; }, 5000ms));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(daemonCalls.load(), 1);
  EXPECT_EQ(payloadCalls.load(), 1);

  // The one ended is never called again; the other goes on hearing.
  payload->reset();
  ASSERT_FALSE(writeFile(joinPath(dir, "update_request.json"), "{}"));
  ASSERT_FALSE(writeFile(joinPath(dir, "daemon_update_request.json"), "{}"));
  EXPECT_TRUE(test::eventually([&] { return daemonCalls.load() > 1; }, 5000ms));
  EXPECT_EQ(payloadCalls.load(), 1);

  // A folder removed (which the old watch hears) and made again is watched
  // afresh by a new watch, though the old one still lives.
  const int beforeRemoval = daemonCalls.load();
  ASSERT_FALSE(removeAll(dir));
  EXPECT_TRUE(test::eventually([&] { return daemonCalls.load() > beforeRemoval; }, 5000ms));
  ASSERT_FALSE(mkdirAll(dir));
  auto again = DirectoryWatch::start(dir, "update_request.json", [&] { ++payloadCalls; });
  ASSERT_TRUE(again) << again.error().str();
  ASSERT_FALSE(writeFile(joinPath(dir, "update_request.json"), "{}"));
  EXPECT_TRUE(test::eventually([&] { return payloadCalls.load() > 1; }, 5000ms));
}

TEST(DirectoryWatch, AMissingDirectoryIsAnError) {
  test::TempDir tmp;
  auto watch = DirectoryWatch::start(tmp.path("none"), "x", [] {});
  ASSERT_FALSE(watch);
  EXPECT_NE(watch.error().text().find(tmp.path("none")), std::string::npos) << watch.error().str();
}

}  // namespace
}  // namespace velmorant::platform
