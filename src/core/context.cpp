#include "core/context.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace velmorant {

namespace {

// Forwards a parent's cancellation to a child.
struct StopLink {
  std::stop_source child;
  void operator()() noexcept { child.request_stop(); }
};

}  // namespace

struct Context::State {
  // Keeps the chain up to the root alive: a context derived from a temporary
  // child must still hear the root's cancellation.
  std::shared_ptr<State> parent;
  std::stop_source source;
  // Registered on the parent's token; destroyed with the child state, which
  // unregisters it, so a long-lived parent does not pile up dead children.
  std::optional<std::stop_callback<StopLink>> parentLink;
};

Context Context::child() const {
  auto s = std::make_shared<State>();
  if (state_) {
    s->parent = state_;
    s->parentLink.emplace(state_->source.get_token(), StopLink{s->source});
  }
  return Context(std::move(s));
}

void Context::cancel() const {
  if (state_) state_->source.request_stop();
}

bool Context::cancelled() const { return state_ && state_->source.stop_requested(); }

Error Context::err() const { return cancelled() ? canceledError() : Error(); }

std::stop_token Context::token() const {
  return state_ ? state_->source.get_token() : std::stop_token();
}

bool Context::sleepUntil(Clock::time_point deadline) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token tok = token();
  while (!tok.stop_requested()) {
    if (Clock::now() >= deadline) return true;
    // Nothing but cancellation or the deadline ends the wait; the loop
    // absorbs spurious wake-ups.
    cv.wait_until(lock, tok, deadline, [] { return false; });
  }
  return false;
}

bool Context::sleepFor(Duration d) const { return sleepUntil(Clock::now() + d); }

void Context::waitCancelled() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, token(), [] { return false; });
}

CancelCallback Context::onCancel(std::function<void()> fn) const {
  if (!state_) return {};
  return CancelCallback(
      std::make_unique<CancelCallback::Callback>(state_->source.get_token(), std::move(fn)));
}

}  // namespace velmorant
