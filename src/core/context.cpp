#include "core/context.h"

#include <mutex>
#include <optional>

namespace velmorant {

namespace {

// Forwards a parent's cancellation to a child.
struct StopLink {
  StopSource child;
  void operator()() noexcept { child.requestStop(); }
};

}  // namespace

struct Context::State {
  // Keeps the chain up to the root alive: a context derived from a temporary
  // child must still hear the root's cancellation.
  std::shared_ptr<State> parent;
  StopSource source;
  // Registered on the parent's token; destroyed with the child state, which
  // unregisters it, so a long-lived parent does not pile up dead children.
  std::optional<StopCallback<StopLink>> parentLink;
};

Context Context::child() const {
  auto s = std::make_shared<State>();
  if (state_) {
    s->parent = state_;
    s->parentLink.emplace(state_->source.token(), StopLink{s->source});
  }
  return Context(std::move(s));
}

void Context::cancel() const {
  if (state_) state_->source.requestStop();
}

bool Context::cancelled() const { return state_ && state_->source.stopRequested(); }

Error Context::err() const { return cancelled() ? canceledError() : Error(); }

StopToken Context::token() const { return state_ ? state_->source.token() : StopToken(); }

bool Context::sleepUntil(Clock::time_point deadline) const {
  std::mutex mu;
  StopCondition cv;
  std::unique_lock lock(mu);
  StopToken tok = token();
  while (!tok.stopRequested()) {
    if (Clock::now() >= deadline) return true;
    // Nothing but cancellation or the deadline ends the wait; the loop
    // absorbs spurious wake-ups.
    cv.waitUntil(lock, tok, deadline, [] { return false; });
  }
  return false;
}

bool Context::sleepFor(Duration d) const { return sleepUntil(Clock::now() + d); }

void Context::waitCancelled() const {
  std::mutex mu;
  StopCondition cv;
  std::unique_lock lock(mu);
  cv.wait(lock, token(), [] { return false; });
}

CancelCallback Context::onCancel(std::function<void()> fn) const {
  if (!state_) return {};
  return CancelCallback(
      std::make_unique<CancelCallback::Callback>(state_->source.token(), std::move(fn)));
}

}  // namespace velmorant
