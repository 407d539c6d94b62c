// Threads whose work may wait for the work running now. The directory watch
// is one: it may react within seconds, yet every state document an idle
// daemon writes beside the request files wakes it.
// Threading: affects the calling thread only.
#pragma once

namespace velmorant::platform {

// Woken, the calling thread no longer preempts a running one (Linux:
// SCHED_BATCH, so a writer finishes its write instead of yielding the
// processor in the middle of it); on macOS it runs at utility QoS, whose
// timers and I/O the system coalesces. A class that cannot be set is left as
// it was.
void makeCurrentThreadBackground();

}  // namespace velmorant::platform
