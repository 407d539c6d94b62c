/*
 * Exercises Queue, Select, Timer and Ticker, largely with real threads. A Queue of capacity n
 * buffers n items; one of capacity 0 is a hand-over, whose post returns once a taker has the item.
 * A Select collects cases, and its wait runs the handler of the case that fired and returns that
 * case's index in the order of adding. Blocking calls watch a Context, so a test ends threads that
 * would wait forever by cancelling it, and it cancels after the expected items have arrived, since
 * cancellation also makes takers leave.
 */
#include "core/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"

namespace velmorant {
namespace {

using namespace std::chrono_literals;

// Long enough for a wrongly unblocked thread to show itself; only ever used to
// check that something did NOT happen, so a loaded machine cannot fail it.
constexpr auto kQuiet = 50ms;

// A request carrying an action and a reply queue, like a maintenance request.
struct Request {
  // In the round-trip test the taking thread runs this and sends its Error back through result.
  std::function<Error()> action;
  // Shared, so the reply queue lives until the slower of poster and receiver lets go of it.
  std::shared_ptr<Queue<Error>> result;
  // Makes Request move-only: a queue that copied its items anywhere would not compile with it.
  std::unique_ptr<int> payload;
};

TEST(Queue, TryPostFillsToCapacityInOrder) {
  for (std::size_t cap : {1u, 2u, 4u}) {
    SCOPED_TRACE(cap);
    Queue<int> q(cap);
    for (std::size_t i = 0; i < cap; ++i) EXPECT_TRUE(q.tryPost(static_cast<int>(i)));
    EXPECT_FALSE(q.tryPost(99)) << "full means already pending";
    EXPECT_EQ(q.size(), cap);
    for (std::size_t i = 0; i < cap; ++i) EXPECT_EQ(q.tryTake(), static_cast<int>(i));
    EXPECT_EQ(q.tryTake(), std::nullopt);
  }
}

TEST(Queue, HandOverQueueHasNoRoomWithoutWaiting) {
  Queue<Token> q(0);
  // Capacity 0 has no slot to keep the token in, and tryPost does not wait for a taker, so it is
  // refused.
  EXPECT_FALSE(q.tryPost(Token{}));
  EXPECT_EQ(q.size(), 0u);
  EXPECT_FALSE(q.tryTake().has_value());
}

TEST(Queue, MoveOnlyItemsAndFailedTryPostKeepsTheItem) {
  Queue<Request> q(1);
  Request first{[] { return Error(); }, std::make_shared<Queue<Error>>(1),
                std::make_unique<int>(1)};
  ASSERT_TRUE(q.tryPost(std::move(first)));
  Request second{nullptr, nullptr, std::make_unique<int>(2)};
  // std::move is only a cast; second is emptied only if tryPost really moves from it, which it
  // must not do when it refuses, or a caller could not retry with the same item.
  EXPECT_FALSE(q.tryPost(std::move(second)));
  ASSERT_TRUE(second.payload) << "a refused item must not be consumed";
  EXPECT_EQ(*second.payload, 2);
  auto got = q.tryTake();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->payload, 1);
  EXPECT_TRUE(got->result);
}

TEST(Queue, QueueOfErrorsCarriesNoErrorAndErrors) {
  // The item type is itself Error, so two levels must stay apart: an empty optional means nothing
  // was taken, while an engaged one holding an ok() Error is a delivered success.
  Queue<Error> q(2);
  Context ctx = Context().child();
  ASSERT_TRUE(q.post(ctx, Error()).ok());
  ASSERT_TRUE(q.post(ctx, Error::New("boom")).ok());
  auto a = q.take(ctx);
  auto b = q.take(ctx);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->ok());
  EXPECT_EQ(b->text(), "boom");
}

TEST(Queue, PostWaitsForRoom) {
  Queue<int> q(1);
  Context ctx = Context().child();
  // Takes the only slot, so the post of 2 has to wait until the first take makes room.
  ASSERT_TRUE(q.tryPost(1));
  std::atomic<bool> posted{false};
  std::thread poster([&] {
    EXPECT_TRUE(q.post(ctx, 2).ok());
    posted = true;
  });
  std::this_thread::sleep_for(kQuiet);
  EXPECT_FALSE(posted.load());
  EXPECT_EQ(q.take(ctx), 1);
  // May have to wait too, since the poster can add 2 only after 1 has left.
  EXPECT_EQ(q.take(ctx), 2);
  poster.join();
  EXPECT_TRUE(posted.load());
}

TEST(Queue, HandOverPosterIsReleasedOnlyWhenTaken) {
  Queue<std::unique_ptr<int>> q(0);
  Context ctx = Context().child();
  std::atomic<bool> released{false};
  std::thread poster([&] {
    EXPECT_TRUE(q.post(ctx, std::make_unique<int>(7)).ok());
    released = true;
  });
  // The poster is waiting with its item (size counts it), but not released.
  while (q.size() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(kQuiet);
  // An item counted by size() has been offered but not delivered, so post must still be blocked
  // here.
  EXPECT_FALSE(released.load());
  auto item = q.take(ctx);
  ASSERT_TRUE(item && *item);
  EXPECT_EQ(**item, 7);
  poster.join();
  EXPECT_TRUE(released.load());
}

TEST(Queue, CancellationEndsPostsAndTakesAndDropsTheItem) {
  struct Case {
    const char* name;
    std::size_t capacity;
    bool fill;  // make the queue full first, so a post has to wait
    bool post;  // else take
  };
  const Case cases[] = {
      {"post waiting for room", 1, true, true},
      {"hand-over post", 0, false, true},
      {"take from empty", 1, false, false},
      {"take from empty hand-over", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Queue<int> q(c.capacity);
    if (c.fill) {
      ASSERT_TRUE(q.tryPost(1));
    }
    Context ctx = Context().child();
    // The waiter thread writes postErr or taken and the test reads them after join, which orders
    // the accesses without a lock.
    Error postErr;
    std::optional<int> taken;
    std::thread waiter([&] {
      if (c.post) {
        postErr = q.post(ctx, 42);
      } else {
        taken = q.take(ctx);
      }
    });
    // Gives the waiter time to block. If it starts late it meets a cancelled context instead, and
    // the expected results are the same.
    std::this_thread::sleep_for(kQuiet);
    ctx.cancel();
    waiter.join();
    if (c.post) {
      EXPECT_EQ(postErr.text(), "context canceled");
      // The cancelled item never reaches a receiver.
      auto left = q.tryTake();
      // A filled queue must hold its original 1 and nothing else; 42 has to vanish with the
      // cancelled post.
      if (c.fill) {
        EXPECT_EQ(left, 1);
        EXPECT_FALSE(q.tryTake().has_value());
      } else {
        EXPECT_FALSE(left.has_value());
      }
    } else {
      EXPECT_FALSE(taken.has_value());
    }
    // On an already cancelled context nothing waits.
    EXPECT_EQ(q.post(ctx, 5).text(), "context canceled");
    // The queues of capacity 1 are empty by now, yet the post above must not store its 5:
    // cancellation is reported even when there is room.
    EXPECT_FALSE(q.take(ctx).has_value());
  }
}

// Many producers and consumers through bounded and hand-over queues: every
// item arrives exactly once and every hand-over poster returns.
TEST(Queue, ManyThreadsLoseOrDuplicateNothing) {
  for (std::size_t cap : {0u, 1u, 4u}) {
    SCOPED_TRACE(cap);
    constexpr int kProducers = 4;
    constexpr int kConsumers = 4;
    constexpr int kPerProducer = 3000;
    Queue<int> q(cap);
    Context ctx = Context().child();
    // One counter per item: 4 * 3000 = 12000, and each item's value is its own index here.
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::atomic<int> received{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      // p is captured by value because the loop changes it while the thread is running.
      threads.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          // Gives producers separate ranges, so a value names one post: producer 2 sends 6000 to
          // 8999.
          int item = p * kPerProducer + i;
          // Mix waiting posts with non-waiting ones that retry when full.
          if (cap > 0 && i % 3 == 0) {
            while (!q.tryPost(item)) std::this_thread::yield();
          } else {
            ASSERT_TRUE(q.post(ctx, item).ok());
          }
        }
      });
    }
    for (int c = 0; c < kConsumers; ++c) {
      threads.emplace_back([&] {
        // An empty optional ends the loop, and here that comes from the cancel, as an empty queue
        // just makes take wait.
        while (auto item = q.take(ctx)) {
          seen[*item]++;
          received++;
        }
      });
    }
    // The producers are threads 0 to 3 and the consumers 4 to 7. Cancelling has to wait until all
    // 12000 items are counted, or consumers could leave while items are still queued.
    for (int p = 0; p < kProducers; ++p) threads[p].join();
    while (received.load() < kProducers * kPerProducer) std::this_thread::yield();
    ctx.cancel();
    for (std::size_t i = kProducers; i < threads.size(); ++i) threads[i].join();
    // A count of 0 would be a lost item, 2 a duplicated one.
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
  }
}

// ---- Select ----

TEST(Select, TakesTheReadyItemAndTellsWhichCaseFired) {
  Queue<int> a(1);
  Queue<std::string> b(1);
  Context ctx = Context().child();
  ASSERT_TRUE(b.tryPost("hello"));
  std::string got;
  Select sel;
  // Cases are numbered as they are added: cancellation 0, a 1, b 2. Only b holds an item, so its
  // handler runs and a's must not.
  sel.onCancel(ctx).on(a, [](int) { FAIL(); }).on(b, [&](std::string&& s) { got = s; });
  EXPECT_EQ(sel.wait(), 2u);
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(b.size(), 0u);
  // poll does not wait: b is drained, a is empty and ctx is still live, so no case can fire.
  EXPECT_EQ(sel.poll(), std::nullopt);
}

TEST(Select, FirstAddedReadyCaseWins) {
  Queue<int> a(1);
  Context ctx = Context().child();
  ASSERT_TRUE(a.tryPost(1));
  // Makes both cases ready before the wait, so the result depends on their order alone.
  ctx.cancel();
  Select sel;
  sel.onCancel(ctx).on(a);
  EXPECT_EQ(sel.wait(), 0u);
  EXPECT_EQ(a.size(), 1u) << "the losing case's item stays queued";
}

TEST(Select, QueuesOutsideTheSelectAreNotTouched) {
  // The supervisor between runs: it waits on a timer and cancellation only;
  // the restart signal stays pending and the maintenance poster keeps waiting.
  Queue<Token> restart(1);
  Queue<int> maintenance(0);
  Context ctx = Context().child();
  ASSERT_TRUE(restart.tryPost(Token{}));
  std::atomic<bool> posterDone{false};
  std::thread poster([&] {
    EXPECT_TRUE(maintenance.post(ctx, 5).ok());
    posterDone = true;
  });
  Timer pause(20ms);
  Select between;
  // Neither queue is added here, so when the timer fires as case 1 the token and the waiting
  // poster must be left as they were.
  between.onCancel(ctx).onTimer(pause);
  EXPECT_EQ(between.wait(), 1u);
  EXPECT_EQ(restart.size(), 1u);
  EXPECT_FALSE(posterDone.load());

  int got = 0;
  Select running;
  // This Select does include the hand-over queue; taking 5 is what lets the poster return and the
  // join below finish.
  running.onCancel(ctx).on(maintenance, [&](int v) { got = v; });
  EXPECT_EQ(running.wait(), 1u);
  EXPECT_EQ(got, 5);
  poster.join();
  EXPECT_TRUE(posterDone.load());
}

TEST(Select, WakesOnAnItemPostedLater) {
  Queue<int> q(1);
  Context ctx = Context().child();
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    // Posted from another thread, normally while wait is already blocked, so the post itself has
    // to wake it.
    ASSERT_TRUE(q.tryPost(3));
  });
  int got = 0;
  Select sel;
  sel.onCancel(ctx).on(q, [&](int v) { got = v; });
  EXPECT_EQ(sel.wait(), 1u);
  EXPECT_EQ(got, 3);
  later.join();
}

TEST(Select, TickerTicksRepeatedlyAndStoppedTickerNever) {
  Context ctx = Context().child();
  auto start = Clock::now();
  Ticker ticker(15ms, start);
  Select sel;
  int ticks = 0;
  sel.onCancel(ctx).onTick(ticker, [&] { ++ticks; });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sel.wait(), 1u);
  EXPECT_EQ(ticks, 3);
  // Ticks fall due 15, 30 and 45 ms after start and may not come early. Delays only make the total
  // longer, so the lower bound holds on a slow machine.
  EXPECT_GE(Clock::now() - start, 45ms);

  ticker.stop();
  Timer timer(20ms);
  Select stopped;
  // The stopped ticker is case 0 and has no next tick, so only the timer, case 1, can end the
  // wait.
  stopped.onTick(ticker).onTimer(timer);
  EXPECT_EQ(stopped.wait(), 1u);
  EXPECT_FALSE(timer.armed()) << "a timer fires once";
}

TEST(Select, TickerCollapsesMissedTicks) {
  // The times are handed in from here on, so the test covers a minute of ticks without sleeping.
  auto t0 = Clock::now();
  Ticker t(10s, t0);
  EXPECT_FALSE(t.consume(t0 + 9s));
  // The ticks due at 10, 20 and 30 s have all passed at 35 s but count as one. The next stays on
  // the original grid, at 40 s rather than 45 s.
  EXPECT_TRUE(t.consume(t0 + 35s));
  EXPECT_EQ(t.next(), t0 + 40s);
  EXPECT_FALSE(t.consume(t0 + 39s));
  EXPECT_TRUE(t.consume(t0 + 40s));
  EXPECT_EQ(t.next(), t0 + 50s);
  // A reset replaces both period and starting point, so the tick pending at 50 s is gone and the
  // next is due at 1 s.
  t.reset(1s, t0);
  EXPECT_EQ(t.next(), t0 + 1s);
  t.stop();
  EXPECT_FALSE(t.consume(t0 + 1h));
  EXPECT_EQ(t.next(), std::nullopt);
}

TEST(Select, TimerFiresOnceAndCanBeRearmed) {
  auto t0 = Clock::now();
  Timer t(2s, t0);
  EXPECT_FALSE(t.consume(t0 + 1s));
  EXPECT_TRUE(t.consume(t0 + 2s));
  EXPECT_FALSE(t.consume(t0 + 3s));
  // Re-arming counts from the time passed in: 3 s + 1 s makes it due at 4 s.
  t.reset(1s, t0 + 3s);
  EXPECT_TRUE(t.consume(t0 + 4s));
  EXPECT_FALSE(Timer().armed());
}

TEST(Select, CancellationWakesEveryKindOfWaiter) {
  Context ctx = Context().child();
  Queue<int> empty(1);
  Queue<int> full(1);
  Queue<int> handOver(0);
  ASSERT_TRUE(full.tryPost(0));
  constexpr int kEach = 6;
  std::atomic<int> woke{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kEach; ++i) {
    threads.emplace_back([&] {
      // Due in an hour, so it adds a tick case that stays idle; the wait has to end through
      // onCancel, added third and therefore index 2.
      Ticker idle(1h);
      Select sel;
      sel.on(empty).onTick(idle).onCancel(ctx);
      if (sel.wait() == 2) ++woke;
    });
    threads.emplace_back([&] {
      if (!empty.take(ctx)) ++woke;
    });
    threads.emplace_back([&] {
      if (full.post(ctx, 1).isCanceled()) ++woke;
    });
    threads.emplace_back([&] {
      if (handOver.post(ctx, 1).isCanceled()) ++woke;
    });
  }
  std::this_thread::sleep_for(kQuiet);
  ctx.cancel();
  for (auto& t : threads) t.join();
  // Four kinds of waiter with 6 threads each give 24. A thread that missed the cancel would hang
  // the joins above.
  EXPECT_EQ(woke.load(), 4 * kEach);
  // Cancelled posters must withdraw their items, or size() would still count them.
  EXPECT_EQ(handOver.size(), 0u);
}

// Waiters competing through Select for two queues (one a hand-over) while
// producers post: each item is taken exactly once and every hand-over post
// returns.
TEST(Select, CompetingSelectsTakeEachItemOnce) {
  constexpr int kPerProducer = 2000;
  constexpr int kProducers = 2;  // per queue
  constexpr int kConsumers = 4;
  constexpr int kTotal = 2 * kProducers * kPerProducer;
  Queue<int> buffered(2);
  Queue<int> handOver(0);
  Context ctx = Context().child();
  std::vector<std::atomic<int>> seen(kTotal);
  std::atomic<int> received{0};
  std::atomic<int> handOverReturned{0};

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        ASSERT_TRUE(buffered.post(ctx, p * kPerProducer + i).ok());
      }
    });
    producers.emplace_back([&, p] {
      // Buffered producers send 0 to 3999, so hand-over producers start at (2 + 0) * 2000 = 4000
      // and (2 + 1) * 2000 = 6000, and no value appears in both queues.
      int base = (kProducers + p) * kPerProducer;
      for (int i = 0; i < kPerProducer; ++i) {
        ASSERT_TRUE(handOver.post(ctx, base + i).ok());
        ++handOverReturned;
      }
    });
  }
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      Ticker tick(1ms);  // a busy ticker among the cases must not disturb takes
      // Shared by both queue cases and run by four consumer threads at once, hence the atomic
      // counters.
      auto record = [&](int v) {
        seen[v]++;
        received++;
      };
      Select sel;
      sel.onCancel(ctx).on(buffered, record).on(handOver, record).onTick(tick);
      // Index 0 is cancellation. Being the first case it wins over queued items, so the test
      // cancels only after all 8000 have been received.
      while (sel.wait() != 0) {
      }
    });
  }
  for (auto& t : producers) t.join();
  while (received.load() < kTotal) std::this_thread::yield();
  ctx.cancel();
  for (auto& t : consumers) t.join();
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
  EXPECT_EQ(handOverReturned.load(), kProducers * kPerProducer);
}

// The restart coordinator's shape: forward each request as a token into a
// signal of capacity 1, dropping requests while one is pending.
TEST(Select, RestartCoordinatorPatternDropsWhilePending) {
  Queue<Token> requests(4);
  Queue<Token> signal(1);
  Context ctx = Context().child();
  auto sink = std::make_shared<StringWriter>();
  Logger log(sink);
  std::atomic<int> handled{0};
  std::thread coordinator([&] {
    while (requests.take(ctx)) {
      if (!signal.tryPost(Token{})) log.print("daemon: restart signal skipped (already pending)");
      ++handled;
    }
  });
  // Five posts into four slots: the last may wait until the coordinator has taken one.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(requests.post(ctx, Token{}).ok());
  while (handled.load() < 5) std::this_thread::yield();
  // Nobody takes from signal, so the first token fills it for the rest of the test.
  EXPECT_EQ(signal.size(), 1u);
  std::string out = sink->str();
  std::size_t skipped = 0;
  for (auto pos = out.find("already pending"); pos != std::string::npos;
       pos = out.find("already pending", pos + 1)) {
    ++skipped;
  }
  // Of five requests one fits into the signal, and the other four are refused and logged.
  EXPECT_EQ(skipped, 4u);
  ctx.cancel();
  coordinator.join();
}

// The maintenance round trip: the runner hands a request over and waits for
// the reply; the supervisor takes it through Select and answers.
TEST(Select, MaintenanceRequestRoundTrip) {
  Queue<Request> maintenance(0);
  Context ctx = Context().child();
  Error runnerResult = Error::New("unset");
  std::thread runner([&] {
    // Capacity 1 lets the answering side use tryPost even if this thread has not reached its take
    // yet; a hand-over queue could refuse the reply.
    auto reply = std::make_shared<Queue<Error>>(1);
    Request req{[] { return Error::New("copy failed"); }, reply, nullptr};
    // An Error converts to true when it holds a failure, so this branch means the request was
    // never handed over.
    if (Error e = maintenance.post(ctx, std::move(req))) {
      runnerResult = e;
      return;
    }
    auto r = reply->take(ctx);
    // An empty take means ctx ended before a reply came, so the context's error is reported
    // instead.
    runnerResult = r ? *r : ctx.err();
  });
  Select sel;
  sel.onCancel(ctx).on(maintenance, [](Request&& r) {
    Error e = r.action();
    if (r.result) r.result->tryPost(e);
  });
  EXPECT_EQ(sel.wait(), 1u);
  // Joining first makes the runner's write to runnerResult visible to the check below.
  runner.join();
  EXPECT_EQ(runnerResult.text(), "copy failed");
}

}  // namespace
}  // namespace velmorant
