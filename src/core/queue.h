// Bounded queues between workers. Capacity N buffers up to N items; capacity 0
// is a hand-over: a post waits until a receiver has taken the item.
//
// The three kinds of post:
//   tryPost(item)      without waiting; false when full ("already pending")
//   post(ctx, item)    waits for room, or (capacity 0) until the item is taken;
//                      returns ctx.err() when the context is cancelled first
// Takes: tryTake() without waiting, take(ctx) waiting (nullopt on
// cancellation), or a Select case
// (core/wait.h) to wait for the first of several queues and other events.
//
// Every member is safe from any thread. Move-only element types work.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/stop.h"
#include "core/wait.h"

namespace velmorant {

// The empty message of signal and trigger queues.
struct Token {};

template <class T>
class Queue {
 public:
  using value_type = T;

  explicit Queue(std::size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  std::size_t capacity() const { return capacity_; }
  // Items buffered, plus (capacity 0) posters waiting for a receiver.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size() + offers_.size();
  }

  // Posts without waiting. False when the queue is full; the item is then left
  // untouched. A hand-over queue (capacity 0) has no room: always false.
  bool tryPost(T&& item) {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    notifyReceiversLocked();
    return true;
  }
  bool tryPost(const T& item) {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(item);
    notifyReceiversLocked();
    return true;
  }

  // Blocks the caller until the item is in the queue (capacity > 0) or has been
  // taken by a receiver (capacity 0). Returns ctx.err() when ctx is cancelled
  // first (also when it already is on entry); the item is then dropped and no
  // receiver will ever see it.
  Error post(const Context& ctx, T item) {
    if (ctx.cancelled()) return ctx.err();
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      if (!senderCv_.wait(lock, ctx.token(), [&] { return items_.size() < capacity_; })) {
        return ctx.err();
      }
      items_.push_back(std::move(item));
      notifyReceiversLocked();
      return {};
    }
    Offer offer{&item};
    offers_.push_back(&offer);
    notifyReceiversLocked();
    // A take that races with cancellation wins: the item is gone, so the
    // post succeeded.
    if (senderCv_.wait(lock, ctx.token(), [&] { return offer.taken; })) return {};
    offers_.erase(std::find(offers_.begin(), offers_.end(), &offer));
    return ctx.err();
  }

  // Takes the oldest item (or releases the oldest waiting hand-over poster)
  // without waiting; nullopt when there is none.
  std::optional<T> tryTake() {
    std::lock_guard lock(mu_);
    return takeLocked();
  }

  // Blocks the caller until an item can be taken. nullopt when ctx is
  // cancelled first (also when it already is on entry); the reason is then
  // ctx.err(). (Not Result<T>: queues of Error values are common.)
  std::optional<T> take(const Context& ctx) {
    if (ctx.cancelled()) return std::nullopt;
    std::unique_lock lock(mu_);
    if (!receiverCv_.wait(lock, ctx.token(), [&] { return !items_.empty() || !offers_.empty(); })) {
      return std::nullopt;
    }
    return takeLocked();
  }

  // For Select: registered waiters are notified whenever an item arrives.
  void addWaiter(Waiter* w) {
    std::lock_guard lock(mu_);
    waiters_.push_back(w);
  }
  void removeWaiter(Waiter* w) {
    std::lock_guard lock(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) waiters_.erase(it);
  }

 private:
  // A hand-over poster's item, owned by the poster's stack frame until taken.
  struct Offer {
    T* item;
    bool taken = false;
  };

  std::optional<T> takeLocked() {
    if (!items_.empty()) {
      std::optional<T> v(std::move(items_.front()));
      items_.pop_front();
      senderCv_.notifyAll();
      return v;
    }
    if (!offers_.empty()) {
      Offer* o = offers_.front();
      offers_.pop_front();
      std::optional<T> v(std::move(*o->item));
      o->taken = true;
      senderCv_.notifyAll();
      return v;
    }
    return std::nullopt;
  }

  void notifyReceiversLocked() {
    receiverCv_.notifyAll();
    for (Waiter* w : waiters_) w->notify();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  // notifyAll on both: a waiter woken by notifyOne could be leaving on
  // cancellation at the same moment, and the wake-up would be lost.
  StopCondition senderCv_;
  StopCondition receiverCv_;
  std::deque<T> items_;
  std::deque<Offer*> offers_;
  std::vector<Waiter*> waiters_;
};

}  // namespace velmorant
