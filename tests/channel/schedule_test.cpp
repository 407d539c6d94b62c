// When an updater's checks run: a dropped request file is noticed through
// file events at once, long before the look every requestInterval would.
#include "channel/schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/files.h"
#include "core/path.h"
#include "testutil/eventually.h"
#include "testutil/tempdir.h"

namespace velmorant::channel {
namespace {

using namespace std::chrono_literals;

TEST(CheckSchedule, ARequestFileIsNoticedWhenDroppedNotAtTheNextLook) {
  test::TempDir tmp;
  const std::string request = tmp.path("update_request.json");
  // Dropped before the worker starts: taken at once too.
  ASSERT_FALSE(writeFile(request, "{}"));

  CheckSchedule schedule{};
  schedule.poll = 1h;
  schedule.requestInterval = 1h;
  schedule.watchedRequestInterval = 1h;
  schedule.requestFile = request;
  Queue<Token> triggers(1);
  std::atomic<int> checks{0};
  std::atomic<int> taken{0};
  Context ctx = Context::background().child();
  std::thread worker([&] {
    runChecks(
        ctx, schedule, triggers,
        [&] {
          if (removePath(request)) return false;
          ++taken;
          return true;
        },
        [&] { ++checks; });
  });
  // The check at start, then the one the early file asked for.
  EXPECT_TRUE(test::eventually([&] { return checks.load() == 2 && taken.load() == 1; }, 10s));
  for (int round = 2; round <= 3; ++round) {
    ASSERT_FALSE(writeFile(request, "{}"));
    EXPECT_TRUE(test::eventually([&] { return taken.load() == round; }, 10s)) << round;
    EXPECT_TRUE(test::eventually([&] { return checks.load() == round + 1; }, 10s)) << round;
  }
  ctx.cancel();
  worker.join();
  EXPECT_EQ(checks.load(), 4);
}

}  // namespace
}  // namespace velmorant::channel
