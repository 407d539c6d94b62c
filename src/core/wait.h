// Waiting for the first of several events without polling: items in queues
// (see core/queue.h), ticker ticks, one-shot timers and cancellation.
//
//   Select sel;
//   sel.onCancel(ctx, [&] { ... })
//      .on(exitQueue, [&](Error e) { ... })
//      .onTick(ticker, [&] { ... });
//   std::size_t fired = sel.wait();
//
// A queue item is taken atomically by exactly one waiter, so waiters competing
// for the same queue never lose or duplicate an item; a hand-over poster is
// released by the take. Queues that are not part of a Select are not touched.
#pragma once

#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/context.h"

namespace velmorant {

// The wake-up channel between event sources and one blocked Select. Sources
// call notify() whenever something may have become ready; it never blocks for
// long and takes no other lock (so sources may call it under their own lock).
class Waiter {
 public:
  void notify();

 private:
  friend class Select;
  std::mutex mu_;
  std::condition_variable cv_;
  bool signaled_ = false;
};

// A periodic deadline; no thread behind it, the Select that watches it checks
// the clock. Ticks come at start + k * period; ticks missed while nobody waited
// collapse into one. Owned and used by one thread.
class Ticker {
 public:
  explicit Ticker(Duration period, Clock::time_point start = Clock::now());
  // Restarts the ticker with a new period; the first tick is one period after start.
  void reset(Duration period, Clock::time_point start = Clock::now());
  void stop() { running_ = false; }
  bool running() const { return running_; }
  Duration period() const { return period_; }
  // The next tick, or nullopt when stopped.
  std::optional<Clock::time_point> next() const;
  // True when a tick is due at `now`; the next tick then moves past `now`.
  bool consume(Clock::time_point now);

 private:
  Duration period_;
  Clock::time_point next_;
  bool running_ = true;
};

// A one-shot deadline. A default-constructed timer is not armed. Owned and used
// by one thread.
class Timer {
 public:
  Timer() = default;
  explicit Timer(Duration d, Clock::time_point from = Clock::now()) { reset(d, from); }
  void reset(Duration d, Clock::time_point from = Clock::now());
  void stop() { armed_ = false; }
  bool armed() const { return armed_; }
  std::optional<Clock::time_point> deadline() const;
  // True once, when the deadline has passed; the timer is then disarmed.
  bool consume(Clock::time_point now);

 private:
  Clock::time_point deadline_{};
  bool armed_ = false;
};

// What a queue offers to Select: a non-blocking take and waiter registration.
// Queue<T> from core/queue.h satisfies it.
template <class Q>
concept SelectableQueue = requires(Q& q, Waiter* w) {
  typename Q::value_type;
  { q.tryTake() } -> std::same_as<std::optional<typename Q::value_type>>;
  q.addWaiter(w);
  q.removeWaiter(w);
};

// One wait for the first ready event among the cases added. Built and used by
// one thread; wait() may be called again and again on the same Select (handlers
// may keep references to the caller's state). The queues, tickers, timers and
// contexts a Select refers to must outlive it.
class Select {
 public:
  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;
  ~Select();

  // An item of q; the handler receives it (by rvalue). Without a handler the
  // item is taken and dropped.
  template <SelectableQueue Q, class F>
  Select& on(Q& q, F handler);
  template <SelectableQueue Q>
  Select& on(Q& q) {
    return on(q, [](typename Q::value_type&&) {});
  }
  // A due tick of t; a stopped ticker never fires.
  Select& onTick(Ticker& t, std::function<void()> handler = {});
  // The deadline of t; an unarmed timer never fires.
  Select& onTimer(Timer& t, std::function<void()> handler = {});
  // Cancellation of ctx (never, for the background context).
  Select& onCancel(const Context& ctx, std::function<void()> handler = {});

  // Blocks the caller until one case is ready, takes it and runs its handler on
  // the calling thread, with no lock held; returns the case's index in the
  // order the cases were added. When several are ready, the first added wins.
  // With no case that can ever fire, it blocks forever.
  std::size_t wait();
  // The same without blocking: nullopt when no case is ready now.
  std::optional<std::size_t> poll();

  struct Case {
    virtual ~Case() = default;
    virtual void attach(Waiter&) {}
    virtual void detach(Waiter&) {}
    // Takes the event when ready (queue items are moved into the case).
    virtual bool tryTake(Clock::time_point now) = 0;
    // Runs the handler on what tryTake took.
    virtual void fire() = 0;
    virtual std::optional<Clock::time_point> deadline() const { return std::nullopt; }
  };

 private:
  template <class Q, class F>
  struct QueueCase final : Case {
    QueueCase(Q& q, F h) : queue(q), handler(std::move(h)) {}
    void attach(Waiter& w) override { queue.addWaiter(&w); }
    void detach(Waiter& w) override { queue.removeWaiter(&w); }
    bool tryTake(Clock::time_point) override {
      item = queue.tryTake();
      return item.has_value();
    }
    void fire() override {
      typename Q::value_type v = std::move(*item);
      item.reset();
      handler(std::move(v));
    }
    Q& queue;
    F handler;
    std::optional<typename Q::value_type> item;
  };

  std::optional<std::size_t> tryOnce(Clock::time_point now);
  std::optional<Clock::time_point> earliestDeadline() const;

  std::vector<std::unique_ptr<Case>> cases_;
  Waiter waiter_;
};

template <SelectableQueue Q, class F>
Select& Select::on(Q& q, F handler) {
  cases_.push_back(std::make_unique<QueueCase<Q, F>>(q, std::move(handler)));
  return *this;
}

}  // namespace velmorant
