// Stop requests shared between threads: a source that requests the stop, tokens
// that observe it, callbacks that run when it is requested, a condition
// variable whose waits also end on a stop request, and a thread that is asked
// to stop and joined when it goes away.
//
// Our own rather than the standard library's: the C++ runtime on macOS does
// not offer these types without experimental flags. They follow the standard
// semantics: a callback registered after the request runs at once on the
// registering thread; removing a callback while it runs on another thread
// waits for it to finish. Every member is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace velmorant {

namespace stopdetail {
struct State;
}  // namespace stopdetail

// Observes one source's stop request. A default-constructed token belongs to no
// source and is never stopped.
class StopToken {
 public:
  StopToken() = default;
  bool stopRequested() const;
  // False for a token that belongs to no source.
  bool stopPossible() const { return state_ != nullptr; }

 private:
  friend class StopSource;
  friend class StopCallbackBase;
  explicit StopToken(std::shared_ptr<stopdetail::State> s) : state_(std::move(s)) {}
  std::shared_ptr<stopdetail::State> state_;
};

// Owns a stop request. Copies share it.
class StopSource {
 public:
  StopSource();
  // Requests the stop and runs every registered callback on the calling thread
  // before it returns. True for the call that made the request, false after.
  bool requestStop() const;
  bool stopRequested() const;
  StopToken token() const { return StopToken(state_); }

 private:
  std::shared_ptr<stopdetail::State> state_;
};

// The registration behind StopCallback; see there.
class StopCallbackBase {
 public:
  StopCallbackBase(const StopCallbackBase&) = delete;
  StopCallbackBase& operator=(const StopCallbackBase&) = delete;

 protected:
  using Invoke = void (*)(StopCallbackBase*) noexcept;
  explicit StopCallbackBase(Invoke invoke) : invoke_(invoke) {}
  ~StopCallbackBase() = default;
  // Registers on the token's source, or invokes at once when the stop has
  // already been requested. Called by the derived constructor once the
  // callable is in place.
  void attach(const StopToken& token);
  // Unregisters; waits when the callback is running on another thread.
  void detach() noexcept;

 private:
  friend struct stopdetail::State;
  Invoke invoke_;
  std::shared_ptr<stopdetail::State> state_;
  StopCallbackBase* prev_ = nullptr;
  StopCallbackBase* next_ = nullptr;
  bool linked_ = false;
};

// Runs fn once when the token's source requests the stop: on the requesting
// thread, or at once on this thread if the stop was requested already. fn must
// not throw. Destroying the callback removes it; if fn is running on another
// thread at that moment the destructor waits for it to finish, so do not
// destroy it while holding a lock fn takes.
template <class F>
class StopCallback final : private StopCallbackBase {
 public:
  template <class G>
  StopCallback(const StopToken& token, G&& fn)
      : StopCallbackBase(&StopCallback::run), fn_(std::forward<G>(fn)) {
    attach(token);
  }
  ~StopCallback() { detach(); }

 private:
  static void run(StopCallbackBase* self) noexcept { static_cast<StopCallback*>(self)->fn_(); }
  F fn_;
};

template <class F>
StopCallback(const StopToken&, F) -> StopCallback<F>;

// Every wait in the concurrency pieces measures time on this clock.
using Clock = std::chrono::steady_clock;

// A condition variable whose waits end when the predicate holds or when a stop
// is requested, whichever comes first; a stop request can never slip in
// unnoticed between the predicate check and the wait. Works with any lock over
// any mutex. Notifying under the caller's lock is fine.
class StopCondition {
 public:
  void notifyOne();
  void notifyAll();

  // Blocks until pred() holds or stop is requested; returns pred().
  template <class Lock, class Pred>
  bool wait(Lock& lock, const StopToken& stop, Pred pred) {
    StopCallback wake(stop, [this] { notifyAll(); });
    while (!stop.stopRequested()) {
      if (pred()) return true;
      block(lock, stop, nullptr);
    }
    return pred();
  }

  // The same, also ending at the deadline.
  template <class Lock, class Pred>
  bool waitUntil(Lock& lock, const StopToken& stop, Clock::time_point deadline, Pred pred) {
    StopCallback wake(stop, [this] { notifyAll(); });
    while (!stop.stopRequested()) {
      if (pred()) return true;
      if (Clock::now() >= deadline) return pred();
      block(lock, stop, &deadline);
    }
    return pred();
  }

 private:
  // One wait for a notification (or the deadline) with the caller's lock
  // released. Our own mutex is taken before the caller's lock is released, so
  // a notification or stop request made after the caller's check waits for
  // this thread to be blocked and cannot be lost.
  template <class Lock>
  void block(Lock& lock, const StopToken& stop, const Clock::time_point* deadline) {
    std::unique_lock inner(mu_);
    if (stop.stopRequested()) return;
    lock.unlock();
    if (deadline) {
      cv_.wait_until(inner, *deadline);
    } else {
      cv_.wait(inner);
    }
    // Released before the caller's lock is taken again: the order is always
    // caller's lock, then ours.
    inner.unlock();
    lock.lock();
  }

  std::mutex mu_;
  std::condition_variable cv_;
};

// A thread that is asked to stop and joined when destroyed (or assigned over).
// A function that takes a StopToken as its first argument receives the
// thread's own.
class StopThread {
 public:
  StopThread() = default;
  template <class F, class... Args>
  requires(!std::is_same_v<std::remove_cvref_t<F>, StopThread>) explicit StopThread(
      F&& fn, Args&&... args) {
    if constexpr (std::is_invocable_v<std::decay_t<F>, StopToken, std::decay_t<Args>...>) {
      thread_ = std::thread(std::forward<F>(fn), stop_.token(), std::forward<Args>(args)...);
    } else {
      thread_ = std::thread(std::forward<F>(fn), std::forward<Args>(args)...);
    }
  }
  StopThread(StopThread&&) noexcept = default;
  StopThread& operator=(StopThread&& other) noexcept {
    if (this != &other) {
      finish();
      thread_ = std::move(other.thread_);
      stop_ = std::move(other.stop_);
    }
    return *this;
  }
  ~StopThread() { finish(); }

  bool joinable() const { return thread_.joinable(); }
  void join() { thread_.join(); }
  bool requestStop() const { return stop_.requestStop(); }
  StopToken token() const { return stop_.token(); }

 private:
  void finish() {
    if (thread_.joinable()) {
      stop_.requestStop();
      thread_.join();
    }
  }

  StopSource stop_;
  std::thread thread_;
};

}  // namespace velmorant
