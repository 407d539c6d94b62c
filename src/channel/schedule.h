// When an updater checks its channel: once at start, then at every poll
// tick (each period drawn at random within ±spread of the poll period, so
// that nodes started together drift apart instead of polling together, while
// the mean stays the poll period), at every token of its trigger queue (the
// tray's "check now"), and whenever its request file (dropped by the web
// application) is found. The request file is noticed through file events,
// at once and without waking the process in between; where no watch can be
// set up it is looked for every requestInterval. Ticks that fall while a
// check runs collapse into one, taken at the next wait; tokens are taken
// one per wait, so a burst of triggers during a long check yields at most a
// few further checks.
//
// Threading: runChecks owns the calling worker thread until ctx is
// cancelled; checks never overlap.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/queue.h"

namespace velmorant::channel {

using namespace std::chrono_literals;

// Poll periods vary by up to this fraction either way.
inline constexpr double kPollSpread = 0.1;

struct CheckSchedule {
  Duration poll;
  double spread = kPollSpread;
  // Uniform in [-1, 1]; scales the spread of each period. Empty: a random
  // engine seeded from the system. Tests make it deterministic.
  std::function<double()> draw{};
  // How often takeRequest is asked whether a request file was there, when
  // its file is not watched.
  Duration requestInterval = 2s;
  // The request file to watch; empty: none (looked for every requestInterval).
  std::string requestFile{};
  // With a watch, takeRequest is still asked this often, should an event be
  // lost (the directory replaced, the event queue overflowed).
  Duration watchedRequestInterval = 60s;
};

// Uniform draws in [-1, 1] from an engine seeded by the system.
std::function<double()> uniformDraw();

// A poll period: poll scaled by 1 + spread * draw (draw clamped to [-1, 1]).
Duration spreadPeriod(Duration poll, double spread, double draw);

// Runs check as described above until ctx is cancelled. takeRequest takes the
// request file when there is one and says whether it was there.
void runChecks(const Context& ctx, const CheckSchedule& schedule, Queue<Token>& triggers,
               const std::function<bool()>& takeRequest, const std::function<void()>& check);

}  // namespace velmorant::channel
