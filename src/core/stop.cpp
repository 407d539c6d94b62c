#include "core/stop.h"

#include <atomic>

namespace velmorant {

namespace stopdetail {

struct State {
  std::mutex mu;
  std::atomic<bool> requested{false};
  // Callbacks still to run, in registration order; guarded by mu.
  StopCallbackBase* head = nullptr;
  StopCallbackBase* tail = nullptr;
  // The callback being run by the requesting thread, and that thread.
  StopCallbackBase* running = nullptr;
  std::thread::id runner;
  // Signalled each time a callback has finished running.
  std::condition_variable finished;

  void link(StopCallbackBase* cb) {
    cb->prev_ = tail;
    cb->next_ = nullptr;
    (tail ? tail->next_ : head) = cb;
    tail = cb;
    cb->linked_ = true;
  }

  void unlink(StopCallbackBase* cb) {
    (cb->prev_ ? cb->prev_->next_ : head) = cb->next_;
    (cb->next_ ? cb->next_->prev_ : tail) = cb->prev_;
    cb->prev_ = cb->next_ = nullptr;
    cb->linked_ = false;
  }

  bool request() {
    std::unique_lock lock(mu);
    if (requested.load(std::memory_order_relaxed)) return false;
    requested.store(true, std::memory_order_release);
    runner = std::this_thread::get_id();
    while (head) {
      StopCallbackBase* cb = head;
      unlink(cb);
      running = cb;
      lock.unlock();
      // The callback may destroy itself; cb is not touched after this call.
      cb->invoke_(cb);
      lock.lock();
      running = nullptr;
      finished.notify_all();
    }
    return true;
  }
};

}  // namespace stopdetail

bool StopToken::stopRequested() const {
  return state_ && state_->requested.load(std::memory_order_acquire);
}

StopSource::StopSource() : state_(std::make_shared<stopdetail::State>()) {}

bool StopSource::requestStop() const { return state_ && state_->request(); }

bool StopSource::stopRequested() const {
  return state_ && state_->requested.load(std::memory_order_acquire);
}

void StopCallbackBase::attach(const StopToken& token) {
  if (!token.state_) return;
  {
    std::lock_guard lock(token.state_->mu);
    if (!token.state_->requested.load(std::memory_order_relaxed)) {
      state_ = token.state_;
      state_->link(this);
      return;
    }
  }
  invoke_(this);
}

void StopCallbackBase::detach() noexcept {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  if (linked_) {
    state_->unlink(this);
    return;
  }
  // Already taken by the requesting thread: wait until it has run, unless this
  // is that thread (the callback removing itself).
  if (state_->running == this && state_->runner != std::this_thread::get_id()) {
    state_->finished.wait(lock, [&] { return state_->running != this; });
  }
}

void StopCondition::notifyOne() {
  std::lock_guard lock(mu_);
  cv_.notify_one();
}

void StopCondition::notifyAll() {
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

}  // namespace velmorant
