/*
 * Builds trees of contexts with child() and checks how cancel() reaches the descendants, seen by
 * polling cancelled() and err(), by sleeping or waiting, and through onCancel callbacks. The first
 * tests settle direction and handle sharing on one thread; later ones race cancel() against
 * sleepers and against threads deriving children. Ten-minute sleeps stand in for a hang, so a lost
 * wake-up shows as a stall.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace velmorant {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverCancelled) {
  Context bg = Context::background();
  bg.cancel();
  EXPECT_FALSE(bg.cancelled());
  EXPECT_TRUE(bg.err().ok());
  EXPECT_FALSE(bg.token().stopPossible());
  EXPECT_TRUE(bg.sleepFor(1ms));
  bool ran = false;
  // Registered between two cancel() calls, so neither an earlier nor a later one may trigger it.
  CancelCallback cb = bg.onCancel([&] { ran = true; });
  bg.cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, CancellationFlowsDownNeverUp) {
  Context root = Context().child();
  Context mid = root.child();
  Context leaf = mid.child();
  Context sibling = root.child();

  // Cancelling the middle first separates the directions: leaf below follows, while root above and
  // sibling beside stay live until root itself is cancelled.
  mid.cancel();
  EXPECT_TRUE(mid.cancelled());
  EXPECT_TRUE(leaf.cancelled());
  EXPECT_FALSE(root.cancelled());
  EXPECT_FALSE(sibling.cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.cancelled());
  EXPECT_EQ(leaf.err().text(), "context canceled");
  EXPECT_TRUE(leaf.err().isCanceled());

  // A child derived from a cancelled context starts cancelled.
  EXPECT_TRUE(root.child().cancelled());
}

TEST(Context, CopiesShareOneState) {
  Context a = Context().child();
  Context b = a;
  // b is a second handle, not a child; a cancel through a child would not reach a.
  b.cancel();
  EXPECT_TRUE(a.cancelled());
}

TEST(Context, ChildOutlivingItsParentHandleStillFollowsTheSource) {
  Context child;
  Context parent = Context().child();
  child = parent.child();
  // keep holds the state while the parent variable is given a fresh context, so the child has to
  // be linked to the state and not to that variable.
  Context keep = parent;
  parent = Context();
  keep.cancel();
  EXPECT_TRUE(child.cancelled());
}

TEST(Context, SleepReturnsEarlyOnCancellation) {
  Context ctx = Context().child();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  EXPECT_FALSE(ctx.sleepFor(10min));
  canceller.join();
  // Half the requested sleep leaves ample room for a slow machine and still proves an early
  // return.
  EXPECT_LT(Clock::now() - start, 5min);
  // Already cancelled: returns at once, also for a zero sleep.
  EXPECT_FALSE(ctx.sleepFor(10min));
  EXPECT_FALSE(ctx.sleepFor(0s));
}

TEST(Context, SleepLastsTheWholeDurationWithoutCancellation) {
  Context ctx = Context().child();
  auto start = Clock::now();
  EXPECT_TRUE(ctx.sleepFor(30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
}

TEST(Context, OnCancelRunsOnceAndNotAfterReset) {
  Context ctx = Context().child();
  int runs = 0;
  int resetRuns = 0;
  CancelCallback cb = ctx.onCancel([&] { ++runs; });
  CancelCallback gone = ctx.onCancel([&] { ++resetRuns; });
  gone.reset();
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(resetRuns, 0);

  // Registering on a cancelled context runs the callback at once, here.
  auto self = std::this_thread::get_id();
  // A default id matches no running thread, so the comparison also fails if the callback has not
  // run by the time onCancel returns.
  std::thread::id ranOn;
  CancelCallback late = ctx.onCancel([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, self);
}

TEST(Context, CancelWakesEverySleeperAndWaiter) {
  Context root = Context().child();
  constexpr int kThreads = 24;
  std::atomic<int> woke{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Half sleep on derived contexts, half wait on the root itself.
      if (i % 2 == 0) {
        Context mine = root.child();
        if (!mine.sleepFor(10min)) ++woke;
      } else {
        root.waitCancelled();
        ++woke;
      }
    });
  }
  // Nothing waits for the threads to be asleep first: a thread arriving after the cancel must
  // return just as one already blocked does.
  root.cancel();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woke.load(), kThreads);
}

TEST(Context, ConcurrentChildCreationAndCancellation) {
  // Children made while the parent is being cancelled are either cancelled
  // through the link or created already cancelled: never left running.
  for (int round = 0; round < 50; ++round) {
    Context root = Context().child();
    std::vector<Context> made(8);
    std::vector<std::thread> makers;
    // Each maker writes only its own slot of the presized vector, so no lock is needed. The
    // intermediate child() is a temporary, so cancellation has to pass through a context whose
    // handle is already gone.
    for (int i = 0; i < 8; ++i) makers.emplace_back([&, i] { made[i] = root.child().child(); });
    root.cancel();
    for (auto& t : makers) t.join();
    for (auto& c : made) EXPECT_TRUE(c.cancelled());
  }
}

}  // namespace
}  // namespace velmorant
