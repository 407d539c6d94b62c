#include <pthread.h>
#include <sched.h>

#include "platform/thread_class.h"

namespace velmorant::platform {

void makeCurrentThreadBackground() {
  sched_param none{};
  (void)::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &none);
}

}  // namespace velmorant::platform
