// When an updater checks its channel: once at start, then at every poll
// tick, at every token of its trigger queue (the tray's "check now"), and
// whenever a look for its request file (dropped by the web application)
// finds one. Ticks that fall while a check runs collapse into one, taken at
// the next wait; tokens are taken one per wait, so a burst of triggers
// during a long check yields at most a few further checks.
//
// Threading: runChecks owns the calling worker thread until ctx is
// cancelled; checks never overlap.
#pragma once

#include <chrono>
#include <functional>

#include "core/context.h"
#include "core/queue.h"

namespace velmorant::channel {

using namespace std::chrono_literals;

struct CheckSchedule {
  Duration poll;
  // How often takeRequest is asked whether a request file was there.
  Duration requestInterval = 2s;
};

// Runs check as described above until ctx is cancelled. takeRequest takes the
// request file when there is one and says whether it was there.
void runChecks(const Context& ctx, const CheckSchedule& schedule, Queue<Token>& triggers,
               const std::function<bool()>& takeRequest, const std::function<void()>& check);

}  // namespace velmorant::channel
