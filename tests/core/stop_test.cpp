/*
 * Checks cooperative stopping. A StopSource makes the request, its tokens report it, and a
 * StopCallback runs code because of it. StopCondition waits for a predicate or a stop, and
 * StopThread passes its function a token, then requests the stop and joins when destroyed or
 * assigned over. The tests concentrate on races: removing callbacks that are running, and stops
 * that arrive just as a wait begins.
 */
#include "core/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velmorant {
namespace {

using namespace std::chrono_literals;

TEST(Stop, RequestRunsEachCallbackOnceOnTheRequestingThread) {
  StopSource source;
  StopToken token = source.token();
  EXPECT_TRUE(token.stopPossible());
  EXPECT_FALSE(token.stopRequested());

  int first = 0;
  int removed = 0;
  std::thread::id ranOn;
  StopCallback a(token, [&] {
    ++first;
    ranOn = std::this_thread::get_id();
  });
  // The optional lets the test destroy the callback at a chosen moment, which is how one is
  // unregistered.
  std::optional<StopCallback<std::function<void()>>> gone;
  gone.emplace(token, [&] { ++removed; });
  gone.reset();

  std::thread requester([&] {
    EXPECT_TRUE(source.requestStop());
    // Only the first request returns true; the second must not run the callback again, so first
    // stays 1.
    EXPECT_FALSE(source.requestStop());
  });
  // Read before join, because a joined std::thread reports an empty id.
  auto requesterId = requester.get_id();
  requester.join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(ranOn, requesterId);
  EXPECT_TRUE(token.stopRequested());
  // A copied source shares the stop state, so its token sees the earlier request.
  EXPECT_TRUE(StopSource(source).token().stopRequested());

  // Registered after the request: runs at once, here.
  std::thread::id lateOn;
  StopCallback late(token, [&] { lateOn = std::this_thread::get_id(); });
  EXPECT_EQ(lateOn, std::this_thread::get_id());
}

TEST(Stop, TokenWithoutSourceNeverStops) {
  StopToken none;
  EXPECT_FALSE(none.stopPossible());
  EXPECT_FALSE(none.stopRequested());
  bool ran = false;
  StopCallback cb(none, [&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Stop, RemovingARunningCallbackWaitsForIt) {
  for (int round = 0; round < 20; ++round) {
    StopSource source;
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    auto cb = std::make_unique<StopCallback<std::function<void()>>>(source.token(), [&] {
      entered = true;
      std::this_thread::sleep_for(5ms);
      finished = true;
    });
    std::thread requester([&] { source.requestStop(); });
    while (!entered) std::this_thread::yield();
    // finished is set 5 ms after entered, so a reset that returned early would find it still
    // false.
    cb.reset();
    // The destructor returned only after the callback had ended.
    EXPECT_TRUE(finished.load());
    requester.join();
  }
}

TEST(Stop, CallbackMayRemoveItselfAndOthers) {
  StopSource source;
  std::optional<StopCallback<std::function<void()>>> self;
  std::optional<StopCallback<std::function<void()>>> later;
  bool laterRan = false;
  self.emplace(source.token(), [&] {
    // Registered second, later has not run yet, so removing it here must keep laterRan false.
    later.reset();
    // Destroys the callback from inside itself. Waiting for it to end, as removal from another
    // thread does, would deadlock here.
    self.reset();
  });
  later.emplace(source.token(), [&] { laterRan = true; });
  source.requestStop();
  EXPECT_FALSE(self.has_value());
  EXPECT_FALSE(laterRan);
}

TEST(StopCondition, WaitEndsOnNotifiedPredicateOrStop) {
  std::mutex mu;
  StopCondition cv;
  bool ready = false;
  StopSource source;

  std::thread notifier([&] {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mu);
    ready = true;
    cv.notifyOne();
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait(lock, source.token(), [&] { return ready; }));
    // The mutex must be held again after the wait, whichever way it ended.
    EXPECT_TRUE(lock.owns_lock());
  }
  notifier.join();

  std::thread stopper([&] {
    std::this_thread::sleep_for(10ms);
    source.requestStop();
  });
  {
    std::unique_lock lock(mu);
    // The predicate is never true, so only the stop can end the wait, and the result false says
    // so.
    EXPECT_FALSE(cv.wait(lock, source.token(), [] { return false; }));
    EXPECT_TRUE(lock.owns_lock());
  }
  stopper.join();

  // A deadline ends the wait with the predicate's value; a token without
  // source waits like a plain condition variable.
  std::unique_lock lock(mu);
  EXPECT_FALSE(cv.waitUntil(lock, StopToken(), Clock::now() + 5ms, [] { return false; }));
  EXPECT_TRUE(cv.waitUntil(lock, StopToken(), Clock::now() + 5ms, [] { return true; }));
}

TEST(StopCondition, StopRacingTheWaitIsNeverLost) {
  // The stop lands anywhere between the waiter's predicate check and its
  // block; every waiter must still wake (a lost wake-up hangs the test).
  for (int round = 0; round < 300; ++round) {
    std::mutex mu;
    StopCondition cv;
    StopSource source;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        std::unique_lock lock(mu);
        EXPECT_FALSE(cv.wait(lock, source.token(), [] { return false; }));
      });
    }
    source.requestStop();
    for (auto& t : waiters) t.join();
  }
}

TEST(StopThread, DestructionStopsAndJoins) {
  std::atomic<bool> ended{false};
  std::mutex mu;
  StopCondition cv;
  auto untilStopped = [&](StopToken stop) {
    std::unique_lock lock(mu);
    // Returns only after a stop request, so ended proves that StopThread made one.
    cv.wait(lock, stop, [] { return false; });
    ended = true;
  };
  {
    StopThread t(untilStopped);
    EXPECT_TRUE(t.joinable());
  }
  // exchange also clears the flag, ready for the assignment check below.
  EXPECT_TRUE(ended.exchange(false));

  // Assigning over a running thread ends the old one first.
  StopThread t(untilStopped);
  // This function takes no token, only the extra argument 1, so StopThread has to accept both
  // forms.
  t = StopThread([](int) {}, 1);
  EXPECT_TRUE(ended.load());
  t.join();
  EXPECT_FALSE(t.joinable());
}

}  // namespace
}  // namespace velmorant
