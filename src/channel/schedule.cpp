#include "channel/schedule.h"

#include <algorithm>
#include <memory>
#include <random>

#include "core/path.h"
#include "core/wait.h"
#include "platform/filewatch.h"

namespace velmorant::channel {

Duration spreadPeriod(Duration poll, double spread, double draw) {
  draw = std::clamp(draw, -1.0, 1.0);
  auto scaled = Duration(
      static_cast<Duration::rep>(static_cast<double>(poll.count()) * (1.0 + spread * draw)));
  // A non-positive period would poll in a tight loop.
  return scaled > Duration::zero() ? scaled : Duration(1);
}

std::function<double()> uniformDraw() {
  return
      [engine = std::mt19937_64(std::random_device{}()),
       unit = std::uniform_real_distribution<double>(-1.0, 1.0)]() mutable { return unit(engine); };
}

void runChecks(const Context& ctx, const CheckSchedule& schedule, Queue<Token>& triggers,
               const std::function<bool()>& takeRequest, const std::function<void()>& check) {
  std::function<double()> draw = schedule.draw ? schedule.draw : uniformDraw();
  // Deadlines follow one another by drawn periods; deadlines missed while a
  // check ran collapse into one, as a ticker's do.
  Clock::time_point nextPoll = Clock::now();
  Timer pollTimer;
  auto armPoll = [&] {
    const auto now = Clock::now();
    do {
      nextPoll += spreadPeriod(schedule.poll, schedule.spread, draw());
    } while (nextPoll <= now);
    pollTimer.reset(nextPoll - now, now);
  };
  armPoll();
  // Events only post here; the look happens on this thread, between checks.
  Queue<Token> requestEvents(1);
  std::unique_ptr<platform::DirectoryWatch> watch;
  if (!schedule.requestFile.empty()) {
    auto started = platform::DirectoryWatch::start(
        dirName(schedule.requestFile), baseName(schedule.requestFile),
        [&requestEvents] { (void)requestEvents.tryPost(Token{}); });
    if (started) {
      watch = std::move(*started);
      // A file dropped before the watch began is looked for at once.
      (void)requestEvents.tryPost(Token{});
    }
  }
  Ticker requestTimer(watch ? schedule.watchedRequestInterval : schedule.requestInterval);

  enum class Event { None, Cancel, Check, Look };
  Event event = Event::None;
  Select sel;
  sel.onCancel(ctx, [&] { event = Event::Cancel; });
  sel.onTimer(pollTimer, [&] {
    event = Event::Check;
    armPoll();
  });
  sel.on(triggers, [&](Token) { event = Event::Check; });
  sel.onTick(requestTimer, [&] { event = Event::Look; });
  sel.on(requestEvents, [&](Token) { event = Event::Look; });

  check();
  for (;;) {
    event = Event::None;
    sel.wait();
    switch (event) {
      case Event::Cancel:
        return;
      case Event::Check:
        check();
        break;
      case Event::Look:
        if (takeRequest()) check();
        break;
      case Event::None:
        break;
    }
  }
}

}  // namespace velmorant::channel
