// Cancellation scopes. One context per daemon; every worker takes it first and
// stops at its next wait once it is cancelled. Child contexts are cancelled with
// their parent or on their own (for example to kill one child process).
// Copies of a Context share one state; every member is safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/error.h"
#include "core/format.h"
#include "core/stop.h"

namespace velmorant {

// A registration made by Context::onCancel. Destroying it (or reset()) removes
// the callback; if the callback is running on another thread at that moment,
// the destructor waits for it to finish, so do not destroy it while holding a
// lock the callback takes.
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(CancelCallback&&) noexcept = default;
  CancelCallback& operator=(CancelCallback&&) noexcept = default;
  ~CancelCallback() = default;
  void reset() { cb_.reset(); }

 private:
  friend class Context;
  using Callback = StopCallback<std::function<void()>>;
  explicit CancelCallback(std::unique_ptr<Callback> cb) : cb_(std::move(cb)) {}
  std::unique_ptr<Callback> cb_;
};

class Context {
 public:
  // The background context: never cancelled, cancel() does nothing. For
  // callers that have no context of their own.
  Context() = default;
  static Context background() { return Context(); }

  // A new cancellable context, cancelled when this one is cancelled or when its
  // own cancel() is called. Cancelling the child never touches the parent.
  Context child() const;

  // Cancels this context and all contexts derived from it; idempotent.
  // Cancellation callbacks run on the calling thread before it returns.
  void cancel() const;
  bool cancelled() const;
  // "context canceled" once cancelled, no error before.
  Error err() const;

  // The token that becomes stop-requested when this context is cancelled
  // (one that can never be stopped for the background context).
  StopToken token() const;

  // Blocks the caller for d, or less when the context is cancelled first.
  // True when the whole duration passed, false on cancellation.
  bool sleepFor(Duration d) const;
  bool sleepUntil(Clock::time_point deadline) const;
  // Blocks the caller until the context is cancelled (forever for background).
  void waitCancelled() const;

  // Runs fn once on cancellation: on the cancelling thread, or at once on the
  // calling thread when the context is already cancelled. Meant to abort
  // blocking I/O elsewhere; fn must be quick and must not throw.
  [[nodiscard]] CancelCallback onCancel(std::function<void()> fn) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;  // null for the background context
};

}  // namespace velmorant
