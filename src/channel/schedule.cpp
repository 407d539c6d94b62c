#include "channel/schedule.h"

#include "core/wait.h"

namespace velmorant::channel {

void runChecks(const Context& ctx, const CheckSchedule& schedule, Queue<Token>& triggers,
               const std::function<bool()>& takeRequest, const std::function<void()>& check) {
  Ticker pollTimer(schedule.poll);
  Ticker requestTimer(schedule.requestInterval);

  enum class Event { None, Cancel, Check, Look };
  Event event = Event::None;
  Select sel;
  sel.onCancel(ctx, [&] { event = Event::Cancel; });
  sel.onTick(pollTimer, [&] { event = Event::Check; });
  sel.on(triggers, [&](Token) { event = Event::Check; });
  sel.onTick(requestTimer, [&] { event = Event::Look; });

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
