/*
 * Implements a wait on several event sources at once. Each source is wrapped in a case that can
 * try to take its event, run its handler and, for tickers and timers, report a deadline. The
 * blocking wait registers one shared waiter with the cases, then alternates between trying them in
 * order and sleeping until a notification or the earliest deadline. The winning handler runs only
 * after the cases have been detached.
 */
#include "core/wait.h"

#include <algorithm>

namespace velmorant {

void Waiter::notify() {
  {
    // Setting the flag under the mutex keeps it from changing between the sleeper's check and its
    // block. The flag also stays set, so a notification that arrives before the sleep still
    // counts.
    std::lock_guard lock(mu_);
    signaled_ = true;
  }
  cv_.notify_all();
}

// ---- Ticker ----

Ticker::Ticker(Duration period, Clock::time_point start) { reset(period, start); }

void Ticker::reset(Duration period, Clock::time_point start) {
  // A non-positive period would tick in a tight loop.
  period_ = period > Duration::zero() ? period : Duration(1);
  next_ = start + period_;
  running_ = true;
}

std::optional<Clock::time_point> Ticker::next() const {
  if (!running_) return std::nullopt;
  return next_;
}

bool Ticker::consume(Clock::time_point now) {
  if (!running_ || now < next_) return false;
  // Whole periods that passed since the due tick are skipped in one step. With period 10, a tick
  // due at 100 and now at 135, missed is 3 and the next tick is 140, still on the original grid.
  auto missed = (now - next_) / period_;
  next_ += period_ * (missed + 1);
  return true;
}

// ---- Timer ----

void Timer::reset(Duration d, Clock::time_point from) {
  deadline_ = from + d;
  armed_ = true;
}

std::optional<Clock::time_point> Timer::deadline() const {
  if (!armed_) return std::nullopt;
  return deadline_;
}

bool Timer::consume(Clock::time_point now) {
  if (!armed_ || now < deadline_) return false;
  // Disarming here makes the deadline fire once; until another reset the timer also stops
  // contributing a deadline to a Select.
  armed_ = false;
  return true;
}

// ---- Select ----

namespace {

struct TickCase final : Select::Case {
  TickCase(Ticker& t, std::function<void()> h) : ticker(t), handler(std::move(h)) {}
  bool tryTake(Clock::time_point now) override { return ticker.consume(now); }
  void fire() override {
    if (handler) handler();
  }
  std::optional<Clock::time_point> deadline() const override { return ticker.next(); }
  Ticker& ticker;
  std::function<void()> handler;
};

struct TimerCase final : Select::Case {
  TimerCase(Timer& t, std::function<void()> h) : timer(t), handler(std::move(h)) {}
  bool tryTake(Clock::time_point now) override { return timer.consume(now); }
  void fire() override {
    if (handler) handler();
  }
  std::optional<Clock::time_point> deadline() const override { return timer.deadline(); }
  Timer& timer;
  std::function<void()> handler;
};

struct CancelCase final : Select::Case {
  CancelCase(Context c, std::function<void()> h) : ctx(std::move(c)), handler(std::move(h)) {}
  // The callback refers to the waiter by reference, so the registration must be dropped before the
  // waiter goes away.
  void attach(Waiter& w) override {
    registration = ctx.onCancel([&w] { w.notify(); });
  }
  // Must run without the waiter's lock: it may wait for a running notify().
  void detach(Waiter&) override { registration.reset(); }
  bool tryTake(Clock::time_point) override { return ctx.cancelled(); }
  void fire() override {
    if (handler) handler();
  }
  Context ctx;
  std::function<void()> handler;
  CancelCallback registration;
};

}  // namespace

Select::~Select() = default;

Select& Select::onTick(Ticker& t, std::function<void()> handler) {
  cases_.push_back(std::make_unique<TickCase>(t, std::move(handler)));
  return *this;
}

Select& Select::onTimer(Timer& t, std::function<void()> handler) {
  cases_.push_back(std::make_unique<TimerCase>(t, std::move(handler)));
  return *this;
}

Select& Select::onCancel(const Context& ctx, std::function<void()> handler) {
  cases_.push_back(std::make_unique<CancelCase>(ctx, std::move(handler)));
  return *this;
}

std::optional<std::size_t> Select::tryOnce(Clock::time_point now) {
  for (std::size_t i = 0; i < cases_.size(); ++i) {
    // Stops at the first success, because trying a later case would consume an event whose handler
    // never runs.
    if (cases_[i]->tryTake(now)) return i;
  }
  return std::nullopt;
}

std::optional<Clock::time_point> Select::earliestDeadline() const {
  std::optional<Clock::time_point> best;
  for (const auto& c : cases_) {
    if (auto d = c->deadline(); d && (!best || *d < *best)) best = d;
  }
  return best;
}

// Needs no registration with the sources, since it never sleeps.
std::optional<std::size_t> Select::poll() {
  auto won = tryOnce(Clock::now());
  if (won) cases_[*won]->fire();
  return won;
}

std::size_t Select::wait() {
  // Registering comes before the first try; an event arriving between a failed try and a later
  // registration would otherwise go unnoticed.
  for (auto& c : cases_) c->attach(waiter_);
  std::optional<std::size_t> won;
  while (true) {
    {
      // The lock is released before the cases are tried. A queue notifies while holding its own
      // lock, and trying a queue takes that lock, so keeping this one would reverse the order and
      // could deadlock.
      std::lock_guard lock(waiter_.mu_);
      waiter_.signaled_ = false;
    }
    // Anything that becomes ready from here on sets signaled_, so the wait
    // below cannot miss it.
    won = tryOnce(Clock::now());
    if (won) break;
    // Computed afresh on each pass. Reaching it takes nothing by itself: the loop goes round and
    // the next try consumes the tick or timer.
    auto deadline = earliestDeadline();
    std::unique_lock lock(waiter_.mu_);
    if (deadline) {
      waiter_.cv_.wait_until(lock, *deadline, [&] { return waiter_.signaled_; });
    } else {
      waiter_.cv_.wait(lock, [&] { return waiter_.signaled_; });
    }
  }
  // A queue item already sits inside the winning case, so detaching cannot lose it, and no source
  // signals this waiter while the handler runs.
  for (auto& c : cases_) c->detach(waiter_);
  cases_[*won]->fire();
  return *won;
}

}  // namespace velmorant
