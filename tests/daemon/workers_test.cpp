#include "daemon/workers.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>

#include "testutil/env.h"

namespace velmorant::daemon {
namespace {

using namespace std::chrono_literals;

int countLines(const std::string& text, const std::string& line) {
  int n = 0;
  for (std::size_t pos = 0; (pos = text.find(line, pos)) != std::string::npos; pos += line.size())
    ++n;
  return n;
}

TEST(RestartCoordinator, ABurstGivesOnePendingSignal) {
  auto sink = std::make_shared<StringWriter>();
  Logger log(sink);
  Context ctx = Context().child();
  RestartRequestQueue requests(4);
  RestartSignal signal(1);
  std::thread coordinator([&] { restartCoordinator(ctx, requests, signal, &log); });

  for (int i = 0; i < 5; ++i) ASSERT_FALSE(requests.post(ctx, Token{}));
  // Wait until the coordinator has taken all five.
  for (int i = 0; i < 500 && requests.size() > 0; ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 500 && countLines(sink->str(), "skipped") < 4; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(signal.size(), 1u);
  EXPECT_EQ(countLines(sink->str(), "daemon: restart signal skipped (already pending)"), 4);

  // Once the signal is taken, the next request becomes a signal again.
  ASSERT_TRUE(signal.tryTake().has_value());
  ASSERT_FALSE(requests.post(ctx, Token{}));
  auto got = signal.take(ctx);
  EXPECT_TRUE(got.has_value());

  ctx.cancel();
  coordinator.join();
  EXPECT_EQ(countLines(sink->str(), "skipped"), 4);
}

TEST(MaintenanceRunner, HandsTheActionOverAndReturnsItsResult) {
  Context ctx = Context().child();
  MaintenanceQueue queue(0);
  auto run = makeMaintenanceRunner(ctx, queue);
  EXPECT_FALSE(run(nullptr));

  std::thread supervisor([&] {
    auto req = queue.take(ctx);
    ASSERT_TRUE(req.has_value());
    Error e = req->action();
    req->result->tryPost(e);
  });
  Error got = run([] { return Error::New("pip failed"); });
  supervisor.join();
  EXPECT_EQ(got.text(), "pip failed");
}

TEST(MaintenanceRunner, CancellationEndsTheWaitForTheSupervisor) {
  Context ctx = Context().child();
  MaintenanceQueue queue(0);
  auto run = makeMaintenanceRunner(ctx, queue);
  bool ran = false;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  Error got = run([&] {
    ran = true;
    return Error();
  });
  canceller.join();
  EXPECT_EQ(got.text(), "context canceled");
  EXPECT_FALSE(ran);
  EXPECT_EQ(queue.size(), 0u);
}

TEST(MaintenanceRunner, CancellationEndsTheWaitForTheResult) {
  Context ctx = Context().child();
  MaintenanceQueue queue(0);
  auto run = makeMaintenanceRunner(ctx, queue);
  std::thread supervisor([&] {
    auto req = queue.take(ctx);
    ASSERT_TRUE(req.has_value());
    // Taken, but the result never comes before the daemon stops.
    ctx.cancel();
  });
  Error got = run([] { return Error(); });
  supervisor.join();
  EXPECT_TRUE(got.isCanceled());
}

// The shutdown waits for the workers that end on cancellation, and only the
// bound for one that does not (stuck in a call that knows no context).
TEST(WorkerSet, AwaitsTheWorkersWithinTheBoundAndNamesTheOnesStillRunning) {
  Context ctx = Context().child();
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> ended{0};
  WorkerSet workers;
  workers.start("prompt", [&] {
    (void)ctx.sleepFor(600s);
    ++ended;
  });
  workers.start("stuck", [release] {
    while (!*release) std::this_thread::sleep_for(5ms);
  });
  workers.start("slow but in time", [&] {
    (void)ctx.sleepFor(600s);
    std::this_thread::sleep_for(100ms);
    ++ended;
  });

  ctx.cancel();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(workers.awaitAll(400ms), std::vector<std::string>{"stuck"});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 400ms);
  EXPECT_LT(waited, 20s);
  EXPECT_EQ(ended, 2);
  // The one let go may still end safely after the set is gone.
  *release = true;
}

// Each worker carries its name where tools that list threads show it (cut
// to the 15 bytes Linux keeps), so its wake-ups can be told apart.
TEST(WorkerSet, WorkersCarryTheirNames) {
  WorkerSet workers;
  std::string seen[2];
  const std::string names[2] = {"payload updater", "webserver supervisor"};
  for (int i = 0; i < 2; ++i) {
    workers.start(names[i], [&seen, i] {
      char buf[64] = {0};
      (void)pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen[i] = buf;
    });
  }
  EXPECT_TRUE(workers.awaitAll(20s).empty());
  EXPECT_EQ(seen[0], "payload updater");
  EXPECT_EQ(seen[1], "webserver super");
}

TEST(WorkerSet, TheBoundFromTheEnvironment) {
  struct Case {
    const char* value;
    Duration want;
  };
  const Case cases[] = {
      {nullptr, kDefaultWorkerStopBound}, {"5", 5s},
      {" 7\n", 7s},                       {"0", kDefaultWorkerStopBound},
      {"-3", kDefaultWorkerStopBound},     {"1e3", kDefaultWorkerStopBound},
      {"99999999999999999", kDefaultWorkerStopBound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    test::ScopedEnv env(kWorkerStopBoundVar,
                        c.value ? std::optional<std::string>(c.value) : std::nullopt);
    EXPECT_EQ(workerStopBound(), c.want);
  }
  EXPECT_EQ(kDefaultWorkerStopBound, 20s);
}

}  // namespace
}  // namespace velmorant::daemon
